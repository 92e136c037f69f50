import os
import sys

import pytest

from quillon.mod.orvet.utils.deferred_import import DeferredImport


@pytest.fixture(autouse=True)
def fresh_cache(monkeypatch):
    monkeypatch.setattr(DeferredImport, "IMPORTED_MODULE", {})


def test_proxy_resolves_on_first_use_and_caches():
    proxy = DeferredImport("os.path")
    assert DeferredImport.IMPORTED_MODULE == {}
    assert proxy.module_path == "os.path" and DeferredImport.IMPORTED_MODULE == {}
    assert proxy.join("a", "b") == os.path.join("a", "b")
    assert DeferredImport.IMPORTED_MODULE == {"os.path": os.path}
    assert DeferredImport("os").module is os
    assert DeferredImport("os.path.join")("a", "b") == "a/b"
    assert set(DeferredImport.IMPORTED_MODULE) == {"os.path", "os", "os.path.join"}


def test_cache_is_shared_and_wins_over_import():
    sentinel = object()
    DeferredImport.IMPORTED_MODULE["not.a.module"] = sentinel
    assert DeferredImport("not.a.module").module is sentinel

    class Sub(DeferredImport):
        IMPORTED_MODULE = {}

    Sub("json").module
    assert "json" in DeferredImport.IMPORTED_MODULE and Sub.IMPORTED_MODULE == {}


def test_failures_cache_nothing(tmp_path, monkeypatch):
    with pytest.raises(ImportError):
        DeferredImport("no_such_module_xyz").module
    with pytest.raises(ValueError):
        DeferredImport("").module
    pkg = tmp_path / "lazypkg"
    pkg.mkdir()
    (pkg / "__init__.py").write_text("")
    (pkg / "sub.py").write_text("VALUE = 42\n")
    monkeypatch.syspath_prepend(str(tmp_path))
    proxy = DeferredImport("lazypkg.sub")
    with pytest.raises(AttributeError):
        proxy.VALUE  # a submodule nobody imported is no attribute of its package
    assert DeferredImport.IMPORTED_MODULE == {}
    import lazypkg.sub
    assert proxy.VALUE == 42
    for name in ("lazypkg", "lazypkg.sub"):
        monkeypatch.delitem(sys.modules, name)


def test_proxy_without_path_fails_plainly():
    proxy = DeferredImport.__new__(DeferredImport)
    with pytest.raises(AttributeError, match="module_path"):
        proxy.anything

    class Preset(DeferredImport):
        module_path = "os.path"

        def __init__(self):
            pass

    assert Preset().join("a", "b") == os.path.join("a", "b")
