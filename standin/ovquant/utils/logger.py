"""Stand-in for the engine's loggers: each keeps its lines, and a logger routed
to a file also appends them there. `records` keeps every call with its
`extra` mapping, for loggers called with event names and details."""
import logging


class Logger(object):
    def __init__(self, name):
        self.name = name
        self.lines = []
        self.records = []
        self.filename = None
        self._std = logging.getLogger("ovquant." + name)

    def _write(self, level, message, extra=None):
        self.lines.append((level, message))
        self.records.append((level, message, extra))
        self._std.log(getattr(logging, level), "%s", message)
        if self.filename:
            with open(self.filename, "a", encoding="utf-8") as f:
                f.write("[%s] %s\n" % (level, message))

    def info(self, message, extra=None):
        self._write("INFO", message, extra)

    def warn(self, message, extra=None):
        self._write("WARNING", message, extra)

    warning = warn

    def error(self, message, extra=None):
        self._write("ERROR", message, extra)

    def exception(self, message, extra=None):
        self._write("ERROR", message, extra)


system_log = Logger("system_log")
user_log = Logger("user_log")
user_normal_log = Logger("user_normal_log")
user_system_log = Logger("user_system_log")


def log_tofile(logger, filename):
    logger.filename = filename
    return True
