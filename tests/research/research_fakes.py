"""A small in-memory data source with what the research functions read of the
process-wide one, a recorder of the general bar query, and bar builders."""
import collections
import sys
import types

import numpy as np
import pandas as pd
from quillon.mod.orvet.research import inquiry_api as general
from quillon.mod.stock.model import Instrument

NS_PER_DAY = 86_400 * 10**9

# January 2020: the 1st is a holiday, the 4th/5th and 11th/12th weekends.
CALENDAR = pd.DatetimeIndex(["2019-12-30", "2019-12-31", "2020-01-02", "2020-01-03", "2020-01-06",
                             "2020-01-07", "2020-01-08", "2020-01-09", "2020-01-10", "2020-01-13"])

Call = collections.namedtuple("Call", "name args kwargs")


def futures(order_book_id, underlying, listed="2019-01-01", de_listed="2021-01-01",
            exchange="大连商品交易所", **more):
    return Instrument(order_book_id=order_book_id, type="futures", underlying_symbol=underlying,
                      listed_date=pd.Timestamp(listed), de_listed_date=pd.Timestamp(de_listed),
                      exchange=exchange, **more)


def bar_record(**fields):
    """One stored bar as a store gives it: a record with named fields."""
    dtype = [(name, "i8" if isinstance(value, int) else "f8") for name, value in fields.items()]
    return np.array([tuple(fields.values())], dtype=dtype)[0]


class DividendStore(object):
    """Rows of nine columns by stock, answered between two keys (both kept)."""

    def __init__(self, rows):
        self.rows = rows
        self.calls = []

    def get_pre_with_symbol(self, order_book_id, start, end):
        self.calls.append((order_book_id, start, end))
        rows = [r for r in self.rows.get(order_book_id, []) if start <= r[0] <= end]
        return np.array(rows, dtype="f8").reshape(len(rows), 9)


class FakeQuickFeed(object):
    """The data source behind the research module's facade. `daily` and
    `minute` map an identifier to a frame of bars by bar time; `ticks` to a
    frame with a `trade_date` column; `dividends` to rows of nine numbers."""

    def __init__(self, instruments=(), calendar=CALENDAR, daily=None, minute=None, ticks=None,
                 dividends=None):
        self.all_instruments = list(instruments)
        self.calendar = pd.DatetimeIndex(calendar)
        self._instruments_dict = {i.order_book_id: i for i in self.all_instruments}
        self.bars = {"d": dict(daily or {}), "m": dict(minute or {})}
        self.ticks = dict(ticks or {})
        self._dividends = DividendStore(dict(dividends or {}))
        self.calls = []

    def _record(self, name, *args, **kwargs):
        self.calls.append(Call(name, args, kwargs))

    def calls_to(self, name):
        return [c for c in self.calls if c.name == name]

    def get_all_instruments(self):
        return self.all_instruments

    def get_trading_calendar(self):
        return self.calendar

    @property
    def instrument_dict(self):
        return dict(self._instruments_dict)

    @property
    def instruments_df(self):
        return pd.DataFrame([i.show_valid_fields() for i in self.all_instruments])

    def history_window(self, symbol, end_dt, bar_count, frequency, fields, skip_paused, fq,
                       start_dt=None, fq_date=None, df=True):
        self._record("history_window", symbol, end_dt, bar_count, frequency, fields, skip_paused, fq,
                     start_dt)
        frame = self.bars[frequency[-1]].get(symbol, pd.DataFrame(index=pd.DatetimeIndex([])))
        keys = frame.index.asi8
        if end_dt is not None:
            frame = frame[keys <= end_dt]
        if start_dt is not None:
            frame = frame[frame.index.asi8 >= start_dt]
        elif bar_count:
            frame = frame.iloc[-bar_count:]
        out = pd.DataFrame(index=frame.index)
        for name in fields:
            if name == "trade_date":
                out[name] = frame.index.asi8
            else:  # a symbol without bars has no columns either
                out[name] = frame[name] if len(frame.columns) else np.zeros(len(frame))
        return out

    def get_trading_date(self, trading_dt):
        day = trading_dt.normalize()
        if trading_dt > day + pd.Timedelta(hours=20):
            return self.calendar[self.calendar.searchsorted(day, side="right")].date()
        return day.date()

    def get_pre_trade_date(self, trading_dt):
        pos = self.calendar.searchsorted(pd.Timestamp(trading_dt).normalize(), side="left")
        return self.calendar[pos - 1] if pos > 0 else None

    def get_bar(self, instrument, dt, frequency):
        """The store's latest bar at or before `dt`, None before its first."""
        self._record("get_bar", instrument, dt, frequency)
        frame = self.bars[frequency[-1]].get(instrument.order_book_id)
        if frame is None:
            return None
        frame = frame[frame.index <= pd.Timestamp(dt)]
        if frame.empty:
            return None
        return bar_record(date=int(frame.index[-1].value), **frame.iloc[-1].to_dict())

    def get_ticks(self, instrument, start_dt, end_dt, fields):
        self._record("get_ticks", instrument, start_dt, end_dt, fields)
        return self.ticks[instrument.order_book_id][["trade_date"] + list(fields)].copy()

    def get_futures_info(self, symbol, symbol_date):
        for i in self.all_instruments:
            if getattr(i, "futures_variety_code", None) == symbol:
                return {"symbol": i.futures_variety_code, "name": i.futures_variety_name,
                        "commission": i.transaction_fee, "margin_rate": i.margin,
                        "contract_multiplier": i.contract_multiplier, "exchange": i.exchange,
                        "unit": i.min_price_change}
        return None


class LoadTimeFeed(FakeQuickFeed):
    """The data source class the module finds at load: one object for the
    process, as the real one is."""
    instance = None

    def __new__(cls, *args, **kwargs):
        if cls.instance is None:
            cls.instance = super().__new__(cls)
            FakeQuickFeed.__init__(cls.instance)
        return cls.instance

    def __init__(self, *args, **kwargs):
        pass


class RecordingPrice(object):
    """Stands for the general bar query: records each call and answers with
    the package's stand-in over the bars the test set."""

    def __init__(self):
        self.calls = []

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return general.get_price(*args, **kwargs)

    def steps(self):
        """(end, step, bar_count) of each call, the short form tests compare."""
        return [(args[2], args[3], kwargs.get("bar_count")) for args, kwargs in self.calls]


def minute_bars(first, last, **columns):
    """One-minute bars from `first` to `last` (times), with `close` the
    minute's position from 0 unless given, and `open` one less."""
    index = pd.date_range(first, last, freq="1min")
    close = columns.pop("close", np.arange(len(index), dtype="f8"))
    data = {"open": close - 1, "close": close}
    data.update(columns)
    return pd.DataFrame(data, index=index)


def daily_bars(days, **columns):
    return pd.DataFrame(columns, index=pd.DatetimeIndex(days))


def load_research_module():
    """The research module, imported with the data source module standing in
    while it loads (loading builds its facade over that source)."""
    name = "quillon.mod.stock.data.quick_feed"
    stand_in = types.ModuleType(name)
    stand_in.QuickFeed = LoadTimeFeed
    previous = sys.modules.get(name)
    sys.modules[name] = stand_in
    try:
        from quillon.mod.stock import inquiry_api
    finally:
        if previous is None:
            del sys.modules[name]
        else:
            sys.modules[name] = previous
    return inquiry_api
