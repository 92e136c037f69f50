"""Stand-in for the engine's trading-calendar mixin."""
import pandas as pd


class TradingDatesMixin(object):
    """Trading-date questions over a calendar of midnight timestamps in
    ascending order."""

    def __init__(self, dates):
        self._dates = pd.DatetimeIndex(dates)

    @staticmethod
    def _day(dt):
        return pd.Timestamp(dt).normalize()

    def get_trading_dates(self, start_date, end_date):
        """The trading days from the day of `start_date` to that of `end_date`,
        both included."""
        left = self._dates.searchsorted(self._day(start_date), side="left")
        right = self._dates.searchsorted(self._day(end_date), side="right")
        return self._dates[left:right]

    def get_previous_trading_date(self, dt):
        """The trading day before the day of `dt`."""
        pos = self._dates.searchsorted(self._day(dt), side="left")
        if pos == 0:
            raise IndexError("no trading day before %s" % (dt,))
        return self._dates[pos - 1]

    def get_n_trading_dates_until(self, dt, count):
        """The `count` trading days that end at the day of `dt` (or the last
        trading day before it), oldest first; empty for a count below 1."""
        end = self._dates.searchsorted(self._day(dt), side="right")
        if count < 1:
            return []
        return list(self._dates[max(end - int(count), 0):end])
