"""Writable copies of the stores the tests carry."""
import os
import shutil

import pytest

import bcolz

from store_fixtures import EARLY_STORES, FIXTURES


@pytest.fixture
def fixture_copy(tmp_path):
    """A writable copy of one fixture store."""

    def copy(name):
        dest = tmp_path / name
        source = os.path.join(FIXTURES, name)
        if not os.path.isdir(source):
            source = os.path.join(EARLY_STORES, name)
        shutil.copytree(source, dest)
        for root, dirs, files in os.walk(dest):
            os.chmod(root, 0o755)
            for f in files:
                os.chmod(os.path.join(root, f), 0o644)
        return str(dest)

    return copy


@pytest.fixture
def fresh_cache():
    """An empty open cache, its limit put back afterwards."""
    limit = bcolz.cache_info()["limit"]
    bcolz.drop_cache()
    yield
    bcolz.drop_cache(limit=limit)
