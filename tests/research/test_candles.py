"""The candle-stick query and the latest minute stamps."""
import pandas as pd
import pytest

from quillon.mod.orvet.research import inquiry_api as general
from quillon.mod.orvet.utils.compat import Panel
from research_fakes import minute_bars

DAY = "2020-01-03"
END = "20200103 10:17:00"


@pytest.fixture
def minutes(api, clock):
    """One-minute bars of IF from 09:31 to 11:20, IH from 09:31 to 10:00;
    the clock stands after the close."""
    clock(DAY + " 15:30:00")
    general.set_bars("IF", "m", minute_bars(DAY + " 09:31", DAY + " 11:20"))
    general.set_bars("IH", "m", minute_bars(DAY + " 09:31", DAY + " 10:00"))


def stamps(frame):
    return [t.strftime("%H:%M") for t in frame.index]


@pytest.mark.parametrize("securities, fre_step, bar_count", [
    (None, "1d", 1), ("IF", "1d", -1),
    ("IF", "2m", 2), ("IF", "10m", 2), ("IF", "120m", 2),  # minute counts not served
    ("IF", "1w", 2), ("IF", "W", 2), ("IF", "1y", 2),  # units not served
])
def test_requests_answered_with_none_and_no_query(api, prices, minutes, securities, fre_step, bar_count):
    assert api.get_candle_stick_future(securities, END, fre_step, bar_count=bar_count) is None
    assert prices.calls == []


@pytest.mark.parametrize("fre_step", ["Week", "min", ""])
def test_steps_without_a_count(api, prices, fre_step):
    with pytest.raises(ValueError, match="invalid literal for int"):
        api.get_candle_stick_future("IF", END, fre_step)


@pytest.mark.parametrize("fre_step, sent", [("d", "1d"), (" d ", "1d"), ("1d", "1d"), ("5d", "5d")])
def test_day_steps_pass_straight_through(api, prices, fre_step, sent):
    api.get_candle_stick_future(["IF"], "20200103", fre_step, ["close"], True, None, 0, True)
    assert prices.calls == [((["IF"], None, "20200103", sent, ["close"], True, None),
                             {"bar_count": 0, "is_panel": True})]


@pytest.mark.parametrize("fre_step, bar_count, calls, labels", [
    # every minute closes a one-minute bar
    ("m", 3, [(END, "1m", 1), (END, "1m", 3)], ["10:15", "10:16", "10:17"]),
    # 10:17 is no boundary: two 15-minute bars to 10:15, then the 10:17 minute
    ("15m", 3, [(END, "1m", 15), (END, "1m", 1), ("20200103 10:15:00", "15m", 2)], ["10:00", "10:15", "10:17"]),
    # a forming bar and one bar asked: the newest minute alone
    ("15m", 1, [(END, "1m", 15), (END, "1m", 1)], ["10:17"]),
    ("5m", 2, [(END, "1m", 5), (END, "1m", 1), ("20200103 10:15:00", "5m", 1)], ["10:15", "10:17"]),
])
def test_minute_steps(api, prices, minutes, fre_step, bar_count, calls, labels):
    result = api.get_candle_stick_future("IF", END, fre_step, ["open", "close"], bar_count=bar_count)
    assert prices.steps() == calls
    assert stamps(result) == labels
    # the forming row is the newest one-minute bar with its own values
    assert result["close"].iloc[-1] == general.get_price("IF", None, END, "1m", ["close"], bar_count=1)["close"][-1]


@pytest.mark.parametrize("end, fre_step, calls", [
    ("20200103 10:15:00", "15m", [("20200103 10:15:00", "1m", 15), ("20200103 10:15:00", "15m", 3)]),
    # minutes 10:00 to 10:59: the boundary at position 59 counts as the newest
    ("20200103 10:59:00", "60m", [("20200103 10:59:00", "1m", 60), ("20200103 10:59:00", "60m", 3)]),
    # minutes 10:21 to 11:20: 11:00 at position 20, the forming bar is shown
    ("20200103 11:20:00", "60m", [("20200103 11:20:00", "1m", 60), ("20200103 11:20:00", "1m", 1),
                                  ("20200103 11:00:00", "60m", 2)]),
])
def test_boundary_search(api, prices, minutes, end, fre_step, calls):
    api.get_candle_stick_future("IF", end, fre_step, ["close"], bar_count=3)
    assert prices.steps() == calls


def test_no_boundary_among_the_minutes(api, prices, clock):
    clock(DAY + " 15:30:00")
    bars = minute_bars(DAY + " 09:31", DAY + " 10:09")
    general.set_bars("IF", "m", bars.drop(pd.Timestamp(DAY + " 10:05")))
    api.get_candle_stick_future("IF", "20200103 10:09:00", "5m", ["close"], bar_count=2)
    # the oldest fetched minute (10:04) serves as the boundary
    assert prices.steps()[-1] == ("20200103 10:04:00", "5m", 1)


@pytest.mark.parametrize("now, end, sent", [
    ("2020-01-03 10:17:42", "20200104", "20200103 10:17:00"),  # a future end: the current minute
    ("2020-01-03 10:17:42", "20200103 10:16:00", "20200103 10:16:00"),
    ("2020-01-03 10:17:42", "20180101", "20180101"),
])
def test_an_end_in_the_future_becomes_the_current_minute(api, prices, minutes, clock, now, end, sent):
    clock(now)
    api.get_candle_stick_future("IF", end, "1m", ["close"], bar_count=2)
    assert {args[2] for args, _ in prices.calls} == {sent}


def test_an_end_pandas_cannot_read(api, prices, minutes):
    with pytest.raises(ValueError):
        api.get_candle_stick_future("IF", "not a time", "5m", bar_count=2)
    assert prices.calls == []


def test_no_minute_bar_up_to_the_end(api, prices, minutes):
    assert api.get_candle_stick_future("IF", "20200102 10:00:00", "5m", ["close"], bar_count=2) is None


def test_forming_bars_of_a_list(api, minutes):
    result = api.get_candle_stick_future(["IF", "IH"], END, "15m", ["close"], bar_count=3)
    assert stamps(result["IF"]) == ["10:00", "10:15", "10:17"]
    # IH's newest minute up to the end is its last one, 10:00
    assert stamps(result["IH"]) == ["09:45", "10:00", "10:00"]
    panel = api.get_candle_stick_future(["IF"], END, "15m", ["close"], bar_count=3, is_panel=True)
    assert isinstance(panel, Panel) and panel.items == ["close"] and stamps(panel["close"]) == stamps(result["IF"])
    single = api.get_candle_stick_future("IF", END, "15m", ["close"], bar_count=3, is_panel=True)
    assert stamps(single) == ["10:00", "10:15", "10:17"]


@pytest.fixture
def answers(api, monkeypatch):
    """A bar query that answers the newest minute and the complete bars with
    mappings of the test's choice."""
    by_step = {}

    def get_price(securities, start, end, frequency, fields, skip_paused, fq, bar_count=0, is_panel=False):
        return by_step[frequency if bar_count != 1 else "newest"]

    monkeypatch.setattr(api, "get_price", get_price)
    monkeypatch.setattr(api, "get_trade_minutes",
                        lambda *args, **kwargs: list(pd.date_range(DAY + " 10:03", DAY + " 10:17", freq="1min")))
    return by_step


def frame(*labels):
    return pd.DataFrame({"close": range(len(labels))}, index=pd.DatetimeIndex([DAY + " " + t for t in labels]))


def test_merging_mappings(api, answers):
    answers["newest"] = {"IF": frame("10:17"), "IC": frame("10:16")}
    answers["15m"] = {"IF": frame("10:00", "10:15"), "IH": frame("10:15")}
    result = api.get_candle_stick_future(["IF", "IH", "IC", "IM"], END, "15m", bar_count=3)
    assert {k: stamps(v) for k, v in result.items()} == {
        "IF": ["10:00", "10:15", "10:17"], "IH": ["10:15"], "IC": ["10:16"]}
    # neither a list nor a text: the complete bars alone
    complete = api.get_candle_stick_future(("IF", "IH"), END, "15m", bar_count=3)
    assert complete is answers["15m"]


def test_calendar_steps_go_to_the_day_step_aggregation(api, monkeypatch):
    calls = []
    monkeypatch.setattr(api, "day_step_process", lambda *args: calls.append(args) or "folded")
    assert api.get_candle_stick_future(["IF"], "20180103", "week", ["close"], True, None, 3, True) == "folded"
    (frequency, periods, *rest), = calls
    assert frequency == "d" and rest == [["IF"], ["close"], True, None, 3, True]
    assert periods == api.get_wek_interval("20180103", 3)[::-1]
    assert periods[0] == ("2018-01-01 00:00:00", "2018-01-03 23:59:59", 2)


def test_trade_minutes(api, prices, minutes):
    labels = api.get_trade_minutes(["IF", "IH"], None, "20200103 10:00:00", 3)
    assert labels == list(pd.date_range(DAY + " 09:58", DAY + " 10:00", freq="1min"))
    assert all(isinstance(t, pd.Timestamp) for t in labels)
    between = api.get_trade_minutes("IH", DAY + " 09:55", DAY + " 11:00", 3)
    assert len(between) == 6
    assert prices.calls == [
        (("IF", None, "20200103 10:00:00", "1m", ["open"]), {"skip_paused": False, "fq": "pre", "bar_count": 3}),
        (("IH", DAY + " 09:55", DAY + " 11:00", "1m", ["open"]), {"skip_paused": False, "fq": "pre"})]
    assert api.get_trade_minutes("IF", None, "20200102", 5) is None
