"""Stand-in for the package's cross-process file lock.

`FileLock(path, share=False)` is a scoped guard over `flock` on a file opened
for each acquisition: shared holders of one path admit each other, an
exclusive holder excludes everyone, across processes and across threads of one
process (every acquisition has its own open file). Entering waits until the
lock is granted, or until `timeout` seconds have passed (then `Timeout`).
Acquiring creates the lock file and its folder; nothing ever deletes the file.
"""
import fcntl
import os
import threading
import time

__all__ = ["FileLock", "Timeout"]

_POLL = 0.01


class Timeout(TimeoutError):
    """The lock was not granted within the time-out."""

    def __init__(self, path):
        TimeoutError.__init__(self, "the lock %r could not be acquired" % (path,))
        self.lock_file = path


class FileLock(object):
    def __init__(self, path, share=False, timeout=None):
        self.lock_file = os.fspath(path)
        self.share = bool(share)
        self.timeout = timeout
        self._fd = None
        self._depth = 0
        self._guard = threading.Lock()

    @property
    def is_locked(self):
        return self._fd is not None

    def acquire(self, timeout=None):
        timeout = self.timeout if timeout is None else timeout
        with self._guard:
            if self._fd is not None:
                self._depth += 1
                return self
        folder = os.path.dirname(self.lock_file)
        if folder:
            os.makedirs(folder, exist_ok=True)
        fd = os.open(self.lock_file, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o644)
        op = fcntl.LOCK_SH if self.share else fcntl.LOCK_EX
        try:
            if timeout is None:
                fcntl.flock(fd, op)
            else:
                deadline = time.monotonic() + max(float(timeout), 0.0)
                while True:
                    try:
                        fcntl.flock(fd, op | fcntl.LOCK_NB)
                        break
                    except BlockingIOError:
                        if time.monotonic() >= deadline:
                            raise Timeout(self.lock_file) from None
                        time.sleep(_POLL)
        except BaseException:
            os.close(fd)
            raise
        with self._guard:
            self._fd = fd
            self._depth = 1
        return self

    def release(self):
        with self._guard:
            if self._fd is None:
                return
            self._depth -= 1
            if self._depth > 0:
                return
            fd, self._fd = self._fd, None
        # Closing the file drops its flock.
        os.close(fd)

    def __enter__(self):
        self.acquire()
        return self

    def __exit__(self, exc_type, exc, tb):
        self.release()
        return None

    def __repr__(self):
        return "<FileLock %r %s%s>" % (self.lock_file, "shared" if self.share else "exclusive",
                                       " held" if self._fd is not None else "")
