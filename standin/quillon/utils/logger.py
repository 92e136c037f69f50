"""Stand-in for the package's own logger module: `system_log` and `user_log`.

Each is a thin front on a standard `logging` logger ("quillon.system_log",
"quillon.user_log"). The `extra` mapping of a call is kept whole on the record
as `record.extra`, so its keys never clash with the record's own fields."""
import logging


class PackageLogger(object):
    def __init__(self, name):
        self.name = name
        self._logger = logging.getLogger("quillon." + name)

    def _log(self, level, message, extra):
        if self._logger.isEnabledFor(level):
            self._logger.log(level, message, extra={"extra": dict(extra or {})})

    def debug(self, message, extra=None):
        self._log(logging.DEBUG, message, extra)

    def info(self, message, extra=None):
        self._log(logging.INFO, message, extra)

    def warning(self, message, extra=None):
        self._log(logging.WARNING, message, extra)

    warn = warning

    def error(self, message, extra=None):
        self._log(logging.ERROR, message, extra)


system_log = PackageLogger("system_log")
user_log = PackageLogger("user_log")
