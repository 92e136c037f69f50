"""Stand-in for the engine's compatibility helpers."""
from functools import lru_cache  # noqa: F401
