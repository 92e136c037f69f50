"""Stand-in for the package's general research query functions."""
import pandas as pd


def get_all_trade_days():
    """The trading-day index: midnights, ascending (here every weekday)."""
    return pd.bdate_range("2005-01-04", "2030-12-31")
