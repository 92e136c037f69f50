"""The store library's open cache, switched off for a comparison."""
import bcolz


class CacheOff:
    """Every open learns its store afresh while inside."""

    def __enter__(self):
        self.limit = bcolz.cache_info()["limit"]
        bcolz.drop_cache(limit=0)

    def __exit__(self, *exc):
        bcolz.drop_cache(limit=self.limit)
