"""Stand-in: the position search as the data source imports it."""
from quillon.mod.orvet.data._calendar_bisect import ensure_divider_fdx, get_divider_fdx

__all__ = ["get_divider_fdx", "ensure_divider_fdx"]
