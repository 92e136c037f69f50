import os

import numpy as np
import pytest

DAY = 86_400 * 10**9


@pytest.fixture
def mbz():
    from quillon.mod.orvet.utils import ovbcolz

    return ovbcolz


@pytest.fixture
def data_root(tmp_path, monkeypatch, mbz):
    """A data root of the test's own; wrappers made before it are forgotten."""
    root = tmp_path / "ovdata"
    root.mkdir()
    monkeypatch.setattr(mbz.OvBcolz, "CACHE_PATH", str(root))
    monkeypatch.setattr(mbz.OvBcolz, "_instance", {})
    return root


def bar_rows(days, width):
    """Rows of a single-layout store: the day's key in column 0, then
    values that tell the row and the column apart (row + column / 100)."""
    days = np.asarray(days, dtype="float64")
    rows = np.empty((len(days), width))
    rows[:, 0] = days * DAY
    for j in range(1, width):
        rows[:, j] = np.arange(len(days)) + j / 100.0
    return rows
