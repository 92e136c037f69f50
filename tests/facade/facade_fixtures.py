"""A recording fake of the data source behind the facade, with a small
calendar and one instrument of each kind."""
import collections

import numpy as np
import pandas as pd
from quillon.mod.stock.model import Instrument

NAN = float("nan")

# June 2021; the 5th and 6th are a weekend, the 14th a holiday.
CALENDAR = pd.DatetimeIndex(["2021-06-01", "2021-06-02", "2021-06-03", "2021-06-04", "2021-06-07",
                             "2021-06-08", "2021-06-09", "2021-06-10", "2021-06-11", "2021-06-15"])

STOCK, ETF, FUND = "000001.XSHE", "510050.XSHG", "000311.OF"
FUTURE, FUTURE_NEXT, BOND_FUTURE, OPTION = "IF2106", "IF2107", "T2109", "10003000.XSHG"


def futures(order_book_id, underlying, listed, de_listed, type="futures"):
    return Instrument(order_book_id=order_book_id, type=type, underlying_symbol=underlying,
                      listed_date=pd.Timestamp(listed), de_listed_date=pd.Timestamp(de_listed),
                      contract_multiplier=300)


INSTRUMENTS = [
    Instrument(order_book_id=STOCK, type="CS"),
    Instrument(order_book_id=ETF, type="ETF"),
    Instrument(order_book_id=FUND, type="PublicFund"),
    futures(FUTURE, "IF", "2020-10-19", "2021-06-18"),
    futures(FUTURE_NEXT, "IF", "2021-05-24", "2021-07-16"),
    futures(BOND_FUTURE, "T", "2020-12-14", "2021-09-10", type="BondFuture"),
    Instrument(order_book_id=OPTION, type="option", underlying_symbol="510050.XSHG",
               contract_multiplier=10000),
]

Call = collections.namedtuple("Call", "name args kwargs")

# What every data source of the engine answers, and what only some do.
REQUIRED = ("get_bar", "get_offset_bars", "history_bars", "get_trading_minutes_for",
            "get_settle_price", "get_dividend", "get_split", "get_ticks", "get_merge_ticks",
            "history_ticks", "get_margin_info", "available_data_range", "is_suspended",
            "get_futures_info")
OPTIONAL = ("get_risk_free_rate", "get_yield_curve", "current_snapshot", "get_commission_info",
            "is_st_stock", "non_subscribable", "non_redeemable", "public_fund_commission")


def _recorded(name):
    def operation(self, *args, **kwargs):
        return self._answer(name, args, kwargs)

    operation.__name__ = name
    return operation


class RecordingSource(object):
    """Records every call; answers from `answers` by operation name: a value,
    or a function given the call's arguments. `with_` names the optional
    operations this source has; `members` sets further members
    (`_futures_fee`, `_exchange_calendar`, ...)."""

    def __init__(self, instruments=INSTRUMENTS, calendar=CALENDAR, answers=None, with_=(),
                 **members):
        self.all_instruments = list(instruments)
        self.calendar = calendar
        self._instruments_dict = {i.order_book_id: i for i in self.all_instruments}
        self.answers = dict(answers or {})
        self.calls = []
        for name in with_:
            assert name in OPTIONAL, name
            setattr(self, name, _recorded(name).__get__(self))
        for name, value in members.items():
            setattr(self, name, value)

    def _answer(self, name, args, kwargs):
        self.calls.append(Call(name, args, kwargs))
        answer = self.answers.get(name)
        return answer(*args, **kwargs) if callable(answer) else answer

    def get_all_instruments(self):
        self.calls.append(Call("get_all_instruments", (), {}))
        return self.all_instruments

    def get_trading_calendar(self):
        self.calls.append(Call("get_trading_calendar", (), {}))
        return self.calendar

    def calls_to(self, name):
        return [(c.args, c.kwargs) for c in self.calls if c.name == name]


for _name in REQUIRED:
    setattr(RecordingSource, _name, _recorded(_name))


def bar_record(**fields):
    """One stored bar as the stores give it: a record with named fields."""
    dtype = [(name, "i8" if isinstance(value, int) else "f8") for name, value in fields.items()]
    return np.array([tuple(fields.values())], dtype=dtype)[0]


def window(**columns):
    """A window of bars: a record array whose columns are reached by name."""
    names = list(columns)
    rows = list(zip(*columns.values()))
    dtype = [(n, "i8" if all(isinstance(v, int) for v in columns[n]) else "f8") for n in names]
    return np.array(rows, dtype=dtype)
