"""The README's Python examples run as written: in order, as one session, in a
fresh interpreter over the example's data root in a HOME of the test's own."""
import os
import re
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

# What the README says its examples run over: the data root of examples/data_root.py.
SETUP = """
import os, sys
sys.path.insert(0, %(examples)r)
home = os.environ["HOME"]
os.makedirs(os.path.join(home, ".ovquant"))
with open(os.path.join(home, ".ovquant", "config.yml"), "w") as f:
    f.write("data:\\n  path: %%s\\n" %% os.path.join(home, "market"))
from data_root import DataRoot
DataRoot(lambda *progress: None).build()
"""


def test_the_examples_run_in_order(tmp_path):
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
        blocks = re.findall(r"^```python\n(.*?)^```$", f.read(), re.M | re.S)
    assert blocks
    script = tmp_path / "readme_session.py"
    script.write_text(SETUP % {"examples": os.path.join(ROOT, "examples")} + "\n".join(blocks), encoding="utf-8")
    home = tmp_path / "home"
    home.mkdir()
    env = dict(os.environ, HOME=str(home), PYTHONIOENCODING="utf-8")
    proc = subprocess.run([sys.executable, str(script)], cwd=ROOT, env=env, capture_output=True,
                          text=True, encoding="utf-8", timeout=120)
    assert proc.returncode == 0, proc.stdout + proc.stderr
