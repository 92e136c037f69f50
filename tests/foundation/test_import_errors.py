"""A module that fails while loading raises the error that stopped it, as a
Python module's import would, not a wrapper around it."""
import textwrap

import pytest

CHILD = textwrap.dedent("""
    import importlib, sys
    expected = getattr(importlib.import_module(%r), %r)
    try:
        importlib.import_module(%r)
    except BaseException as e:
        print(type(e).__name__, isinstance(e, expected), isinstance(e, ImportError), %r in sys.modules)
    else:
        print("loaded")
""")


@pytest.mark.parametrize("settings, module, error", [
    ("data:\n  path: null\n", "quillon.mod.orvet.setting", "builtins.TypeError"),
    ("data:\n  path: 5\n", "quillon.mod.orvet.setting", "builtins.TypeError"),
    ("data: [\n", "quillon.mod.orvet.setting", "yaml.YAMLError"),
    ("- 1\n- 2\n", "quillon.mod.orvet.setting", "builtins.AttributeError"),
    # through a module that imports the failing one while it loads
    ("data:\n  path: null\n", "quillon.mod.orvet.utils.ovbcolz", "builtins.TypeError"),
    # no data root and no platform service: the first construction of the source fails
    (None, "quillon.mod.stock.inquiry_api", "quillon.utils.exception.APIException"),
])
def test_load_failure_raises_the_error_itself(run_python, tmp_path, settings, module, error):
    if settings is not None:
        (tmp_path / ".ovquant").mkdir()
        (tmp_path / ".ovquant" / "config.yml").write_text(settings, encoding="utf-8")
    where, name = error.rsplit(".", 1)
    out = run_python(CHILD % (where, name, module, module), home=tmp_path).stdout.split()
    assert out == [out[0], "True", "False", "False"], out
