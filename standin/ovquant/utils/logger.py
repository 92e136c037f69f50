"""Stand-in for the engine's loggers: each keeps its lines, and a logger routed
to a file also appends them there."""
import logging


class Logger(object):
    def __init__(self, name):
        self.name = name
        self.lines = []
        self.filename = None
        self._std = logging.getLogger("ovquant." + name)

    def _write(self, level, message):
        self.lines.append((level, message))
        self._std.log(getattr(logging, level), "%s", message)
        if self.filename:
            with open(self.filename, "a", encoding="utf-8") as f:
                f.write("[%s] %s\n" % (level, message))

    def info(self, message):
        self._write("INFO", message)

    def warn(self, message):
        self._write("WARNING", message)

    warning = warn

    def error(self, message):
        self._write("ERROR", message)

    def exception(self, message):
        self._write("ERROR", message)


system_log = Logger("system_log")
user_log = Logger("user_log")
user_normal_log = Logger("user_normal_log")
user_system_log = Logger("user_system_log")


def log_tofile(logger, filename):
    logger.filename = filename
    return True
