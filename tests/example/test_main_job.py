"""The main job (examples/main.py), run end to end in a fresh interpreter as
a newcomer runs it: every step completes, its figures are the expected ones,
the fakes stop and the throw-away HOME is gone afterwards."""
import os
import re
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


@pytest.fixture(scope="module")
def run():
    env = dict(os.environ, PYTHONIOENCODING="utf-8")
    proc = subprocess.run([sys.executable, os.path.join(ROOT, "examples", "main.py")], cwd=ROOT, env=env,
                          capture_output=True, text=True, encoding="utf-8", timeout=180)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    return proc


def test_every_step_runs_in_order_and_cleans_up(run):
    lines = run.stdout.splitlines()
    steps = [line for line in lines if re.match(r"\[\d/7\] ", line)]
    assert [s[:5] for s in steps] == ["[%d/7]" % i for i in range(1, 8)]
    assert lines[-2].strip() == "fakes stopped" and lines[-1].startswith("done in ")
    assert len(lines) < 80 and "Traceback" not in run.stderr
    home = re.search(r"HOME +(\S+)", run.stdout).group(1)
    assert os.path.basename(home).startswith("quillon-example-") and not os.path.exists(home)


@pytest.mark.parametrize("expected", [
    "store     minute_futures  IF2002          3840 rows",
    "IF2002 minute bars: 16/16",
    "trading minutes     240, 09:31:00 to 15:00:00",
    "get_price_future    16 daily and 240 minute bars of IF2002 from the stores",
    "2020-01-23 O 4075.9 H 4128.6 L 4070.4 C 4128.2 V 48962",  # the forming week
    "10:17      O 4109.4 H 4110.6 L 4109.0 C 4110.2 V 62",  # the newest minute
    "orders              4 filled, 1 open",
    "IF2002 FUTURE LONG x2 avg 4150 close 4158 pnl 5040.0 margin 298800.0",
    "10002000.XSHG OPTION LONG x3 avg 0.118 close 0.121 pnl 230.0 margin 3540.0",
    "after settlement    IF2002 last price 4084.8 (the day's settle)",
    "auth file mode      0o600",
    "real-time patch     3 stored daily rows + 1 from the relay (1 call, 0 format faults)",
    "2020-01-23 close 4128.2 settle 4127.0 change 25.3 pos_change +2882",
    "requests seen       login (login), login (refresh), trading_dates, midhub_request",
    "position            600000.SH 浦发银行 x300, cost 10.80, pnl 75.0 (2.31%)",
])
def test_figures(run, expected):
    assert expected in run.stdout
