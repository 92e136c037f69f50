"""Stores the tests read: `fixtures/` holds stores made by the original
library, kept as they are; `early_stores/` holds stores written by this
library's first release (64 KiB Blosc blocks)."""
import json
import os

import numpy as np

_HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURES = os.path.join(_HERE, "fixtures")
EARLY_STORES = os.path.join(_HERE, "early_stores")


def bars(rows, seed, cols=4):
    """Random float rows whose first column ascends (a key column)."""
    data = np.random.default_rng(seed).normal(size=(rows, cols))
    data[:, 0] = np.arange(rows) * 60.0 + seed
    return data


def manifest():
    with open(os.path.join(FIXTURES, "MANIFEST.json")) as f:
        return json.load(f)


def small_blocks_2d():
    """What early_stores/small_blocks_2d holds: int64 rows of 4, chunks of
    4,096 rows in two 64 KiB blocks; column 0 ascends, each key three times,
    with a run across the first chunk edge."""
    i = np.arange(3 * 4096 + 1000)
    data = np.empty((len(i), 4), dtype="int64")
    data[:, 0] = i // 3 * 5 + 1000
    data[4090:4100, 0] = data[4090, 0]
    data[:, 0] = np.maximum.accumulate(data[:, 0])
    data[:, 1] = i
    data[:, 2] = i * 7 % 101
    data[:, 3] = -i
    return data
