import pytest


@pytest.fixture
def mbz():
    from quillon.mod.orvet.utils import ovbcolz

    return ovbcolz


@pytest.fixture
def data_root(tmp_path, monkeypatch, mbz):
    """A data root of the test's own; wrappers made before it are forgotten."""
    root = tmp_path / "ovdata"
    root.mkdir()
    monkeypatch.setattr(mbz.OvBcolz, "CACHE_PATH", str(root))
    monkeypatch.setattr(mbz.OvBcolz, "_instance", {})
    return root
