"""Every test runs with HOME in a private folder and the platform service
address on loopback, before any module of the package is imported."""
import os
import shutil
import subprocess
import sys
import tempfile

import pytest

_HOME = tempfile.mkdtemp(prefix="quillon-home-")
os.environ["HOME"] = _HOME
# Port 9 (discard) on loopback: nothing answers, nothing leaves the machine.
os.environ["QUILLON_URL"] = "http://127.0.0.1:9/sdk/"

TESTS_DIR = os.path.dirname(os.path.abspath(__file__))
if TESTS_DIR not in sys.path:
    sys.path.insert(0, TESTS_DIR)


def pytest_unconfigure(config):
    # The private HOME goes with the run that made it.
    shutil.rmtree(_HOME, ignore_errors=True)


@pytest.fixture
def home():
    """The HOME that modules imported in this process read."""
    return _HOME


@pytest.fixture
def run_python(tmp_path):
    """Runs code in a fresh interpreter (for import-time behaviour) with HOME in
    a new folder unless given; returns the completed process."""

    def run(code, env=None, home=None, check=True):
        full = dict(os.environ)
        full["HOME"] = str(home if home is not None else tmp_path)
        full.update(env or {})
        proc = subprocess.run([sys.executable, "-c", code], env=full, capture_output=True,
                              text=True, timeout=120)
        if check and proc.returncode != 0:
            raise AssertionError("child failed:\n" + proc.stdout + proc.stderr)
        return proc

    return run
