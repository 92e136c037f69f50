"""The column-store wrapper: schema, one wrapper per data set, store paths,
the locked create / append / attach / delete / list, and refused symbols."""
import os

import numpy as np
import pytest

import bcolz
from store_rows import bar_rows

# (name, index, number of fields, record type or None), in schema order.
SCHEMA = [
    ("daily", "trade_date", 17, None),
    ("minute", "trade_date", 10, None),
    ("daily_fund", "trade_date", 16, None),
    ("daily_futures", "trade_date", 31, None),
    ("minute_futures", "trade_date", 11, None),
    ("daily_repo", "trade_date", 10, None),
    ("minute_repo", "trade_date", 10, None),
    ("daily_option", "date", 16, None),
    ("minute_option", "trade_date", 12, None),
    ("daily_metal", "trade_date", 10, None),
    ("minute_metal", "trade_date", 7, None),
    ("daily_forex", "trade_date", 5, None),
    ("minute_forex", "trade_date", 5, None),
    ("fund_net_value", "date", 7, None),
    ("fund_ota_fee", "date", 11, None),
    ("fund_ota_quota", "date", 13, None),
    ("fund_ota_status", "date", 5, None),
    ("index_stocks", "date", 2, [("date", "float"), ("stock_symbols", "<U70000")]),
    ("symbol_industry", "date", 16, "industry"),
    ("concept_stocks", "date", 2, [("date", "float"), ("stock_symbols", "<U20000")]),
    ("industry_stocks", "date", 2, [("date", "float"), ("stock_symbols", "<U6000")]),
    ("index_weight", "date", 2, [("date", "float"), ("symbol_weight", "<U65000")]),
    ("mtss", "date", 10, None),
    ("money_flow", "date", 18, None),
    ("tick", "trade_date", 53, None),
]

SHARED_FIELD_LISTS = [
    ("daily", "STOCK_DAILY_FIELDS"), ("minute", "STOCK_MINUTE_FIELDS"), ("minute", "FUND_MINUTE_FIELDS"),
    ("daily_fund", "FUND_DAILY_FIELDS"), ("daily_futures", "FUTURES_DAILY_FIELDS"),
    ("minute_futures", "FUTURES_MINUTE_FIELDS"), ("daily_repo", "REPO_DAILY_FIELDS"),
    ("minute_repo", "REPO_MINUTE_FIELDS"), ("daily_option", "OPTION_DAILY_FIELDS"),
    ("minute_option", "OPTION_MINUTE_FIELDS"),
]


def test_schema_entries_in_order(mbz):
    config = mbz.OvBcolz.name_config
    assert list(config) == [name for name, _, _, _ in SCHEMA]
    for name, index, count, record in SCHEMA:
        entry = config[name]
        fields = entry["fields"]
        assert len(fields) == count and len(set(fields)) == count, name
        assert fields[0] == index, name
        assert ("index" in entry) == (index == "date"), name
        if record == "industry":
            record = [("date", "float")] + [(f, "<U21") for f in fields[1:]]
        assert entry.get("dtype") == record, name
        if record is not None:
            assert [col for col, _ in record] == fields, name


def test_field_lists(mbz):
    from quillon.mod.stock.utils import const

    config = mbz.OvBcolz.name_config
    for name, constant in SHARED_FIELD_LISTS:
        assert config[name]["fields"] == list(getattr(const, constant)), name
    assert config["minute_repo"]["fields"] == config["daily_repo"]["fields"]
    assert config["minute_forex"]["fields"] == config["daily_forex"]["fields"] == [
        "trade_date", "open", "high", "low", "close"]
    assert config["index_weight"]["fields"] == ["date", "symbol_weight"]
    assert config["mtss"]["fields"][-3:] == ["fin_sec_value", "fin_margin", "cost"]
    levels = lambda side, lo, hi: [f"{side}{n}_{k}" for n in range(lo, hi) for k in "pv"]
    assert config["tick"]["fields"] == (
        ["trade_date", "prev_close", "open", "high", "low", "current", "volume", "amount", "cjcs"]
        + levels("b", 1, 6) + levels("a", 1, 6) + levels("b", 6, 11) + levels("a", 6, 11)
        + ["total_bid", "average_bid", "total_ask", "average_ask"])


@pytest.mark.parametrize("name, index, count, record", SCHEMA)
def test_one_wrapper_per_name(data_root, mbz, name, index, count, record):
    bz = mbz.OvBcolz(name)
    assert mbz.OvBcolz(name=name) is bz and mbz.OvBcolz._instance[name] is bz
    assert (bz.name, bz.index, bz.index_col) == (name, index, 0)
    assert bz.path == os.path.join(str(data_root), name)
    assert bz.fields is mbz.OvBcolz.name_config[name]["fields"]
    assert bz.single is (record is None)
    if record is None:
        assert bz.dtype == np.dtype("float64")
    else:
        assert bz.dtype.names == tuple(bz.fields) and bz.dtype[0] == np.dtype("float64")
    with pytest.raises(AttributeError):
        bz.extra = 1  # exactly the seven slots


def test_unknown_name(data_root, mbz):
    daily = mbz.OvBcolz("daily")
    for _ in range(2):
        with pytest.raises(KeyError) as err:
            mbz.OvBcolz("weekly")
        assert err.value.args == ("name (weekly) is not support.",)
        assert err.value.__cause__ is None and err.value.__suppress_context__
    assert list(mbz.OvBcolz._instance) == ["daily"] and mbz.OvBcolz("daily") is daily


def test_path_fixed_when_made(data_root, mbz, tmp_path, monkeypatch):
    bz = mbz.OvBcolz("daily")
    monkeypatch.setattr(mbz.OvBcolz, "CACHE_PATH", str(tmp_path / "elsewhere"))
    assert mbz.OvBcolz("daily").path == os.path.join(str(data_root), "daily")
    assert mbz.OvBcolz("minute").path == os.path.join(str(tmp_path / "elsewhere"), "minute")
    assert bz.shm_path("600000.SH") == os.path.join(str(data_root), "daily", "600000.SH")
    assert mbz.lock(bz.shm_path("600000.SH")).lock_file == os.path.join(str(data_root), "daily",
                                                                       "600000.SH.lock")


def test_cache_path_is_the_data_root(run_python, tmp_path):
    home = tmp_path / "home"
    (home / ".ovquant").mkdir(parents=True)
    (home / ".ovquant" / "config.yml").write_text("data:\n  path: %s\n" % (tmp_path / "custom"))
    out = run_python("from quillon.mod.orvet.utils import ovbcolz as m\n"
                     "from quillon.mod.orvet import setting\n"
                     "print(m.OvBcolz.CACHE_PATH == setting.DATA_PATH, m.OvBcolz.CACHE_PATH)",
                     home=home).stdout.split()
    assert out == ["True", str(tmp_path / "custom" / "ovdata")]


# ---------------------------------------------------------------- store life cycle

def test_single_layout_life_cycle(data_root, mbz):
    bz = mbz.OvBcolz("daily_forex")
    rows = bar_rows(range(6), 5)
    made = bz.create("EURUSD", rows[:4])
    assert isinstance(made, bcolz.carray) and made.shape == (4, 5)
    with pytest.raises(FileExistsError):
        bz.create("EURUSD", rows[:4])
    grown = bz.append(symbol="EURUSD", data=rows[4:])
    assert len(grown) == 6
    store = bz.attach("EURUSD")
    assert store.mode == "r" and isinstance(store, bcolz.carray)
    np.testing.assert_array_equal(store[:], rows)
    with pytest.raises(OSError):
        store.append(rows[:1])
    assert bz.attach("EURUSD", mode="a").mode == "a"
    assert sorted(bz.list()) == ["EURUSD", "EURUSD.lock"]
    assert bz.delete("EURUSD") is None
    assert bz.list() == ["EURUSD.lock"]  # the lock file stays
    with pytest.raises(FileNotFoundError):
        bz.delete("EURUSD")
    assert bz.delete("EURUSD", force=True) is False
    with pytest.raises(FileNotFoundError):
        bz.attach("EURUSD")
    with pytest.raises(FileNotFoundError):
        bz.append("EURUSD", rows)


def test_table_layout_life_cycle(data_root, mbz):
    bz = mbz.OvBcolz("index_weight")
    records = np.array([(1.0, "600000.SH:0.5"), (2.0, "600000.SH:0.4,000001.SZ:0.6")], dtype=bz.dtype)
    made = bz.create("000300.SH", records)
    assert isinstance(made, bcolz.ctable) and list(made.names) == ["date", "symbol_weight"]
    bz.append("000300.SH", np.array([(3.0, "x")], dtype=bz.dtype))
    store = bz.attach("000300.SH")
    assert len(store) == 3 and list(store.cols["date"][:]) == [1.0, 2.0, 3.0]
    assert store[1]["symbol_weight"] == "600000.SH:0.4,000001.SZ:0.6"
    assert bz.delete("000300.SH", True) is None and bz.list() == ["000300.SH.lock"]


def test_append_rows_of_another_width(data_root, mbz):
    bz = mbz.OvBcolz("daily_forex")
    bz.create("X", bar_rows(range(2), 5))
    with pytest.raises(ValueError):
        bz.append("X", bar_rows(range(2), 4))
    assert len(bz.attach("X")) == 2


def test_list_without_folder(data_root, mbz):
    with pytest.raises(FileNotFoundError):
        mbz.OvBcolz("daily").list()


def test_module_attach_passes_mode_and_keywords(data_root, mbz, monkeypatch):
    calls = []

    def open_(rootdir, mode, **kwargs):
        calls.append((rootdir, mode, kwargs))
        return "store"

    locks = []
    real_lock = mbz.lock
    monkeypatch.setattr(mbz.bcolz, "open", open_)
    monkeypatch.setattr(mbz, "lock", lambda rootdir, share=False: locks.append(share) or real_lock(rootdir, share))
    f = str(data_root / "x")
    assert mbz.attach(f) == "store"
    assert mbz.attach(f, "w", extra=1) == "store"
    assert mbz.OvBcolz("daily").attach("s", "a") == "store"
    assert calls == [(f, "r", {}), (f, "w", {"extra": 1}), (str(data_root / "daily" / "s"), "a", {})]
    assert locks == [True, False, False]  # only reading shares the lock


# ---------------------------------------------------------------- refused symbols

BAD_SYMBOLS = ["", ".", "..", "../decoy", "decoy/..", "a/b", "/abs", "x\0y", "000002.XSHE.lock", ".lock",
               ".000002.XSHE.tmp-12-345-6"]


@pytest.mark.parametrize("symbol", BAD_SYMBOLS)
def test_refused_symbols_touch_nothing(data_root, mbz, symbol):
    decoy = data_root / "decoy"
    (decoy / "keep").mkdir(parents=True)
    bz = mbz.OvBcolz("daily")
    os.mkdir(bz.path)
    calls = [lambda: bz.shm_path(symbol), lambda: bz.attach(symbol), lambda: bz.attach(symbol, "w"),
             lambda: bz.create(symbol, bar_rows([1], 17)), lambda: bz.append(symbol, bar_rows([1], 17)),
             lambda: bz.delete(symbol), lambda: bz.delete(symbol, force=True)]
    for call in calls:
        with pytest.raises(ValueError, match="invalid symbol"):
            call()
    assert (decoy / "keep").is_dir() and os.path.isdir(bz.path)
    found = sorted(os.path.relpath(os.path.join(d, n), data_root)
                   for d, dirs, files in os.walk(data_root) for n in dirs + files)
    assert found == ["daily", "decoy", os.path.join("decoy", "keep")]  # no store, no lock file


def test_symbol_types(data_root, mbz):
    bz = mbz.OvBcolz("daily")
    with pytest.raises(TypeError):
        bz.shm_path(b"600000.SH")
    with pytest.raises(TypeError):
        bz.shm_path(600000)
    assert bz.shm_path("..600000") == os.path.join(bz.path, "..600000")  # dots inside a name are fine


def sync_rows(bz, start, plain, noisy=0):
    """Rows keyed start, start + 1, ...: `plain` that compress to little, then
    `noisy` random ones that do not."""
    n = plain + noisy
    rng = np.random.default_rng(start)
    keys = np.arange(start, start + n, dtype=float)
    if bz.single:
        rows = np.zeros((n, len(bz.fields)))
        rows[plain:] = rng.random((noisy, len(bz.fields)))
        rows[:, 0] = keys
        return rows
    rows = np.zeros(n, dtype=bz.dtype)
    rows["date"] = keys
    letters = np.array(list("abcdefghijklmnopqrstuvwxyz0123456789"))
    for f in bz.dtype.names[1:]:
        rows[f][:plain] = "x"
        rows[f][plain:] = ["".join(w) for w in rng.choice(letters, (noisy, 21))]
    return rows


@pytest.mark.parametrize("name, symbol", [("daily_forex", "EURUSD"), ("symbol_industry", "600000.SH")])
def test_failed_append_adds_nothing(data_root, mbz, run_python, name, symbol):
    bz = mbz.OvBcolz(name)
    bz.create(symbol, sync_rows(bz, 0, 10))
    head = ("import sys\nsys.path.insert(0, %r)\n"
            "import numpy as np\nfrom quillon.mod.orvet.utils import ovbcolz as mbz\nfrom test_ovbcolz import sync_rows\n"
            "mbz.OvBcolz.CACHE_PATH = %r\nbz = mbz.OvBcolz(%r)\n"
            % (os.path.dirname(os.path.abspath(__file__)), str(data_root), name))
    # A sync whose files may not grow past 8,000 bytes: whole chunks of the
    # plain rows fit, the first chunk of random ones does not (EFBIG).
    out = run_python("import resource, signal\n"
                     "signal.signal(signal.SIGXFSZ, signal.SIG_IGN)\n"
                     "resource.setrlimit(resource.RLIMIT_FSIZE, (8000, resource.getrlimit(resource.RLIMIT_FSIZE)[1]))\n"
                     + head +
                     "try:\n"
                     "    bz.append(%r, sync_rows(bz, 10, 3300, 3000))\n"
                     "except OSError as e:\n"
                     "    print(e.errno)\n" % symbol).stdout
    assert out.strip() == "27"
    # The store is as it was, and the retry of the sync adds its rows once.
    out = run_python(head +
                     "print(len(bz.attach(%r)))\n"
                     "bz.append(%r, sync_rows(bz, 10, 3300, 3000))\n"
                     "s = bz.attach(%r)\n"
                     "keys = s[:][:, 0] if bz.single else s.cols['date'][:]\n"
                     "print(len(s), np.array_equal(keys, np.arange(6310.0)))\n" % (symbol, symbol, symbol)).stdout
    assert out.split() == ["10", "6310", "True"]
