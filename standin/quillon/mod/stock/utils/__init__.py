"""Stand-in for the package's utilities."""
import functools
import math


def update_invalid_nan(func):
    """Wraps a figure's getter: a NaN or infinite float reads as 0.0."""

    @functools.wraps(func)
    def getter(self):
        value = func(self)
        if isinstance(value, float) and not math.isfinite(value):
            return 0.0
        return value

    return getter
