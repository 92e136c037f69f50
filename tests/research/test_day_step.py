"""Day-step aggregation: daily bars folded into week, month and year bars."""
import numpy as np
import pandas as pd
import pytest

import pandas_forms
from quillon.mod.orvet.research import inquiry_api as general
from quillon.mod.orvet.utils.compat import Panel

# Trading days around the new year 2020 and a week-long holiday from the 20th.
DAYS = pd.DatetimeIndex(["2019-12-30", "2019-12-31", "2020-01-02", "2020-01-03",
                         "2020-01-06", "2020-01-07", "2020-01-08", "2020-01-09", "2020-01-10",
                         "2020-01-13", "2020-01-14", "2020-01-15", "2020-01-16",
                         "2020-01-27", "2020-01-28", "2020-01-29"])
FIELDS = ["open", "close", "pos_change", "high", "trade_date", "low", "volume"]
SHOWN = ["open", "close", "high", "low", "volume"]


def bars(days):
    i = np.array([DAYS.get_loc(d) for d in days], dtype="f8")
    return pd.DataFrame({"open": 10 + i, "high": 11 + i, "low": 9 + i, "close": 10.5 + i,
                         "volume": (100 * (i + 1)).astype("int64"), "turnover": 1e4 * (i + 1),
                         "settle": 10.4 + i, "open_interest": 1000 + i, "pos_change": i,
                         "trade_date": days.asi8}, index=days)


A_ROWS = pd.DataFrame({"open": [10.0, 14.0, 19.0, 23.0], "close": [13.5, 18.5, 22.5, 25.5],
                       "high": [14.0, 19.0, 23.0, 26.0], "low": [9.0, 13.0, 18.0, 22.0],
                       "volume": [1000, 3500, 4600, 4500]},
                      index=pd.DatetimeIndex(["2020-01-03", "2020-01-10", "2020-01-16", "2020-01-29"]))


@pytest.fixture
def weeks(api):
    """Security A trades every day; B is suspended in the week of the 13th."""
    general.set_trade_days(DAYS)
    general.set_bars("A", "d", bars(DAYS))
    general.set_bars("B", "d", bars(DAYS[(DAYS < "2020-01-13") | (DAYS > "2020-01-19")]))
    return api.get_wek_interval("20200129", 5)[::-1]


@pytest.fixture
def trade_days(api, monkeypatch):
    """The trading-day query, recorded."""
    calls = []

    def recorded(start, end):
        calls.append((start, end))
        return general.get_trade_days(start, end)

    monkeypatch.setattr(api, "get_trade_days", recorded)
    return calls


def test_weeks_of_two_securities(api, weeks, prices, trade_days):
    result = api.day_step_process("d", weeks, ["A", "B"], FIELDS, False, "pre", 5, False)
    assert list(result) == ["A", "B"]
    pd.testing.assert_frame_equal(result["A"], A_ROWS, check_exact=True)
    # B keeps its weeks with bars; the week it was suspended gives no row
    pd.testing.assert_frame_equal(result["B"], A_ROWS.iloc[[0, 1, 3]], check_exact=True)
    # one fetch for the whole span, one trading-day query per interval
    assert prices.calls == [((["A", "B"], "2019-12-30 00:00:00", "2020-01-29 23:59:59", "1d", FIELDS, False, "pre"),
                             {"bar_count": 0})]
    assert [start[:10] for start, _ in trade_days] == ["2020-01-27", "2020-01-20", "2020-01-13", "2020-01-06",
                                                       "2019-12-30"]


@pytest.mark.parametrize("bar_count, rows, queried", [
    (2, 2, 3),  # the week without trading days is queried but counts for nothing
    (3, 3, 4),
    (1, 2, 3),  # the first row is never counted: one bar asked, two come back
    (0, 2, 3),
    (9, 4, 5),
])
def test_the_walk_stops_once_a_security_has_enough_rows(api, weeks, trade_days, bar_count, rows, queried):
    result = api.day_step_process("d", weeks, ["A", "B"], SHOWN, False, "pre", bar_count, False)
    pd.testing.assert_frame_equal(result["A"], A_ROWS.iloc[-rows:], check_exact=True)
    assert len(trade_days) == queried


def test_one_security_as_text(api, weeks):
    result = api.day_step_process("d", weeks, "A", SHOWN, False, "pre", 0, True)
    pd.testing.assert_frame_equal(result, A_ROWS.iloc[-2:], check_exact=True)  # a frame, not a panel


def test_a_frame_without_rows_is_again_the_first(api, weeks):
    # B has no bar in the newest interval: the next one starts afresh and is
    # not counted, so a count of 1 gives B's next two weeks.
    newest_first = weeks[2:]
    result = api.day_step_process("d", newest_first, "B", SHOWN, False, "pre", 1, False)
    pd.testing.assert_frame_equal(result, A_ROWS.iloc[[0, 1]], check_exact=True)


def test_fields_the_table_does_not_know(api, weeks):
    # every row is empty without columns: each interval replaces the one before
    result = api.day_step_process("d", weeks, "A", ["pos_change", "trade_date"], False, "pre", 9, False)
    assert result.shape == (1, 0) and list(result.index) == [pd.Timestamp("2020-01-03")]
    mapped = api.day_step_process("d", weeks, ["A"], ["pos_change"], False, "pre", 9, False)
    assert mapped["A"].shape == (4, 0)


def test_without_a_field_list_the_known_columns_fold_in_frame_order(api, weeks):
    result = api.day_step_process("d", weeks, ["A"], None, False, "pre", 9, False)["A"]
    assert list(result.columns) == ["open", "high", "low", "close", "volume", "turnover", "settle",
                                    "open_interest"]
    pd.testing.assert_frame_equal(result[SHOWN], A_ROWS, check_exact=True)
    assert list(result["settle"]) == [13.4, 18.4, 22.4, 25.4]
    assert list(result["turnover"]) == [1e5, 3.5e5, 4.6e5, 4.5e5]


def test_no_interval_with_a_trading_day(api, weeks):
    holiday = [weeks[1]]  # the week of the 20th
    assert api.day_step_process("d", holiday, ["A", "B"], SHOWN, False, "pre", 1, False) == {}
    assert api.day_step_process("d", holiday, "A", SHOWN, False, "pre", 1, False).empty
    panel = api.day_step_process("d", holiday, ["A"], SHOWN, False, "pre", 1, True)
    assert isinstance(panel, Panel) and panel.items == []


def test_a_security_without_any_bar_keeps_its_entry(api, weeks):
    result = api.day_step_process("d", weeks, ["A", "C"], SHOWN, False, "pre", 9, False)
    assert list(result) == ["A", "C"] and result["C"].empty


def test_panel_of_a_list(api, weeks):
    panel = api.day_step_process("d", weeks, ["A", "B"], SHOWN, False, "pre", 9, True)
    assert isinstance(panel, Panel) and panel.items == SHOWN
    assert list(panel["close"]["B"].dropna()) == [13.5, 18.5, 25.5]


def test_a_known_field_missing_from_the_bars(api, weeks, monkeypatch):
    without_settle = {"A": bars(DAYS)[["close"]]}
    monkeypatch.setattr(api, "get_price", lambda *args, **kwargs: without_settle)
    with pytest.raises(KeyError, match="settle"):
        api.day_step_process("d", weeks, ["A"], ["close", "settle"], False, "pre", 9, False)
    # no interval with bars, nothing folded, no error
    assert api.day_step_process("d", [weeks[1]], ["A"], ["settle"], False, "pre", 9, False) == {}


def test_an_empty_interval_list(api):
    with pytest.raises(IndexError):
        api.day_step_process("d", [], "A", SHOWN, False, "pre", 1, False)


def test_generate_pd_data(api):
    frame = bars(DAYS[4:9])
    row = api.generate_pd_data(frame, ["volume", "high", "nothing", "open", "volume"])
    expected = pd.DataFrame({"volume": [3500], "high": [19.0], "open": [14.0]},
                            index=pd.DatetimeIndex(["2020-01-10"]))
    pd.testing.assert_frame_equal(row, expected, check_exact=True)
    empty = api.generate_pd_data(frame.iloc[:0], ["open"])
    assert empty.shape == (0, 0)


def test_missing_values(api):
    frame = pd.DataFrame({"open": [np.nan, 2.0, 3.0], "high": [np.nan, np.nan, np.nan],
                          "low": [np.nan, 1.0, 0.5], "volume": [np.nan, 5.0, 6.0], "close": [1.0, 2.0, np.nan],
                          "flag": [True, False, True], "name": ["a", "b", "c"]},
                         index=pd.date_range("2020-01-06", periods=3))
    row = api.generate_pd_data(frame, ["open", "high", "low", "volume", "close"])
    assert row.iloc[0].isna().tolist() == [True, True, False, False, True]
    assert (row["low"].iloc[0], row["volume"].iloc[0]) == (0.5, 11.0)
    # other kinds of columns take pandas' own reductions
    text = frame.rename(columns={"name": "close", "flag": "volume", "close": "x", "volume": "y"})
    pd.testing.assert_frame_equal(api.generate_pd_data(text, ["close", "volume"]),
                                  pandas_forms.generate_pd_data(text, ["close", "volume"]))


def random_bars(rng, days, missing):
    n = len(days)
    keep = rng.random(n) > 0.15
    close = rng.normal(100, 10, n)
    frame = pd.DataFrame({"open": rng.normal(100, 10, n), "high": close + rng.random(n),
                          "low": close - rng.random(n), "close": close,
                          "volume": rng.integers(0, 10**12, n), "turnover": rng.random(n) * 1e9,
                          "open_interest": rng.integers(0, 10**6, n).astype("f8"),
                          "pos_change": rng.normal(0, 1, n)}, index=days)
    for column in missing:
        frame.loc[rng.random(n) < 0.2, column] = np.nan
    frame.loc["2021-03-01":"2021-03-31", "high"] = np.nan  # a month without a high
    return frame[keep]


def ending_at_midnight(intervals):
    """Each interval ends at midnight of its last weekday, where a daily bar sits."""
    out = []
    for start, end, span in intervals:
        last = pd.offsets.BDay().rollback(pd.Timestamp(end[:10]))
        out.append((start, last.strftime("%Y-%m-%d %H:%M:%S"), span))
    return out


@pytest.mark.parametrize("interval, n, ends", [("get_wek_interval", 60, None), ("get_mon_interval", 20, None),
                                               ("get_yea_interval", 4, None),
                                               ("get_wek_interval", 60, ending_at_midnight)])
@pytest.mark.parametrize("securities", [["X", "Y", "Z"], "X"])
@pytest.mark.parametrize("bar_count", [0, 3, 1000])
@pytest.mark.parametrize("fields", [["close", "open", "volume", "high", "low", "turnover", "pos_change", "close"], None])
def test_agrees_with_the_plain_pandas_form(api, interval, n, ends, securities, bar_count, fields):
    rng = np.random.default_rng(7)
    days = pd.bdate_range("2019-01-01", "2022-06-30")
    general.set_trade_days(days[rng.random(len(days)) > 0.05])
    for i, symbol in enumerate("XYZ"):
        general.set_bars(symbol, "d", random_bars(rng, days, ["open", "high", "turnover"][:i + 1]))
    date_list = getattr(api, interval)("20220615", n)[::-1]
    if ends:
        date_list = ends(date_list)
    native = api.day_step_process("d", date_list, securities, fields, False, "pre", bar_count, False)
    plain = pandas_forms.day_step_process(date_list, securities, fields, bar_count, general.get_price,
                                          general.get_trade_days)
    if isinstance(securities, str):
        native, plain = {"X": native}, {"X": plain}
    assert list(native) == list(plain)
    for key in plain:
        pd.testing.assert_frame_equal(native[key], plain[key], check_exact=True)
