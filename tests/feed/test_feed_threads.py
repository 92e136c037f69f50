"""The data source under threads: one instance from the first set-up (none
after a failed one), and calendar answers from the asking feed's calendar."""
import datetime
import os
import types

import pandas as pd

from thread_cases import run_case

FEED_DIR = os.path.dirname(os.path.abspath(__file__))

# 8 threads ask for the first instance: without instruments every set-up fails
# and none is kept; with them, one set-up and one instance for all. The store
# wrapper's instance table likewise.
FIRST_SETUP = """
import pathlib
sys.path.insert(0, sys.argv[1])
from feed_fixtures import Root
from quillon.mod.orvet import setting
from quillon.mod.orvet.utils import ovbcolz
from quillon.mod.stock.data.quick_feed import QuickFeed

info = pathlib.Path(setting.INFO_PATH) / "stock"
info.mkdir(parents=True)
data = pathlib.Path(sys.argv[2])
data.mkdir()
ovbcolz.OvBcolz.CACHE_PATH = str(data)
root = Root(info, data, ovbcolz)
root.calendar()

made, errors = together(8, lambda i: QuickFeed())
assert not made and len(errors) == 8 and all(isinstance(e, FileNotFoundError) for e in errors), errors
assert "_instance" not in vars(QuickFeed)

root.instruments()
feeds = all_of(8, lambda i: QuickFeed())
assert len({id(f) for f in feeds}) == 1 and QuickFeed._instance is feeds[0]
wrappers = all_of(8, lambda i: ovbcolz.OvBcolz(("daily", "minute")[i % 2]))
assert len({id(w) for w in wrappers}) == 2
"""

def test_first_setup_from_8_threads(run_python, tmp_path):
    run_case(run_python, FIRST_SETUP, FEED_DIR, tmp_path / "ovdata")


def test_calendar_of_the_asking_feed_when_date_runs_another(qf):
    """`.date()` of the time asked about uses another feed's calendar first."""
    def feed(days):
        index = pd.DatetimeIndex(days)
        return types.SimpleNamespace(get_trading_calendar=lambda: index)

    early = feed(["2020-01-02", "2020-01-03", "2020-01-06", "2020-01-07"])
    late = feed(["2021-03-01", "2021-03-02", "2021-03-03"])

    class Time(object):
        def __init__(self, day):
            self.day = day

        def date(self):
            qf.QuickFeed.get_after_trade_date(late, datetime.datetime(2021, 3, 1))
            return self.day

    assert qf.QuickFeed.get_pre_trade_date(early, Time(datetime.date(2020, 1, 7))) == pd.Timestamp("2020-01-06")
    assert qf.QuickFeed.get_after_trade_date(early, Time(datetime.date(2020, 1, 3))) == pd.Timestamp("2020-01-06")
