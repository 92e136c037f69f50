"""The main job: runs the runtime foundation in a throw-away HOME against a fake
platform service on 127.0.0.1, and prints what it sees."""
import logging
import os
import shutil
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests"))

from fakes.platform import FakePlatform  # noqa: E402  (no quillon module yet)


def main(home, fake):
    os.environ["HOME"] = home
    os.environ["QUILLON_URL"] = fake.url

    from quillon.mod.orvet import setting
    from quillon.mod.orvet.utils import ovrpc
    from quillon.mod.orvet.utils.recorder import in_log, log
    from quillon.mod.orvet.utils.deferred_import import DeferredImport
    from ovquant.utils.logger import user_normal_log

    print("== settings")
    for name in ("USER_PATH", "ROOT_PATH", "CONF_PATH", "INFO_PATH", "DATA_PATH"):
        print("  %-9s %s" % (name, getattr(setting, name)))
    os.makedirs(setting.ROOT_PATH)
    setting.confile.set("data.path", os.path.join(home, "market"))
    print("  data.path set to", setting.confile.get("data.path"), "(next process reads it)")

    print("== log fronts")
    log.set_key("example-run")
    in_log.set_key("example-run")
    log.info("strategy started", 3, "symbols")
    log.set_limited("warn")
    log.info("dropped by the level filter")
    log.warn("cash below", 1000.0)
    in_log.info("000300.XSHG", type="BENCHMARK")
    try:
        raise ValueError("bad order")
    except ValueError:
        in_log.error("internal: bad order")  # logs only
        try:
            log.error("order rejected")  # logs, then passes the error on
        except ValueError as exc:
            print("  log.error re-raised:", exc)
    for level, message in user_normal_log.lines:
        print("  engine user log <- [%s] %s" % (level, message))

    print("== platform service at", ovrpc.ov_api.base_url)
    fake.answers["trading_dates"] = lambda kw: ["2024-01-02", "2024-01-03", "2024-01-04"]
    try:
        ovrpc.ov_api.trading_dates(mod="stock")
    except Exception as exc:
        print("  before log-in:", exc)
    print("  login:", ovrpc.ov_api.login("alice", "s3cret"))
    dates = ovrpc.ov_api.trading_dates(mod="stock")
    print("  trading_dates(mod='stock') ->", dates)
    print("  requests seen by the service:", [r.path for r in fake.requests])
    print("  auth file mode:", oct(os.stat(os.path.join(setting.ROOT_PATH, "auth")).st_mode & 0o777))
    print("  logout:", ovrpc.ov_api.logout())

    print("== deferred import")
    join = DeferredImport("os.path.join")
    print("  DeferredImport('os.path.join')('a', 'b') ->", join("a", "b"))


if __name__ == "__main__":
    # The engine logger stand-in also feeds `logging`; its lines are printed above.
    logging.getLogger("ovquant").addHandler(logging.NullHandler())
    home = tempfile.mkdtemp(prefix="quillon-example-")
    try:
        with FakePlatform() as fake:
            main(home, fake)
    finally:
        shutil.rmtree(home, ignore_errors=True)
    print("done")
