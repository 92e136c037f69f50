"""Helpers of the data-source tests: the small data root (trading calendar,
instrument file, stores made through the wrapper and dividend stores) and a
recording stand-in for stores, loaders and readers."""
import pickle

import numpy as np
import pandas as pd

import bcolz

CALENDAR = ["2020-01-02", "2020-01-03", "2020-01-06", "2020-01-07"]
DAY = 86_400 * 10**9
MINUTE = 60 * 10**9

STOCK, FUND, FUTURE, OPTION, REPO, INDEX = (
    "000001.XSHE", "510050.XSHG", "IF2001", "10002000.XSHG", "131810.XSHE", "000001.XSHG")


def key(text):
    return pd.Timestamp(text).value


def instrument_rows():
    """The instruments as the instrument file holds them: attribute mappings."""
    from quillon.mod.stock.model import INSTRUMENT_TYPE as T

    never = pd.Timestamp("2200-01-01")
    return [
        dict(order_book_id=STOCK, type=T.CS.value, symbol="平安银行", listed_date=pd.Timestamp("2019-01-02"),
             de_listed_date=never, account_type="STOCK", margin=1.0),
        dict(order_book_id=FUND, type=T.ETF.value, symbol="50ETF", listed_date=pd.Timestamp("2020-01-03"),
             de_listed_date=never, account_type="STOCK", margin=1.0),
        dict(order_book_id=FUTURE, type=T.FUTURES.value, symbol="IF2001", listed_date=pd.Timestamp("2019-11-18"),
             de_listed_date=pd.Timestamp("2020-01-06"), account_type="FUTURE", margin=0.12,
             futures_variety_code="IF", futures_variety_name="沪深300", transaction_fee=0.000023,
             contract_multiplier=300, exchange="CFFEX", min_price_change=0.2),
        dict(order_book_id=OPTION, type=T.OPTION.value, symbol="50ETF购1月", listed_date=pd.Timestamp("2019-12-02"),
             de_listed_date=never, account_type="OPTION", margin=0.0, contract_multiplier=10000),
        dict(order_book_id=REPO, type=T.REPO.value, symbol="R-001", listed_date=pd.Timestamp("2019-01-02"),
             de_listed_date=never, account_type="STOCK", margin=1.0),
        dict(order_book_id=INDEX, type=T.INDX.value, symbol="上证指数", listed_date=pd.Timestamp("1991-07-15"),
             de_listed_date=never, account_type="STOCK", margin=1.0),
    ]


class Root(object):
    """The info folder (calendar, instruments) and the data root (stores)."""

    def __init__(self, info, data, mbz):
        self.info, self.data, self.mbz = info, data, mbz

    def calendar(self, days=CALENDAR):
        bcolz.carray(pd.DatetimeIndex(days).values, rootdir=str(self.info / "trading_dates.bcolz")).flush()

    def instruments(self, rows=None, raw=None):
        data = raw if raw is not None else pickle.dumps(instrument_rows() if rows is None else rows)
        (self.info / "instruments.pk").write_bytes(data)

    def store(self, data_set, symbol, rows):
        """A store of `data_set` for `symbol`: each row a mapping of fields, or
        a key followed by the values of the fields in order; missing fields NaN."""
        bz = self.mbz.OvBcolz(data_set)
        table = np.full((len(rows), len(bz.fields)), np.nan)
        for i, row in enumerate(rows):
            if isinstance(row, dict):
                for name, value in row.items():
                    table[i, bz.fields.index(name)] = key(value) if name == bz.fields[0] else value
            else:
                table[i, :len(row)] = [key(row[0])] + list(row[1:])
        bz.create(symbol, table)
        return table


class Recorder(object):
    """A store or loader that records its calls and answers by method name
    (a value, or a function of the call's arguments)."""

    def __init__(self, fields=("trade_date", "close"), **answers):
        self.fields = list(fields)
        self.answers = answers
        self.calls = []

    def __getattr__(self, name):
        if name.startswith("__"):
            raise AttributeError(name)

        def method(*args, **kwargs):
            self.calls.append((name, args, kwargs))
            answer = self.answers.get(name)
            return answer(*args, **kwargs) if callable(answer) else answer

        return method


def write_dividends(symbol, rows):
    """The dividend store of `symbol`: rows of (ex date text, amount,
    dividend_ratio, split_ratio), the other five columns 0."""
    from quillon.mod.stock.data.dividend_store import DividendStore

    table = np.zeros((len(rows), 9))
    for i, row in enumerate(rows):
        table[i, :4] = [key(row[0])] + list(row[1:])
    bcolz.carray(table, rootdir=DividendStore().path_of(symbol)).flush()
    return table
