"""Where the stores made by the original library are: shared/ lies beside the
repository (a CI clone) or beside one of its parents (a worktree)."""
import json
import os

_HERE = os.path.dirname(os.path.abspath(__file__))


def _find_fixtures():
    d = _HERE
    while True:
        candidate = os.path.join(d, "shared", "fixtures", "bcolz")
        if os.path.isdir(candidate):
            return candidate
        parent = os.path.dirname(d)
        if parent == d:
            raise RuntimeError("shared/fixtures/bcolz not found beside the repository")
        d = parent


FIXTURES = _find_fixtures()


def manifest():
    with open(os.path.join(FIXTURES, "MANIFEST.json")) as f:
        return json.load(f)
