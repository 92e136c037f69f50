"""Stand-in for the package's SQL-backed table store: tables in one SQLite
file, opened read-only for the life of a `with` block.

    with ExtraHDFStore() as store:
        frame = store.read("select symbol, factor from last_stock_factor ...")

The file is `DATABASE` of this module (a host or a test sets it); a missing
file raises on entering, as an unreachable store would.
"""
import os
import pathlib
import sqlite3

import pandas as pd

DATABASE = os.path.join(os.path.expanduser("~"), ".ovquant", "extra_store.sqlite3")


class ExtraHDFStore(object):
    def __init__(self):
        self._connection = None

    def __enter__(self):
        uri = pathlib.Path(os.path.abspath(DATABASE)).as_uri() + "?mode=ro"
        self._connection = sqlite3.connect(uri, uri=True)
        return self

    def __exit__(self, *exc):
        self._connection.close()
        self._connection = None
        return False

    def read(self, query):
        """One data frame of the query's rows and selected columns."""
        if self._connection is None:
            raise RuntimeError("ExtraHDFStore.read outside its with block")
        return pd.read_sql_query(query, self._connection)
