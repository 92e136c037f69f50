"""Fakes of the real-time patching tests: a recording table store, the
dividend store of a fake data source and fake request classes."""
import pandas as pd


class TableStore(object):
    """Stands where the module finds `ExtraHDFStore`: records every query and
    answers it with the next scripted answer (a frame, or an exception to
    raise); the last answer repeats."""

    def __init__(self, *answers):
        self.answers = list(answers)
        self.queries = []
        self.entered = self.exited = 0

    def __call__(self):
        return _Session(self)

    def answer(self):
        value = self.answers.pop(0) if len(self.answers) > 1 else self.answers[0]
        if isinstance(value, BaseException):
            raise value
        return value


class _Session(object):
    def __init__(self, store):
        self.store = store

    def __enter__(self):
        self.store.entered += 1
        return self

    def __exit__(self, *exc):
        self.store.exited += 1
        return False

    def read(self, query):
        self.store.queries.append(query)
        return self.store.answer()


def factor_frame(*rows):
    return pd.DataFrame(list(rows), columns=["symbol", "factor"])


class DividendStore(object):
    """The dividend store of the fake data source: `actions` maps a symbol to
    its corporate-action rows; every call is recorded."""

    def __init__(self):
        self.actions = {}
        self.calls = []

    def get_pre_with_symbol(self, symbol, start, end):
        self.calls.append((symbol, start, end))
        return self.actions.get(symbol, [])


def cash_dividend(amount):
    """A corporate-action row of a cash dividend alone."""
    return (pd.Timestamp("2019-08-21").value, amount, 0.0, 1.0, 0.0, 0.0, 0.0, 0.0, 1.0)


class Remote(object):
    """Fake request classes and fetch driver, put where the module finds them.

    A fetch parses `bars` (None: the fetch gives None) and passes every row
    through the request's repair as the real requests do: the stock and option
    requests with `last_symbol_dict` (the previous kept row, an empty mapping
    first), the futures request with the row alone; a row whose repair raises
    is left out. `failure`, when set, is raised by the fetch instead.
    """

    KINDS = (("stock", "StockBaseDataRequest"), ("futures", "FutureBaseDataRequest"),
             ("option", "OptionBaseDataRequest"))

    def __init__(self):
        self.bars = []
        self.failure = None
        self.requests = []
        self.fetches = []

    def install(self, module, monkeypatch):
        for kind, name in self.KINDS:
            monkeypatch.setattr(module, name, self._request_class(kind))
        monkeypatch.setattr(module, "LiveFeed", lambda logger, request: _Feed(self, logger, request))
        return self

    def _request_class(self, kind):
        remote = self

        class Request(object):
            def __init__(self, instrument, **kwargs):
                self.kind, self.instrument, self.kwargs = kind, instrument, kwargs
                remote.requests.append(self)

        Request.__name__ = kind + "_request"
        return Request

    @property
    def repair(self):
        """The row repair handed to the last request."""
        return self.requests[-1].kwargs["data_fix_fn"]


class _Feed(object):
    def __init__(self, remote, logger, request):
        self.remote, self.logger, self.request = remote, logger, request

    def get_live_feed(self, start, end, date_type):
        remote = self.remote
        remote.fetches.append((self.request.kind, start, end, date_type, self.logger))
        if remote.failure is not None:
            raise remote.failure
        if remote.bars is None:
            return None
        fix = self.request.kwargs.get("data_fix_fn")
        kept, previous = [], {}
        for bar in remote.bars:
            row = dict(bar)
            try:
                if fix:
                    row = fix(row) if self.request.kind == "futures" else fix(row, last_symbol_dict=previous)
            except Exception:
                continue
            kept.append(row)
            previous = row
        return pd.DataFrame(kept)
