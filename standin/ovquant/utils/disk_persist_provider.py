"""Stand-in for the engine's disk persistence: one file per key under a folder.
Values are kept as JSON, so loading a store never runs code from it."""
import json
import os


class DiskPersistProvider(object):
    def __init__(self, path):
        self._path = path

    def _file(self, key):
        # A key names one file inside the folder, never a path out of it.
        if (not isinstance(key, str) or key in ("", ".", "..") or "\0" in key
                or os.sep in key or (os.altsep and os.altsep in key)):
            raise ValueError("invalid persist key: %r" % (key,))
        return os.path.join(self._path, key)

    def store(self, key, value):
        target = self._file(key)
        text = json.dumps(value, ensure_ascii=False)  # fails before anything is written
        os.makedirs(self._path, exist_ok=True)
        temporary = target + ".tmp"
        with open(temporary, "w", encoding="utf-8") as f:
            f.write(text)
        os.replace(temporary, target)

    def load(self, key):
        try:
            with open(self._file(key), encoding="utf-8") as f:
                text = f.read()
        except FileNotFoundError:
            return None
        return json.loads(text)
