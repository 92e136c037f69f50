"""The settings file is read only when it is a regular file: a FIFO, a folder
or a device at its path fails with an error naming the path instead of
blocking the import or reading without end; a file YAML cannot read fails
naming it too."""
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
    elif kind == "YAML syntax error":
        with open(path, "w") as f:
            f.write("data:\n  path: [/srv\n")


NOT_REGULAR = "OSError: settings file {} is not a regular file"


@pytest.mark.parametrize("kind, message", [
    ("fifo", NOT_REGULAR),
    ("folder", NOT_REGULAR),
    ("link to /dev/zero", NOT_REGULAR),
    # read by descriptor, yet YAML's own error names the file, not the descriptor's number
    ("YAML syntax error", 'yaml.parser.ParserError: while parsing a flow sequence\n  in "{}", line 2'),
])
def test_import_fails_naming_the_path(run_python, tmp_path, kind, message):
    root = tmp_path / ".ovquant"
    root.mkdir()
    plant(str(root / "config.yml"), kind, tmp_path)
    proc = run_python("import quillon.mod.orvet.setting", home=tmp_path, check=False)
    assert proc.returncode != 0
    assert message.format(root / "config.yml") in proc.stderr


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
