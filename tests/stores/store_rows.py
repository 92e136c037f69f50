"""Data the store tests build rows from."""
import numpy as np

DAY = 86_400 * 10**9


def bar_rows(days, width):
    """Rows of a single-layout store: the day's key in column 0, then
    values that tell the row and the column apart (row + column / 100)."""
    days = np.asarray(days, dtype="float64")
    rows = np.empty((len(days), width))
    rows[:, 0] = days * DAY
    for j in range(1, width):
        rows[:, j] = np.arange(len(days)) + j / 100.0
    return rows
