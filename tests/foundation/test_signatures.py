"""Every compiled function and method has a signature that inspect reads, and
the names in it are the names its binding accepts."""
import inspect
import re
import types

import pytest

from compiled_modules import MODULES, compiled, load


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
    wrappers = [(key, value) for key, value in vars(load(name)).items()
                if not isinstance(value, (type, types.ModuleType)) and "__wrapped__" in getattr(value, "__dict__", {})]
    if not wrappers:
        pytest.skip("%s has no decorated function" % name)
    for key, value in wrappers:
        try:
            inspect.signature(value)
        except ValueError as e:
            pytest.fail("%s.%s: %s" % (name, key, e))
