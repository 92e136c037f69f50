"""Stand-in for the engine's utility functions."""
import itertools
import math


def id_gen(start=None):
    return itertools.count(1 if start is None else start)


def is_valid_price(price):
    try:
        return price is not None and not math.isnan(price) and price > 0
    except TypeError:
        return False
