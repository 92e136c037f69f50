"""Stand-in for the engine's time converters. Bar times travel as integers
YYYYMMDDHHMMSS."""
import datetime


def convert_int_to_datetime(dt_int):
    dt_int = int(dt_int)
    date, time = divmod(dt_int, 1000000)
    year, rest = divmod(date, 10000)
    month, day = divmod(rest, 100)
    hour, rest = divmod(time, 10000)
    minute, second = divmod(rest, 100)
    return datetime.datetime(year, month, day, hour, minute, second)


def convert_dt_to_int(dt):
    return (dt.year * 10000 + dt.month * 100 + dt.day) * 1000000 + \
        dt.hour * 10000 + dt.minute * 100 + dt.second
