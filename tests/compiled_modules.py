"""The compiled modules the build makes (read from src/CMakeLists.txt), how
to load each as the tests do, and how to tell our compiled functions."""
import importlib
import os
import re
import sys
import types

TESTS_DIR = os.path.dirname(os.path.abspath(__file__))
CMAKE = os.path.join(os.path.dirname(TESTS_DIR), "src", "CMakeLists.txt")
with open(CMAKE, encoding="utf-8") as _f:
    MODULES = re.findall(r"^quillon_(?:message_)?module\(([\w.]+) ", _f.read(), re.M)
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
