"""Paths of the stores made by the original library, and helpers to copy them."""
import json
import os
import shutil

import pytest

# shared/ lies beside the repository (CI), or at the workplace root (worktrees).
_REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
FIXTURES = next((p for p in (os.path.join(_REPO, "..", "shared", "fixtures", "bcolz"),
                             "/work/shared/fixtures/bcolz") if os.path.isdir(p)),
                os.path.join(_REPO, "..", "shared", "fixtures", "bcolz"))
FIXTURES = os.path.normpath(FIXTURES)


def manifest():
    with open(os.path.join(FIXTURES, "MANIFEST.json")) as f:
        return json.load(f)


@pytest.fixture
def fixture_copy(tmp_path):
    """A writable copy of one fixture store."""

    def copy(name):
        dest = tmp_path / name
        shutil.copytree(os.path.join(FIXTURES, name), dest)
        for root, dirs, files in os.walk(dest):
            os.chmod(root, 0o755)
            for f in files:
                os.chmod(os.path.join(root, f), 0o644)
        return str(dest)

    return copy
