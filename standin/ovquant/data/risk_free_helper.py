"""Stand-in for the engine's risk-free rate helper: the yield-curve tenor that
fits a span of dates."""
import pandas as pd

# Upper bound of the span in days, and the tenor column that serves it.
_TENORS = ((30, "1M"), (91, "3M"), (182, "6M"), (273, "9M"), (365, "1Y"), (730, "2Y"),
           (1095, "3Y"), (1825, "5Y"), (2555, "7Y"), (3650, "10Y"))


def get_tenor_for(start_date, end_date):
    days = (pd.Timestamp(end_date) - pd.Timestamp(start_date)).days
    for limit, tenor in _TENORS:
        if days <= limit:
            return tenor
    return "30Y"
