"""`cmake --install` puts the compiled modules, and nothing else, at their
module paths under the prefix; a host tree that takes them in imports them."""
import os
import shutil
import subprocess
import sys
import sysconfig

import pytest

import bcolz
from compiled_modules import MODULES

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
# The build folder whose importable tree this run uses (build/ or build-asan/).
BUILD = os.path.dirname(os.path.dirname(os.path.abspath(bcolz.__file__)))


def expected_files():
    """Every module the build lines name, as a path under the prefix."""
    suffix = sysconfig.get_config_var("EXT_SUFFIX")
    return {dotted_name.replace(".", "/") + suffix for dotted_name in MODULES}


def files_under(folder):
    return {os.path.relpath(os.path.join(d, name), folder) for d, _, names in os.walk(folder) for name in names}


@pytest.fixture(scope="module")
def installed(tmp_path_factory):
    cmake = shutil.which("cmake")
    if cmake is None or not os.path.exists(os.path.join(BUILD, "CMakeCache.txt")):
        pytest.skip("needs cmake and the build folder of the modules under test")
    prefix = tmp_path_factory.mktemp("prefix")
    subprocess.run([cmake, "--install", BUILD, "--prefix", str(prefix)], check=True,
                   capture_output=True, timeout=120)
    return prefix


def test_install_gives_the_modules_and_nothing_else(installed):
    expected = expected_files()
    assert "bcolz" + sysconfig.get_config_var("EXT_SUFFIX") in expected
    assert "quillon/mod/stock/order" + sysconfig.get_config_var("EXT_SUFFIX") in expected
    assert files_under(installed) == expected


def test_host_tree_imports_the_installed_modules(installed, tmp_path):
    # A host's own package files (here the stand-ins) with the modules laid over them.
    host = tmp_path / "site"
    shutil.copytree(os.path.join(ROOT, "standin"), host)
    shutil.copytree(installed, host, dirs_exist_ok=True)
    code = ("import bcolz, quillon.mod.stock.order as o, quillon.mod.tradeapi.sdk.protogen.ledger_pb2 as p;"
            "print(bcolz.__file__); print(o.__file__); print(p.__file__)")
    env = dict(os.environ, PYTHONPATH=str(host))
    proc = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    for line in proc.stdout.split():
        assert line.startswith(str(host)), line
