"""Hostile arguments, bare instances and wrong receivers for every compiled
callable: each call ends in a clear Python error or a result, never in a
crash, a sanitizer report, a SystemError or a failed cast (sweep_driver.py)."""
import json
import os
import re
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))

def test_no_call_crashes_or_fails_to_explain_itself(tmp_path):
    env = dict(os.environ)
    env["HOME"] = str(tmp_path / "home")
    env["QUILLON_URL"] = "http://127.0.0.1:9/sdk/"
    os.makedirs(env["HOME"])
    if env.get("ASAN_OPTIONS"):
        # A length that lies makes the interpreter ask for terabytes: a
        # MemoryError, as without the sanitizer, not an abort.
        env["ASAN_OPTIONS"] += ":allocator_may_return_null=1"
    jobs = str(max(2, min(8, (os.cpu_count() or 2) // 2)))
    proc = subprocess.run([sys.executable, os.path.join(HERE, "sweep_driver.py"), str(tmp_path / "work"),
                           "--jobs", jobs], env=env, capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr[-3000:]
    faults = [json.loads(line) for line in proc.stdout.splitlines() if line.strip()]
    assert re.search(r"sweep: \d+ calls", proc.stderr), proc.stderr[-3000:]
    assert not faults, "\n".join("%s: %s" % (f["call"], f["fault"][:500]) for f in faults[:40])
