import datetime as _dt

import pytest

from quillon.mod.stock.utils.custom_bar import DateTime


def test_bar_name_is_carried_but_not_compared():
    plain = DateTime(2020, 1, 2, 9, 30)
    named = DateTime(2020, 1, 2, 9, 30, bar_name="b1")
    assert plain.bar_name is None and named.bar_name == "b1"
    assert named == _dt.datetime(2020, 1, 2, 9, 30) == DateTime(2020, 1, 2, 9, 30, bar_name="x")
    assert hash(named) == hash(_dt.datetime(2020, 1, 2, 9, 30))
    assert isinstance(named, _dt.datetime) and str(named) == "2020-01-02 09:30:00"


def test_replace_keeps_class_name_and_zone():
    tz = _dt.timezone(_dt.timedelta(hours=8))
    v = DateTime(2020, 1, 2, 9, 30, tzinfo=tz, bar_name="b")
    r = v.replace(hour=0)
    assert (r.hour, r.minute, r.bar_name, r.tzinfo) == (0, 30, "b", tz)
    same = v.replace()
    assert same == v and type(same) is DateTime and same.bar_name == "b"
    assert v.replace(tzinfo=None).tzinfo is None
    assert DateTime.replace.__doc__ == "Return a new datetime with new values for the specified fields."
    with pytest.raises(TypeError):
        v.replace(tzinfo="x")


def test_make_dt():
    dt = _dt.datetime(2020, 1, 2, 9, 31, 45, 500000, tzinfo=_dt.timezone.utc)
    r = DateTime.make_dt(dt, "15:00:00")
    assert r == _dt.datetime(2020, 1, 2, 15, 0, 0) and r.tzinfo is None and r.microsecond == 0
    assert DateTime.make_dt(dt, None).replace(tzinfo=None) == _dt.datetime(2020, 1, 2, 9, 31, 45)
    assert DateTime.make_dt(dt, "").second == 45
    assert DateTime.make_dt(_dt.date(2020, 1, 2), " 09:05:00 ").hour == 9

    class Sub(DateTime):
        pass

    s = Sub.make_dt(DateTime(2020, 1, 2, bar_name="old"), "10:00:00", bar_name="new")
    assert type(s) is Sub and s.bar_name == "new"


@pytest.mark.parametrize("delta, exc", [("15:00", ValueError), ("15:00:00:00", ValueError),
                                        ("aa:00:00", ValueError), ("24:00:00", ValueError),
                                        (1500, AttributeError)])
def test_make_dt_errors(delta, exc):
    with pytest.raises(exc):
        DateTime.make_dt(_dt.datetime(2020, 1, 2), delta)


def test_make_dt_without_delta_needs_a_clock():
    with pytest.raises(AttributeError):
        DateTime.make_dt(_dt.date(2020, 1, 2))
