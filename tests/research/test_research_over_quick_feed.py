"""The research module loaded in a fresh interpreter over the real data source
and a small data root: its facade is built over QuickFeed at load, and the
futures bars, contracts and dividends come from the stores."""
import json

import pytest

from feed import feed_fixtures
from feed.feed_fixtures import Root

CHILD = """
import json
from quillon.mod.stock import inquiry_api as api
from quillon.mod.stock.data.quick_feed import QuickFeed

bars = api.get_price_future("M2001", "20191231", "20200107", "1d", ["close", "volume", "calendar_date"], fq="pre")
dividends = api.get_dividend_information("000001.XSHE", "20190101", "20201231")
print(json.dumps({
    "one_source": api.feed_gateway._data_source is QuickFeed(),
    "index": [str(t) for t in bars.index], "close": list(bars["close"]), "volume": list(bars["volume"]),
    "dates": [str(d) for d in bars["calendar_date"]],
    "contracts": api.get_future_code("M", "20200103"),
    "dividends": [[str(t)] + row for t, row in zip(dividends.index, dividends.values.tolist())],
}))
"""


@pytest.fixture
def data_root(tmp_path, monkeypatch):
    from quillon.mod.orvet.utils import ovbcolz
    import pandas as pd

    top = tmp_path / "root"
    (top / "ovquant" / "stock").mkdir(parents=True)
    (top / "ovdata").mkdir()
    monkeypatch.setattr(ovbcolz.OvBcolz, "CACHE_PATH", str(top / "ovdata"))
    monkeypatch.setattr(ovbcolz.OvBcolz, "_instance", {})
    root = Root(top / "ovquant" / "stock", top / "ovdata", ovbcolz)
    root.calendar(["2019-12-31", "2020-01-02", "2020-01-03", "2020-01-06", "2020-01-07"])
    rows = feed_fixtures.instrument_rows()
    for row in rows:
        if row["type"] == "futures":
            row["underlying_symbol"] = row["futures_variety_code"]
    root.instruments(rows + [dict(
        order_book_id="M2001", type="futures", symbol="豆粕2001", underlying_symbol="M",
        listed_date=pd.Timestamp("2019-01-15"), de_listed_date=pd.Timestamp("2020-01-15"), account_type="FUTURE",
        margin=0.07, exchange="大连商品交易所")])
    root.store("daily_futures", "M2001", [
        {"trade_date": "2019-12-31", "close": 2700.0, "volume": 1000.0},
        {"trade_date": "2020-01-02", "close": 2710.0, "volume": 1200.0},
        {"trade_date": "2020-01-03", "close": 2720.0, "volume": 800.0}])
    feed_fixtures.write_dividends("000001.XSHE", [("2019-06-26", 0.145, 0.0, 1.0), ("2020-05-28", 0.218, 0.1, 0.5)])
    home = tmp_path / "home"
    (home / ".ovquant").mkdir(parents=True)
    (home / ".ovquant" / "config.yml").write_text("data:\n  path: %s\n" % top, encoding="utf-8")
    return home


def test_research_over_quick_feed(run_python, data_root):
    out = json.loads(run_python(CHILD, home=data_root).stdout)
    assert out["one_source"]
    assert out["index"] == ["2019-12-31 00:00:00", "2020-01-02 00:00:00", "2020-01-03 00:00:00"]
    assert out["close"] == [2700.0, 2710.0, 2720.0]
    assert out["volume"] == [500.0, 1200.0, 800.0]  # halved before 2020-01-02
    assert out["dates"] == ["2019-12-31", "2020-01-02", "2020-01-03"]
    assert out["contracts"] == ["M2001"]
    assert out["dividends"] == [["2019-06-26 00:00:00", "000001.XSHE", 0.145, 0.0, 0.0],
                                ["2020-05-28 00:00:00", "000001.XSHE", 0.218, 0.1, 1.0]]
