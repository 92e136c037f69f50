"""Relabelling minute bars onto the boundary that closes them, and the
minute-step path that folds the forming part into one bar."""
import numpy as np
import pandas as pd
import pytest

import pandas_forms
from quillon.mod.orvet.research import inquiry_api as general
from quillon.mod.orvet.utils.compat import Panel
from research_fakes import RecordingPrice, minute_bars

DAY = "2020-01-03 "


def bars_at(*clock_times):
    index = pd.DatetimeIndex([DAY + t for t in clock_times])
    return pd.DataFrame({"close": np.arange(1.0, len(index) + 1)}, index=index)


def labels(frame):
    return [t.strftime("%H:%M:%S") for t in frame.index]


@pytest.mark.parametrize("times, end, expected", [
    (["09:34", "09:39", "09:44"], "20200103 09:46:00", ["09:35:00", "09:40:00", "09:44:00"]),
    (["11:29", "13:04", "13:10"], "20200103 13:10:00", ["11:30:00", "13:05:00", "13:10:00"]),
    (["10:04:30", "10:10"], "20200103 10:10:00", ["10:05:30", "10:10:00"]),  # seconds kept
    (["14:59:30", "15:10"], "20200103 15:10:00", ["15:00:00", "15:10:00"]),
    (["14:58", "14:59"], "20200103 15:00:00", ["14:58:00", "15:00:00"]),  # the close at the end
    (["14:58", "14:59"], "20200103 14:59:00", ["14:58:00", "14:59:00"]),
    (["14:58", "14:59"], "20200103 14:30:00", ["14:58:00", "14:59:00"]),
    (["14:58", "14:59"], "20200103 13:59:00", ["14:58:00", "14:59:00"]),
    (["10:03", "10:04"], "20200103 15:00:00", ["10:03:00", "10:04:00"]),  # a last row stays
])
def test_relabelling(api, times, end, expected):
    frame = bars_at(*times)
    out = api.operate_index(frame, end)
    assert labels(out) == expected
    assert list(out["close"]) == list(frame["close"])  # each row keeps its values


def test_relabelled_onto_an_existing_bar_takes_that_bar(api):
    out = api.operate_index(bars_at("09:34", "09:35", "09:36"), "20200103 09:40:00")
    assert labels(out) == ["09:35:00", "09:35:00", "09:36:00"] and list(out["close"]) == [2.0, 2.0, 3.0]


def test_one_minute_rule_at_the_close(api):
    frame = bars_at("14:55", "14:56", "14:57", "14:58", "14:59")
    out = api.operate_index(frame, "20200103 15:00:00", oneminute=True)
    assert labels(out) == ["14:56:00", "14:57:00", "14:58:00", "14:59:00", "15:00:00"]
    assert list(out["close"]) == [2.0, 3.0, 4.0, 5.0, 5.0]
    unchanged = api.operate_index(frame, "20200103 14:59:00", oneminute=True)
    pd.testing.assert_frame_equal(unchanged, frame)


def test_an_empty_frame_comes_back_itself(api):
    empty = bars_at()
    assert api.operate_index(empty, "not read") is empty
    assert api.operate_index(empty, "not read", True) is empty


def test_the_end_is_read_only_at_a_last_row_at_14_59(api):
    api.operate_index(bars_at("10:04", "10:05"), "not a time")
    with pytest.raises(ValueError):
        api.operate_index(bars_at("14:58", "14:59"), "not a time")


@pytest.mark.parametrize("end", ["20200103 15:00:00", "20200103 14:59:00", "20200102"])
@pytest.mark.parametrize("oneminute", [False, True])
def test_agrees_with_the_plain_pandas_form(api, end, oneminute):
    rng = np.random.default_rng(3)
    index = pd.date_range(DAY + "09:31", DAY + "14:59", freq="1min")
    keep = np.sort(rng.choice(len(index), 200, replace=False))
    frame = pd.DataFrame({"open": rng.random(200), "volume": rng.integers(0, 100, 200)}, index=index[keep])
    frame.index = frame.index + pd.to_timedelta(rng.integers(0, 3, 200) * 10, unit="s")
    for rows in (frame, frame.iloc[:-1], frame.iloc[-1:]):
        pd.testing.assert_frame_equal(api.operate_index(rows, end, oneminute),
                                      pandas_forms.operate_index(rows, end, oneminute))


class FormingPrice(RecordingPrice):
    """The stand-in bar query, with a forming part (a start and a step of
    several minutes) folded into one bar labelled by its last minute."""

    def __call__(self, *args, **kwargs):
        securities, start, end, frequency = args[:4]
        if start is None or frequency == "1m":
            return super().__call__(*args, **kwargs)
        self.calls.append((args, kwargs))

        def forming(symbol):
            ones = general.get_price(symbol, start, end, "1m", args[4])
            if ones.empty:
                return ones
            return pd.DataFrame({"close": [ones["close"].iloc[-1]], "volume": [ones["volume"].sum()]},
                                index=ones.index[-1:])

        if isinstance(securities, str):
            return forming(securities)
        return {s: forming(s) for s in securities}


@pytest.fixture
def price_recorder():
    return FormingPrice()


@pytest.fixture
def one_minute(api):
    general.set_bars("IF", "m", minute_bars(DAY + "09:31", DAY + "10:03", volume=np.ones(33)))
    general.set_bars("IH", "m", minute_bars(DAY + "09:31", DAY + "10:03", volume=np.ones(33)))


def run(api, securities, end="20200103 10:03:00", bar_count=3, is_panel=False):
    return api.minute_step_process(securities, "5m", ["close", "volume"], False, "pre", end, 5, bar_count, "m",
                                   is_panel)


def test_the_forming_part_as_one_bar(api, prices, one_minute):
    result = run(api, "IF")
    steps = [(args[1], args[2], args[3], kwargs["bar_count"]) for args, kwargs in prices.calls]
    assert steps == [
        (None, "20200103 10:03:00", "1m", 5),
        (None, "20200103 10:03:00", "1m", 5),
        # minutes 09:59 to 10:03: the boundary 10:00 is the fourth, a 4m forming bar
        (pd.Timestamp(DAY + "09:59").to_pydatetime(), pd.Timestamp(DAY + "10:03"), "4m", 0),
        # the complete bars end a minute before the boundary
        (None, pd.Timestamp(DAY + "09:59").to_pydatetime(), "5m", 2),
    ]
    # the two complete bars up to 09:59, then the forming bar under its last minute
    assert labels(result) == ["09:50:00", "09:55:00", "10:03:00"]
    assert result["volume"].tolist() == [5.0, 5.0, 5.0]


def test_forming_parts_of_a_list(api, prices, one_minute):
    result = run(api, ["IF", "IH"])
    assert list(result) == ["IF", "IH"]
    assert labels(result["IH"]) == ["09:50:00", "09:55:00", "10:03:00"]
    panel = run(api, ["IF", "IH"], is_panel=True)
    assert isinstance(panel, Panel) and panel.items == ["close", "volume"]


def test_the_newest_minute_on_a_boundary_does_not_count(api, prices, one_minute):
    # minutes 09:56 to 10:00: 10:00 is newest, no other boundary
    result = run(api, "IF", end="20200103 10:00:00")
    assert [args[3] for args, _ in prices.calls] == ["1m", "5m"]
    assert prices.calls[-1][0][2] == "20200103 10:00:00"
    assert labels(result) == ["09:55:00", "10:00:00"]
    listed = run(api, ["IF"], end="20200103 10:00:00")
    assert labels(listed["IF"]) == ["09:55:00", "10:00:00"]
    # no forming part, yet the panel asked for is what comes back
    panel = run(api, ["IF", "IH"], end="20200103 10:00:00", is_panel=True)
    assert isinstance(panel, Panel) and panel.items == ["close", "volume"]


def test_neither_a_list_nor_a_text(api, prices, one_minute, monkeypatch):
    monkeypatch.setattr(api, "get_trade_minutes", lambda *args, **kwargs: general.get_price(
        "IF", None, kwargs["end_date"], "1m", ["open"], bar_count=kwargs["count"]).index)
    assert run(api, ("IF",)) is None
    assert [args[3] for args, _ in prices.calls][-1] == "5m"  # both fetches made
