"""Builds the example's small local data root: the trading calendar and the
instruments file in the info folder, and daily, minute and reference stores
written through the store wrapper `ovbcolz` in the data folder. Prices are
made up, but every bar is consistent (high >= open, close >= low; the last
minute of a day closes at the day's close)."""
import datetime
import os
import pickle

import numpy as np
import pandas as pd

DAYS = pd.bdate_range("2020-01-02", "2020-01-23")  # three and a half weeks, no holiday
STOCK, FUTURE, OPTION = "000001.XSHE", "IF2002", "10002000.XSHG"
FUTURE_NAME = "沪深300指数期货"


def trading_minutes(day):
    """The close times of an index future's one-minute bars: 09:31-11:30, 13:01-15:00."""
    morning = pd.date_range(day + pd.Timedelta("09:31:00"), periods=120, freq="min")
    afternoon = pd.date_range(day + pd.Timedelta("13:01:00"), periods=120, freq="min")
    return morning.append(afternoon)


def daily_path(start, swing, drift, n=len(DAYS)):
    """Closes of a smooth made-up path."""
    i = np.arange(n)
    return np.round(start + swing * np.sin(i / 2.5) + drift * i, 2)


def keys(times):
    return pd.DatetimeIndex(times).asi8.astype("float64")


def table(bz, n, **columns):
    """An n-row array in the column order of the store `bz`, NaN where not given."""
    out = np.full((n, len(bz.fields)), np.nan)
    for name, values in columns.items():
        out[:, bz.fields.index(name)] = values
    return out


def instrument_rows():
    from quillon.mod.stock.model import INSTRUMENT_TYPE as T

    never = pd.Timestamp("2200-01-01")
    return [
        dict(order_book_id=STOCK, type=T.CS.value, symbol="平安银行", listed_date=pd.Timestamp("1991-04-03"),
             de_listed_date=never, account_type="STOCK", margin=1.0),
        dict(order_book_id=FUTURE, type=T.FUTURES.value, symbol="IF2002", listed_date=pd.Timestamp("2019-12-23"),
             de_listed_date=pd.Timestamp("2020-02-21"), account_type="FUTURE", margin=0.12,
             futures_variety_code="IF", underlying_symbol="IF", futures_variety_name=FUTURE_NAME,
             transaction_fee=0.000023, contract_multiplier=300, exchange="CFFEX", min_price_change=0.2,
             market_hq="UGFF", symbol_hq=FUTURE),
        dict(order_book_id=OPTION, type=T.OPTION.value, symbol="50ETF购2月3000",
             listed_date=pd.Timestamp("2019-12-02"),
             de_listed_date=pd.Timestamp("2020-02-26"), account_type="OPTION", margin=0.0,
             contract_multiplier=10000),
    ]


def futures_day(i, closes):
    """One day of IF2002 minute bars, walking from the previous close to the day's close."""
    prev = closes[i - 1] if i else closes[0] - 10
    n = 240
    t = np.linspace(0.0, 1.0, n + 1)[1:]
    wiggle = 6 * np.sin(np.arange(n) / 7.0) * (1 - t)
    close = np.round(prev + (closes[i] - prev) * t + wiggle, 1)
    close[-1] = closes[i]
    open_ = np.concatenate([[prev], close[:-1]])
    volume = 40 + ((np.arange(n) * 7 + 3 * i) % 23)
    oi = 80000 + 12 * i * n + np.cumsum(volume % 5 - 2)
    return dict(open=open_, close=close, high=np.maximum(open_, close) + 0.4, low=np.minimum(open_, close) - 0.4,
                volume=volume, turnover=np.round(volume * close * 300, 2), open_interest=oi)


class DataRoot(object):
    """Writes the root; `progress(label, done, total)` reports long steps."""

    def __init__(self, progress):
        from quillon.mod.orvet import setting
        from quillon.mod.orvet.utils import ovbcolz

        self.setting, self.ovbcolz, self.progress = setting, ovbcolz, progress
        self.info = setting.INFO_PATH + "/stock"
        self.future_closes = daily_path(4100.0, 60.0, 3.0)
        self.future_minutes = {}
        self.written = []  # (data set, symbol, rows)

    def build(self):
        os.makedirs(self.info, exist_ok=True)
        os.makedirs(self.setting.DATA_PATH, exist_ok=True)
        self.calendar()
        self.instruments()
        self.stock_stores()
        self.futures_stores()
        self.option_store()
        self.reference_table()

    def store(self, data_set, symbol, rows):
        self.ovbcolz.OvBcolz(data_set).create(symbol, rows)
        self.written.append((data_set, symbol, len(rows)))

    def calendar(self):
        import bcolz

        bcolz.carray(DAYS.values, rootdir=self.info + "/trading_dates.bcolz").flush()

    def instruments(self):
        with open(self.info + "/instruments.pk", "wb") as f:
            pickle.dump(instrument_rows(), f)

    def stock_stores(self):
        bz = self.ovbcolz.OvBcolz("daily")
        close = daily_path(16.0, 0.4, 0.02)
        prev = np.concatenate([[close[0] - 0.1], close[:-1]])
        self.store("daily", STOCK, table(
            bz, len(DAYS), trade_date=keys(DAYS), open=prev, close=close, high=np.maximum(prev, close) + 0.05,
            low=np.minimum(prev, close) - 0.05, prev_close=prev, volume=1e6 + 1e4 * np.arange(len(DAYS)),
            high_limit=np.round(prev * 1.1, 2), low_limit=np.round(prev * 0.9, 2), is_paused=0.0, factor=1.0))

    def futures_stores(self):
        closes, n = self.future_closes, len(DAYS)
        settle = np.round(closes - 1.2, 1)
        prev_settle = np.concatenate([[settle[0] - 8], settle[:-1]])
        minute_bz = self.ovbcolz.OvBcolz("minute_futures")
        parts = []
        for i, day in enumerate(DAYS):
            bars = futures_day(i, closes)
            self.future_minutes[day] = bars
            parts.append(table(minute_bz, 240, trade_date=keys(trading_minutes(day)), **bars))
            self.progress("IF2002 minute bars", i + 1, n)
        self.store("minute_futures", FUTURE, np.vstack(parts))
        days = [self.future_minutes[d] for d in DAYS]
        oi = np.array([b["open_interest"][-1] for b in days], dtype="float64")
        self.store("daily_futures", FUTURE, table(
            self.ovbcolz.OvBcolz("daily_futures"), n, trade_date=keys(DAYS),
            open=[b["open"][0] for b in days], high=[b["high"].max() for b in days],
            low=[b["low"].min() for b in days], close=closes, volume=[b["volume"].sum() for b in days],
            settle=settle, prev_settle=prev_settle, open_interest=oi,
            pos_change=np.concatenate([[0.0], np.diff(oi)]), change=closes - prev_settle))

    def option_store(self):
        settle = np.round(0.12 + 0.02 * np.sin(np.arange(len(DAYS)) / 3.0), 4)
        prev_settle = np.concatenate([[settle[0]], settle[:-1]])
        self.store("daily_option", OPTION, table(
            self.ovbcolz.OvBcolz("daily_option"), len(DAYS), date=keys(DAYS), close=settle + 0.001,
            settle=settle, prev_settle=prev_settle, open=prev_settle, high=settle + 0.004, low=settle - 0.004))

    def reference_table(self):
        """Margin-trading figures of the stock (table "mtss"), one row a week."""
        fridays = DAYS[DAYS.weekday == 4]
        i = np.arange(len(fridays), dtype="float64")
        self.store("mtss", STOCK, table(
            self.ovbcolz.OvBcolz("mtss"), len(fridays), date=keys(fridays), fin_value=5.1e9 + 2e7 * i,
            fin_buy_value=3.0e8 + 1e6 * i, sec_value=1.2e7 - 1e5 * i))

    def relay_bar(self, day):
        """The daily bar the quotation relay serves for `day`, as the fake relay's table keeps it."""
        i = DAYS.get_loc(day)
        bars = self.future_minutes[day]
        close = float(self.future_closes[i])
        return {"time": datetime.datetime.combine(day.date(), datetime.time()), "open": float(bars["open"][0]),
                "high": float(bars["high"].max()), "low": float(bars["low"].min()), "close": close,
                "volume": int(bars["volume"].sum()), "turnover": float(bars["turnover"].sum()),
                "open_interest": int(bars["open_interest"][-1]), "settle": round(close - 1.2, 1),
                "avg_price": round(float(bars["turnover"].sum() / bars["volume"].sum() / 300), 2)}
