import os

import pytest
import yaml

from quillon.mod.orvet import setting

IMPORT_PATHS = ("from quillon.mod.orvet import setting as s;"
                "print(repr((s.USER_PATH, s.ROOT_PATH, s.CONF_PATH, s.INFO_PATH, s.DATA_PATH)))")


def write_conf(home, text):
    root = home / ".ovquant"
    root.mkdir(exist_ok=True)
    (root / "config.yml").write_text(text, encoding="utf-8")


def import_paths(run_python, home):
    return eval(run_python(IMPORT_PATHS, home=home).stdout)


def test_paths_without_settings_file(run_python, tmp_path):
    user, root, conf, info, data = import_paths(run_python, tmp_path)
    assert user == str(tmp_path)
    assert root == os.path.join(str(tmp_path), ".ovquant")
    assert conf == os.path.join(root, "config.yml")
    assert (info, data) == (os.path.join(root, "ovquant"), os.path.join(root, "ovdata"))
    assert not os.path.exists(root)  # nothing is created at import


@pytest.mark.parametrize("text, root", [
    ("data:\n  path: /srv/q\n", "/srv/q"),
    ("data:\n  path: ~/q\n", "~/q"),
    ("data:\n  path: ''\n", ""),
    ("", None),                 # empty file: an empty mapping
    ("# only a comment\n", None),
    ("other: 1\n", None),
])
def test_data_root_from_settings(run_python, tmp_path, text, root):
    write_conf(tmp_path, text)
    _, home_root, _, info, data = import_paths(run_python, tmp_path)
    root = home_root if root is None else root
    assert (info, data) == (os.path.join(root, "ovquant"), os.path.join(root, "ovdata"))


def test_null_data_path_fails_import(run_python, tmp_path):
    write_conf(tmp_path, "data:\n  path: null\n")
    proc = run_python("import quillon.mod.orvet.setting", home=tmp_path, check=False)
    assert proc.returncode != 0 and "TypeError" in proc.stderr


@pytest.fixture
def conf(tmp_path, monkeypatch):
    """confile on a settings file of the test's own."""
    path = tmp_path / "config.yml"
    monkeypatch.setattr(setting.confile, "path", str(path))
    monkeypatch.setattr(setting.confile, "conf", None)
    return path


def test_get_walks_dotted_keys(conf):
    conf.write_text("a:\n  b:\n    c: 3\n  n: null\nt: text\nz: null\n", encoding="utf-8")
    get = setting.confile.get
    assert get("a.b.c") == 3
    assert get("x.y.z", 5) == 5 and get("a.q.z", default=5) == 5
    assert get("z", 7) is None and get("a.n", 7) is None
    assert get("a..c", 1) == 1
    with pytest.raises(AttributeError):
        get("t.y.z", 5)
    with pytest.raises(AttributeError):
        get(3)


def test_load_caches_until_forced(conf):
    conf.write_text("k: 1\n")
    assert setting.confile.load() == {"k": 1}
    conf.write_text("k: 2\n")
    assert setting.confile.load() == {"k": 1}
    assert setting.confile.load(force=True) == {"k": 2}
    assert setting.confile.get("k") == 2


def test_missing_file_is_empty_mapping(conf):
    assert setting.confile.load() == {} and setting.confile.get("data.path") is None
    assert not conf.exists()


@pytest.mark.parametrize("text", ["", "# nothing here\n"])
def test_empty_file_counts_as_empty_mapping(conf, text):
    conf.write_text(text)
    assert setting.confile.get("data.path", "d") == "d"
    assert setting.confile.set("data.path", "/x") == {"data": {"path": "/x"}}
    assert yaml.safe_load(conf.read_text()) == {"data": {"path": "/x"}}


def test_set_writes_whole_document(conf):
    assert setting.confile.set("data.path", "/srv/数据") == {"data": {"path": "/srv/数据"}}
    assert yaml.safe_load(conf.read_text(encoding="utf-8")) == {"data": {"path": "/srv/数据"}}
    conf.write_text("keep: [1, 2]\nk: old\n")  # set re-reads the file first
    assert setting.confile.set("k", "new") == {"keep": [1, 2], "k": "new"}
    assert yaml.safe_load(conf.read_text()) == {"keep": [1, 2], "k": "new"}


def test_set_through_a_non_mapping_fails_without_writing(conf):
    conf.write_text("t: text\n")
    with pytest.raises(TypeError):
        setting.confile.set("t.x", 1)
    assert conf.read_text() == "t: text\n"


def test_set_without_folder_keeps_value_in_memory(tmp_path, monkeypatch):
    path = tmp_path / "missing" / "config.yml"
    monkeypatch.setattr(setting.confile, "path", str(path))
    monkeypatch.setattr(setting.confile, "conf", None)
    with pytest.raises(FileNotFoundError):
        setting.confile.set("a.b", 1)
    assert not path.parent.exists()
    assert setting.confile.get("a.b") == 1


def test_unwritable_value_is_refused_before_the_file_is_touched(conf):
    conf.write_text("k: 1\n")
    with pytest.raises(yaml.YAMLError):
        setting.confile.set("obj", object())
    assert conf.read_text() == "k: 1\n"


def test_settings_file_is_read_as_plain_data(conf, tmp_path):
    marker = tmp_path / "ran"
    conf.write_text("x: !!python/object/apply:os.mkdir [%s]\n" % str(marker))
    with pytest.raises(yaml.YAMLError):
        setting.confile.load(force=True)
    assert not marker.exists()


@pytest.mark.parametrize("name, value", [
    ("HTTP_DEADLINE_FACTOR", 10 ** 400),
    ("HTTP_DEADLINE_FACTOR", 0),
    ("HTTP_DEADLINE_FACTOR", -1.5),
    ("HTTP_DEADLINE_FACTOR", float("nan")),
    ("HTTP_DEADLINE_FACTOR", float("inf")),
    ("HTTP_DEADLINE_FACTOR", True),
    ("HTTP_DEADLINE_FACTOR", "3"),
    ("HTTP_DEADLINE_FACTOR", None),
    ("MAX_ANSWER_BYTES", 0),
    ("MAX_ANSWER_BYTES", -(10 ** 400)),
    ("MAX_ANSWER_BYTES", 1.5e6),
    ("MAX_ANSWER_BYTES", True),
    ("MAX_ANSWER_BYTES", "1000"),
], ids=lambda v: v if isinstance(v, str) and len(v) < 30 else type(v).__name__)
def test_bad_http_limits_are_refused_before_anything_is_sent(ovrpc, user_dir, monkeypatch, name, value):
    monkeypatch.setattr(setting, name, value)
    client = ovrpc.APIClient(base_url="http://127.0.0.1:9/sdk/")  # nothing listens there
    with pytest.raises(ValueError, match=name):
        client.login("alice", "s3cret")
