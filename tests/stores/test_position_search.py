"""The position-search stand-in over every index form the readers hand it."""
import numpy as np
import pytest

import bcolz

KEYS = [10.0, 12.0, 12.0, 15.0, 20.0, 21.0, 30.0]  # ascending, one key twice


def index_forms(tmp_path):
    rows = np.column_stack([KEYS, np.arange(len(KEYS)) * 2.0])
    table = np.array([(k, "r%d" % i) for i, k in enumerate(KEYS)], dtype=[("date", "f8"), ("v", "<U4")])
    return {
        "store": bcolz.carray(rows, chunklen=2, rootdir=str(tmp_path / "s2")),  # several chunks
        "column": bcolz.carray(np.array(KEYS), chunklen=3, rootdir=str(tmp_path / "s1")),
        "table column": bcolz.ctable(table, rootdir=str(tmp_path / "t")).cols["date"],
        "array": rows,
        "list": KEYS,
    }


# key -> (get_divider_fdx, ensure with (1, 0), ensure with (-1, -1), ensure with (0, 0))
CASES = [
    (5, -1, 0, -2, -1),
    (10, 0, 0, -1, 0),
    (11, 0, 1, -1, 0),
    (12, 2, 1, 0, 1),
    (13, 2, 3, 1, 2),
    (30, 6, 6, 5, 6),
    (31, 6, 7, 5, 6),
]


def test_searches(tmp_path):
    from quillon.mod.orvet.data import _calendar_adapter, _calendar_bisect

    assert _calendar_adapter.ensure_divider_fdx is _calendar_bisect.ensure_divider_fdx
    for form, index in index_forms(tmp_path).items():
        for key, last, start, prev, here in CASES:
            got = (_calendar_bisect.get_divider_fdx(index, key),
                   _calendar_bisect.ensure_divider_fdx(index, key, 1, 0),
                   _calendar_bisect.ensure_divider_fdx(index, key, -1, -1),
                   _calendar_bisect.ensure_divider_fdx(index, key, 0, 0))
            assert got == (last, start, prev, here), (form, key)
            assert all(type(p) is int for p in got), form


def test_empty_index(tmp_path):
    from quillon.mod.orvet.data._calendar_bisect import ensure_divider_fdx, get_divider_fdx

    empty = bcolz.carray(np.empty((0, 3)), rootdir=str(tmp_path / "e"))
    assert get_divider_fdx(empty, 1.0) == -1 and ensure_divider_fdx(empty, 1.0, 1, 0) == 0
