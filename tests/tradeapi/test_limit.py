"""The process-wide trading client and the call-rate limit."""
import threading

import pytest

from tradeapi_fixtures import broker_app, clock, desk  # noqa: F401 (fixtures)
from tradeapi_helpers import ACCOUNT, rows_answer

LIMITED = "该查询函数使用最小间隔为3秒，请稍后重试。"


class RecordingLimiter(object):
    """A stand-in for `limits`: records how it was made and each call, with
    the `raise_on_limit` it saw."""

    made = []

    def __init__(self, **kwargs):
        self.kwargs = kwargs
        self.raise_on_limit = None
        self.calls = []
        RecordingLimiter.made.append(self)

    def __call__(self, func):
        def limited(*args, **kwargs):
            self.calls.append((args, kwargs, self.raise_on_limit))
            return func(*args, **kwargs)
        return limited


@pytest.fixture
def recording(broker_app, monkeypatch):
    RecordingLimiter.made = []
    monkeypatch.setattr(broker_app, "limits", RecordingLimiter)
    return RecordingLimiter.made


# ---------------------------------------------------------------- TraderRPC

def test_one_client_per_process(broker_app, desk):
    first = broker_app.TradeAPI(ACCOUNT)
    second = broker_app.TradeAPI("9009")
    client = broker_app.TraderRPC()
    assert client is first._trader_rpc is second._trader_rpc is broker_app.TraderRPC._instance
    assert type(client).__name__ == "TallyraClient"
    assert desk.requests == []


def test_a_failed_client_is_not_kept(broker_app, monkeypatch):
    attempts = []

    def failing():
        attempts.append(1)
        raise ConnectionRefusedError("no trading client")

    monkeypatch.setattr(broker_app.TraderRPC, "_instance", None)
    monkeypatch.setattr(broker_app, "TallyraClient", failing)
    for _ in range(2):
        with pytest.raises(ConnectionRefusedError):
            broker_app.TradeAPI(ACCOUNT)
        assert broker_app.TraderRPC._instance is None
    assert len(attempts) == 2
    made = object()
    monkeypatch.setattr(broker_app, "TallyraClient", lambda: made)
    assert broker_app.TraderRPC() is made and broker_app.TraderRPC() is made


def test_removing_an_object_keeps_the_client(broker_app, desk):
    api = broker_app.TradeAPI(ACCOUNT)
    client = api._trader_rpc
    api.__del__()
    assert not hasattr(api, "_trader_rpc")
    api.__del__()  # a second removal finds nothing to drop
    del api
    assert broker_app.TradeAPI(ACCOUNT)._trader_rpc is client


# ---------------------------------------------------------------- rate_limit

@pytest.mark.parametrize("args, kwargs, made", [
    ((), {}, {"calls": 1, "period": 3, "raise_message": None}),
    ((5, 60, "slow down"), {}, {"calls": 5, "period": 60, "raise_message": "slow down"}),
    ((2,), {"raise_message": "x"}, {"calls": 2, "period": 3, "raise_message": "x"}),
])
def test_rate_limit_makes_one_limiter_when_applied(broker_app, recording, args, kwargs, made):
    decorator = broker_app.rate_limit(*args, **kwargs)
    assert decorator.__name__ == "_rate_limit" and recording == []
    decorator(lambda self: None)
    assert [limiter.kwargs for limiter in recording] == [made]


def test_limited_method_wraps_and_strips_its_keywords(broker_app, recording):
    def query(self, *args, **kwargs):
        """Reads the thing."""
        return self, args, kwargs

    limited = broker_app.rate_limit()(query)
    assert (limited.__name__, limited.__doc__) == ("query", "Reads the thing.")

    class Holder(object):
        method = limited

    holder = Holder()
    assert holder.method(1, k=2) == (holder, (1,), {"k": 2})
    assert holder.method(raise_on_limit=False) == (holder, (), {})
    # The same keywords given by the caller in a mapping are left alone.
    options = {"raise_on_limit": 0, "k": 3}
    assert limited(holder, **options) == (holder, (), {"k": 3})
    assert options == {"raise_on_limit": 0, "k": 3}
    [limiter] = recording
    assert [raised for _, _, raised in limiter.calls] == [True, False, 0]
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'self'"):
        limited()


def test_sleep_on_limit_goes_through_sleep_and_retry(broker_app, recording, monkeypatch):
    wrapped = []

    def sleep_and_retry(func):
        wrapped.append(func)
        return func

    monkeypatch.setattr(broker_app, "sleep_and_retry", sleep_and_retry)
    limited = broker_app.rate_limit()(lambda self, **kw: kw)
    assert limited(None, sleep_on_limit=False, a=1) == {"a": 1} and wrapped == []
    assert limited(None, sleep_on_limit=True, a=2) == {"a": 2} and len(wrapped) == 1


def test_exceptions_of_the_method_pass_unchanged(broker_app):
    failure = LookupError("inner")

    def query(self):
        raise failure

    with pytest.raises(LookupError) as caught:
        broker_app.rate_limit(calls=1, period=3)(query)(None)
    assert caught.value is failure


# ---------------------------------------------------------------- secondary_orders under the limit

@pytest.fixture
def orders_desk(desk):
    desk.answers[1204] = rows_answer([])
    return desk


def test_secondary_orders_limit_is_shared_by_all_objects(broker_app, orders_desk, clock):
    first, second = broker_app.TradeAPI(ACCOUNT), broker_app.TradeAPI(ACCOUNT)
    assert first.secondary_orders() == []
    clock.time += 2.9
    for api in (first, second):
        with pytest.raises(Exception, match=LIMITED) as refused:
            api.secondary_orders()
        assert str(refused.value) == LIMITED
    assert len(orders_desk.sent(1204)) == 1
    clock.time += 0.1
    assert second.secondary_orders() == []
    assert len(orders_desk.sent(1204)) == 2


def test_secondary_orders_sleeps_on_limit(broker_app, orders_desk, clock):
    api = broker_app.TradeAPI(ACCOUNT)
    api.secondary_orders()
    clock.time += 0.5
    assert api.secondary_orders(sleep_on_limit=True) == []
    assert clock.slept == [2.5]
    assert len(orders_desk.sent(1204)) == 2


def test_secondary_orders_refused_quietly_without_raise(broker_app, orders_desk, clock):
    api = broker_app.TradeAPI(ACCOUNT)
    api.secondary_orders()
    # What a refusal gives without raising is the limiter's: ours returns None.
    assert api.secondary_orders(raise_on_limit=False) is None
    assert len(orders_desk.sent(1204)) == 1


def test_secondary_orders_takes_only_the_limit_keywords(broker_app, orders_desk, clock):
    api = broker_app.TradeAPI(ACCOUNT)
    with pytest.raises(TypeError, match="secondary_orders"):
        api.secondary_orders(1)
    clock.time += 3  # a refused argument still used the slot
    with pytest.raises(TypeError, match="unexpected keyword argument 'since'"):
        api.secondary_orders(since=1)


# ---------------------------------------------------------------- the limiter stand-in

def test_limiter_window_slides(clock):
    from quillon.mod.orvet.utils.ratelimit import RateLimitException, limits, sleep_and_retry

    calls = []
    limited = limits(calls=2, period=10, raise_message="busy")(calls.append)
    limited(1)
    clock.time += 4
    limited(2)
    with pytest.raises(RateLimitException, match="busy") as refused:
        limited(3)
    assert refused.value.period_remaining == 6
    clock.time += 6  # the first call leaves the window, the second stays
    limited(4)
    sleep_and_retry(limited)(5)
    assert calls == [1, 2, 4, 5] and clock.slept == [4]


def test_limiter_counts_calls_from_many_threads(clock):
    from quillon.mod.orvet.utils.ratelimit import RateLimitException, limits

    admitted = []
    limited = limits(calls=3, period=10)(admitted.append)
    refused = []

    def call(i):
        try:
            limited(i)
        except RateLimitException:
            refused.append(i)

    threads = [threading.Thread(target=call, args=(i,)) for i in range(20)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(5)
    assert len(admitted) == 3 and len(refused) == 17
