"""Small helpers of the gateway tests: bounded waits on queues and threads."""
import queue
import time

import pytest

WAIT = 5.0
DISCONNECT = (-1, "服务端连接断开。")


def take(q, timeout=WAIT):
    return q.get(timeout=timeout)


def assert_empty(q, wait=0.2):
    with pytest.raises(queue.Empty):
        q.get(timeout=wait)


def ended(thread, timeout=WAIT):
    thread.join(timeout)
    return not thread.is_alive()


def records_text(caplog):
    """Every captured line with its extra mapping, as one text."""
    return "\n".join("%s %r %r" % (r.getMessage(), getattr(r, "extra", None), r.args) for r in caplog.records)


def wait_for(predicate, timeout=WAIT, step=0.01):
    """True once `predicate()` holds, False after `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(step)
    return predicate()
