"""Every compiled function and method has a signature that inspect reads, and
the names in it are the names its binding accepts."""
import importlib
import inspect
import os
import re
import sys
import types

import pytest

TESTS_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CMAKE = os.path.join(os.path.dirname(TESTS_DIR), "src", "CMakeLists.txt")
MODULES = re.findall(r"^quillon_(?:message_)?module\(([\w.]+) ", open(CMAKE, encoding="utf-8").read(), re.M)
RESEARCH = "quillon.mod.stock.inquiry_api"


def load(name):
    if name == RESEARCH and name not in sys.modules:
        # Loading it builds a facade over the data source: over a stand-in, as
        # the research tests load it.
        sys.path.insert(0, os.path.join(TESTS_DIR, "research"))
        from research_fakes import load_research_module
        return load_research_module()
    return importlib.import_module(name)


def compiled(f):
    """Ours: a builtin whose binding data hangs on it as a capsule."""
    return isinstance(f, types.BuiltinFunctionType) and type(f.__self__).__name__ == "PyCapsule"


def functions(module):
    """(qualified name, function) of the module, its classes and theirs."""
    def unwrap(v):
        if isinstance(v, (classmethod, staticmethod)) or type(v).__name__ == "instancemethod":
            return unwrap(v.__func__)
        if isinstance(v, property):
            return [v.fget, v.fset, v.fdel]
        return [v]

    def walk(prefix, namespace, seen):
        for key, value in list(vars(namespace).items()):
            if isinstance(value, type):
                if value.__module__ == module.__name__ and value not in seen:
                    seen.add(value)
                    yield from walk(value.__qualname__ + ".", value, seen)
                continue
            for f in unwrap(value):
                if compiled(f):
                    yield prefix + key, f

    return list(walk("", module, set()))


PROBE = "__probe__"
REFUSALS = ("'%s'" % PROBE, "takes no keyword arguments", "incompatible function arguments",
            "called with invalid or missing `self` argument")


def probe(f, sig):
    """Calls `f` with every parameter the signature lets go by keyword, then
    one name no binding takes: binding stops at the first name it refuses,
    before any work is done."""
    positional, keywords = [], {}
    for p in sig.parameters.values():
        if p.kind is p.POSITIONAL_ONLY:
            positional.append(None)
        elif p.kind in (p.POSITIONAL_OR_KEYWORD, p.KEYWORD_ONLY):
            keywords[p.name] = None
    keywords[PROBE] = None
    with pytest.raises(TypeError) as refused:
        f(*positional, **keywords)
    return str(refused.value)


@pytest.mark.parametrize("name", MODULES)
def test_every_function_has_its_binding_signature(name):
    for qualname, f in functions(load(name)):
        try:
            sig = inspect.signature(f)
        except ValueError as e:
            pytest.fail("%s.%s: %s" % (name, qualname, e))
        params = sig.parameters.values()
        assert not [p.name for p in params if re.fullmatch(r"arg\d+", p.name)], (qualname, str(sig))
        if any(p.kind is p.VAR_KEYWORD for p in params):
            continue  # takes any keyword: nothing to probe without running it
        message = probe(f, sig)
        assert any(r in message for r in REFUSALS), (qualname, str(sig), message)


@pytest.mark.parametrize("name", MODULES)
def test_every_wrapper_has_a_signature(name):
    # Decorated functions (functools.wraps over a compiled body) show the
    # body's signature, as inspect finds it through __wrapped__.
    for key, value in list(vars(load(name)).items()):
        if isinstance(value, (type, types.ModuleType)) or "__wrapped__" not in getattr(value, "__dict__", {}):
            continue
        try:
            inspect.signature(value)
        except ValueError as e:
            pytest.fail("%s.%s: %s" % (name, key, e))
