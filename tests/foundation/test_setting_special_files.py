"""The settings file is read only when it is a regular file: a FIFO, a folder
or a device at its path fails with an error naming the path instead of
blocking the import or reading without end."""
import os

import pytest

from quillon.mod.orvet import setting


def plant(path, kind, tmp_path):
    if kind == "fifo":
        os.mkfifo(path)
    elif kind == "folder":
        os.mkdir(path)
    elif kind == "link to /dev/zero":
        os.symlink("/dev/zero", path)
    elif kind == "link to a regular file":
        target = tmp_path / "real.yml"
        target.write_text("data:\n  path: /srv/linked\n")
        os.symlink(str(target), path)


@pytest.mark.parametrize("kind", ["fifo", "folder", "link to /dev/zero"])
def test_import_fails_naming_the_path(run_python, tmp_path, kind):
    root = tmp_path / ".ovquant"
    root.mkdir()
    plant(str(root / "config.yml"), kind, tmp_path)
    proc = run_python("import quillon.mod.orvet.setting", home=tmp_path, check=False)
    assert proc.returncode != 0
    assert "settings file %s is not a regular file" % (root / "config.yml") in proc.stderr


@pytest.mark.parametrize("kind", ["fifo", "link to /dev/zero", "link to a regular file"])
def test_load_and_set(tmp_path, monkeypatch, kind):
    path = tmp_path / "config.yml"
    monkeypatch.setattr(setting.confile, "path", str(path))
    monkeypatch.setattr(setting.confile, "conf", None)
    plant(str(path), kind, tmp_path)
    if kind == "link to a regular file":
        assert setting.confile.get("data.path") == "/srv/linked"
        return
    for call in (setting.confile.load, lambda: setting.confile.set("a", 1)):
        with pytest.raises(OSError, match="is not a regular file"):
            call()
    assert setting.confile.conf is None
