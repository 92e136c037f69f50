"""Stand-in for the package's rate limiter.

`limits(calls, period, ...)` makes a limiter; applied to a function it gives a
callable that lets at most `calls` calls run in any `period` seconds. A call
beyond that raises `RateLimitException` with the limiter's `raise_message`
while its `raise_on_limit` is true, and otherwise returns None without
running. `sleep_and_retry` turns refusals into waits.

Time is read from a clock object with `now()` and `sleep(seconds)`: the one
given to `limits`, else the module's `clock`, looked up at every call, so that
tests install a fake clock and never sleep. A limiter's window is kept on
one clock: when the clock changes, the window starts empty."""
import collections
import threading
import time
from functools import wraps

__all__ = ["limits", "sleep_and_retry", "wraps", "RateLimitException", "RateLimitDecorator", "clock"]

DEFAULT_MESSAGE = "too many calls"


class SystemClock(object):
    def now(self):
        return time.monotonic()

    def sleep(self, seconds):
        time.sleep(seconds)


clock = SystemClock()


class RateLimitException(Exception):
    """A refused call; `period_remaining` seconds until a slot frees on `clock`."""

    def __init__(self, message, period_remaining, clock=None):
        super().__init__(message)
        self.period_remaining = period_remaining
        self.clock = clock


class RateLimitDecorator(object):
    def __init__(self, calls=15, period=900, clock=None, raise_on_limit=True, raise_message=None):
        if calls < 1:
            raise ValueError("calls must be at least 1")
        if period <= 0:
            raise ValueError("period must be positive")
        self.calls = calls
        self.period = period
        self.raise_on_limit = raise_on_limit
        self.raise_message = raise_message
        self._clock = clock
        # Start times of the admitted calls still inside the window, on
        # `_window_clock`: a window read on another clock means nothing, so
        # a change of clock starts a new one.
        self._recent = collections.deque()
        self._window_clock = None
        self._lock = threading.Lock()

    @property
    def clock(self):
        return self._clock if self._clock is not None else globals()["clock"]

    def _admit(self):
        """None when the call may run, else the seconds until a slot frees."""
        with self._lock:
            current = self.clock
            if current is not self._window_clock:
                self._recent.clear()
                self._window_clock = current
            now = current.now()
            # One expression for "free again at": waiting exactly the
            # remaining time then always admits.
            while self._recent and now >= self._recent[0] + self.period:
                self._recent.popleft()
            if len(self._recent) < self.calls:
                self._recent.append(now)
                return None
            return (self._recent[0] + self.period) - now

    def __call__(self, func):
        @wraps(func)
        def limited(*args, **kwargs):
            remaining = self._admit()
            if remaining is not None:
                if self.raise_on_limit:
                    message = DEFAULT_MESSAGE if self.raise_message is None else self.raise_message
                    raise RateLimitException(message, remaining, self.clock)
                return None
            return func(*args, **kwargs)

        return limited


limits = RateLimitDecorator


def sleep_and_retry(func):
    """Calls `func` again after each refusal, once the refused slot is free."""

    @wraps(func)
    def retrying(*args, **kwargs):
        while True:
            try:
                return func(*args, **kwargs)
            except RateLimitException as refused:
                waiter = refused.clock if refused.clock is not None else clock
                waiter.sleep(refused.period_remaining)

    return retrying
