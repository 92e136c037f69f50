"""Writable copies of the stores made by the original library."""
import os
import shutil

import pytest

from store_fixtures import FIXTURES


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
