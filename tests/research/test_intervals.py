"""Week, month and year intervals up to a reference day."""
import datetime

import pytest


def days(triples):
    """(first day, last day, span) per interval, as dates."""
    out = []
    for start, end, span in triples:
        assert start.endswith(" 00:00:00") and end.endswith(" 23:59:59")
        out.append((start[:10], end[:10], span))
    return out


@pytest.mark.parametrize("function, dtstr, n, expected", [
    # the worked examples
    ("get_wek_interval", "20180103", 3, [("2017-12-18", "2017-12-24", 6), ("2017-12-25", "2017-12-31", 6),
                                         ("2018-01-01", "2018-01-03", 2)]),
    ("get_mon_interval", "20180315", 3, [("2018-01-01", "2018-01-31", 30), ("2018-02-01", "2018-02-28", 27),
                                         ("2018-03-01", "2018-03-15", 14)]),
    ("get_yea_interval", "20200229", 3, [("2018-01-01", "2018-12-31", 364), ("2019-01-01", "2019-12-31", 364),
                                         ("2020-01-01", "2020-02-29", 59)]),
    # a Monday: the current week is that day alone; a Sunday: a complete week
    ("get_wek_interval", "20180101", 2, [("2017-12-25", "2017-12-31", 6), ("2018-01-01", "2018-01-01", 0)]),
    ("get_wek_interval", "20180107", 2, [("2017-12-25", "2017-12-31", 6), ("2018-01-01", "2018-01-07", 6)]),
    # the 1st of a month, January 1 (the month before lies in the year before)
    ("get_mon_interval", "20180401", 2, [("2018-03-01", "2018-03-31", 30), ("2018-04-01", "2018-04-01", 0)]),
    ("get_mon_interval", "20180101", 2, [("2017-12-01", "2017-12-31", 30), ("2018-01-01", "2018-01-01", 0)]),
    ("get_yea_interval", "20180101", 2, [("2017-01-01", "2017-12-31", 364), ("2018-01-01", "2018-01-01", 0)]),
    # February of leap years and of others; complete leap and common years
    ("get_mon_interval", "20200310", 2, [("2020-02-01", "2020-02-29", 28), ("2020-03-01", "2020-03-10", 9)]),
    ("get_mon_interval", "20000310", 2, [("2000-02-01", "2000-02-29", 28), ("2000-03-01", "2000-03-10", 9)]),
    ("get_mon_interval", "20190310", 2, [("2019-02-01", "2019-02-28", 27), ("2019-03-01", "2019-03-10", 9)]),
    ("get_yea_interval", "20210105", 2, [("2020-01-01", "2020-12-31", 365), ("2021-01-01", "2021-01-05", 4)]),
    # the Gregorian rule: 1900 and 2100 have no 29 February
    ("get_mon_interval", "19000310", 2, [("1900-02-01", "1900-02-28", 27), ("1900-03-01", "1900-03-10", 9)]),
    ("get_mon_interval", "21000310", 2, [("2100-02-01", "2100-02-28", 27), ("2100-03-01", "2100-03-10", 9)]),
    ("get_yea_interval", "19010101", 2, [("1900-01-01", "1900-12-31", 364), ("1901-01-01", "1901-01-01", 0)]),
])
def test_intervals(api, function, dtstr, n, expected):
    assert days(getattr(api, function)(dtstr, n)) == expected


@pytest.mark.parametrize("function, current", [
    ("get_wek_interval", ("2018-01-01", "2018-01-03", 2)),
    ("get_mon_interval", ("2018-01-01", "2018-01-03", 2)),
    ("get_yea_interval", ("2018-01-01", "2018-01-03", 2)),
])
@pytest.mark.parametrize("n", [1, 0, -4])
def test_a_count_of_one_or_less_gives_the_current_period(api, function, current, n):
    assert days(getattr(api, function)("20180103", n)) == [current]


def test_month_list_across_years(api):
    months = days(api.get_mon_interval("20180315", 14))
    assert len(months) == 14
    assert months[0] == ("2017-02-01", "2017-02-28", 27)
    assert months[-1] == ("2018-03-01", "2018-03-15", 14)


@pytest.mark.parametrize("function", ["get_wek_interval", "get_mon_interval", "get_yea_interval"])
@pytest.mark.parametrize("dtstr", ["20180101", "20180228", "20200229", "20201231", "20230515"])
def test_periods_touch_and_match_the_calendar(api, function, dtstr):
    triples = getattr(api, function)(dtstr, 30)
    parse = lambda text: datetime.datetime.strptime(text, "%Y-%m-%d %H:%M:%S")
    reference = datetime.datetime.strptime(dtstr, "%Y%m%d")
    assert parse(triples[-1][1]).date() == reference.date()
    for (start, end, span), (next_start, _, _) in zip(triples, triples[1:]):
        assert parse(next_start) - parse(end) == datetime.timedelta(seconds=1)
    for start, end, span in triples:
        assert (parse(end) - parse(start)).days == span
    for start, end, span in triples[:-1]:
        first, last = parse(start), parse(end)
        if function == "get_wek_interval":
            assert (first.isoweekday(), last.isoweekday(), span) == (1, 7, 6)
        elif function == "get_mon_interval":
            assert first.day == 1 and (last + datetime.timedelta(days=1)).day == 1
        else:
            assert (first.month, first.day, last.month, last.day) == (1, 1, 12, 31)


def test_time_of_day_after_the_date_is_ignored(api):
    assert api.get_wek_interval("20180101 15:00", 4) == api.get_wek_interval("20180101", 4)


@pytest.mark.parametrize("dtstr, n, error, text", [
    ("2018-01-03", 2, ValueError, "does not match format"),
    ("20180231", 2, ValueError, "day is out of range"),
    (20180103, 2, TypeError, "has no len()"),
    ("20180103", 2.0, TypeError, "cannot be interpreted as an integer"),
    ("20180103", "3", TypeError, "unsupported operand"),
    ("00010103", 3, OverflowError, "date value out of range"),
])
def test_refused_arguments(api, dtstr, n, error, text):
    with pytest.raises(error, match=text):
        api.get_wek_interval(dtstr, n)


@pytest.mark.parametrize("function", ["get_mon_interval", "get_yea_interval"])
def test_periods_before_year_one_are_refused(api, function):
    with pytest.raises(ValueError, match="out of range"):
        getattr(api, function)("00010215", 3)
