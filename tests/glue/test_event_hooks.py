from types import SimpleNamespace

import pytest

from ovquant.events import EVENT, Event
from quillon.mod.orvet.event_hooks import EventHooks

ORDER_EVENTS = [EVENT.ORDER_PENDING_NEW, EVENT.ORDER_CREATION_PASS, EVENT.ORDER_CREATION_REJECT,
                EVENT.ORDER_PENDING_CANCEL, EVENT.ORDER_CANCELLATION_PASS, EVENT.ORDER_CANCELLATION_REJECT,
                EVENT.ORDER_UNSOLICITED_UPDATE, EVENT.TRADE]


class Strategy(object):
    """A user strategy whose callbacks note (name, context, record)."""

    def __init__(self, names=("on_order", "on_trade"), result=None):
        self.user_context = SimpleNamespace(name="ctx-1")
        self.seen = []
        self.scope = {}
        for name in names:
            self.scope[name] = self._callback(name, result)

    def _callback(self, name, result):
        def callback(context, record):
            self.seen.append((name, context.name, record))
            return result

        return callback


@pytest.fixture
def run(env):
    """Hooks registered on the environment, then a strategy run started."""

    def start(strategy):
        env.user_strategy = strategy
        hooks = EventHooks(env)
        assert hooks._env is env and hooks.register_event() is None
        assert env.event_bus._listeners[EVENT.PRE_STRATEGY_RUN] == [hooks.load_strategy]
        env.event_bus.publish_event(Event(EVENT.PRE_STRATEGY_RUN))
        return env.event_bus._listeners

    return start


def test_both_callbacks_on_a_fill(env, run):
    strategy = Strategy()
    listeners = run(strategy)
    order_handler = listeners[EVENT.ORDER_PENDING_NEW][0]
    for kind in ORDER_EVENTS[:-1]:
        assert listeners[kind] == [order_handler]
    assert listeners[EVENT.TRADE][0] is order_handler and len(listeners[EVENT.TRADE]) == 2

    order, trade = object(), object()
    env.event_bus.publish_event(Event(EVENT.TRADE, order=order, trade=trade))
    assert strategy.seen == [("on_order", "ctx-1", order), ("on_trade", "ctx-1", trade)]
    for kind in ORDER_EVENTS[:-1]:
        env.event_bus.publish_event(Event(kind, order=kind))
    assert [record for _, _, record in strategy.seen[2:]] == ORDER_EVENTS[:-1]


@pytest.mark.parametrize("names, subscribed", [
    (("on_trade",), {EVENT.TRADE: 1}),
    (("on_order",), dict({kind: 1 for kind in ORDER_EVENTS})),
    ((), {}),
])
def test_only_defined_callbacks_are_subscribed(env, run, names, subscribed):
    strategy = Strategy(names)
    listeners = run(strategy)
    counts = {kind: len(found) for kind, found in listeners.items() if kind is not EVENT.PRE_STRATEGY_RUN}
    assert counts == subscribed
    env.event_bus.publish_event(Event(EVENT.ORDER_CREATION_PASS, order="o"))
    env.event_bus.publish_event(Event(EVENT.TRADE, order="o", trade="t"))
    expected = {"on_order": [("on_order", "ctx-1", "o")] * 2, "on_trade": [("on_trade", "ctx-1", "t")]}
    assert strategy.seen == [call for name in names for call in expected[name]]


@pytest.mark.parametrize("false_value", [None, 0, ""])
def test_false_callbacks_are_skipped(env, run, false_value):
    strategy = Strategy()
    strategy.scope.update(on_order=false_value, on_trade=false_value)
    assert set(run(strategy)) == {EVENT.PRE_STRATEGY_RUN}


def test_context_of_the_moment_and_callbacks_found_at_the_start(env, run):
    strategy = Strategy(result="handled")
    listeners = run(strategy)
    strategy.user_context = SimpleNamespace(name="ctx-2")
    strategy.scope["on_order"] = lambda context, order: pytest.fail("rebound after the start")
    # A handler gives back what the callback returned.
    assert listeners[EVENT.ORDER_PENDING_CANCEL][0](Event(EVENT.ORDER_PENDING_CANCEL, order="o")) == "handled"
    assert strategy.seen == [("on_order", "ctx-2", "o")]


def test_each_start_adds_a_set_of_subscriptions(env, run):
    strategy = Strategy(("on_trade",))
    run(strategy)
    env.event_bus.publish_event(Event(EVENT.PRE_STRATEGY_RUN))
    env.event_bus.publish_event(Event(EVENT.TRADE, order="o", trade="t"))
    assert len(strategy.seen) == 2


def test_callback_errors_reach_the_dispatch(env, run):
    strategy = Strategy(("on_trade",))
    strategy.scope["on_trade"] = lambda context, trade: 1 / 0
    run(strategy)
    with pytest.raises(ZeroDivisionError):
        env.event_bus.publish_event(Event(EVENT.TRADE, order="o", trade="t"))


@pytest.mark.parametrize("args, attribute", [
    (("alias",), "alias"),
    ((), "helper"),
    ((None,), "helper"),
    (("",), "helper"),
])
def test_register_attaches_a_static_method(args, attribute):
    class Hooks(EventHooks):
        pass

    def helper(x):
        return x + 1

    assert Hooks.register(*args)(helper) is helper
    assert Hooks.__dict__[attribute].__func__ is helper
    assert Hooks(None).__getattribute__(attribute)(1) == 2
    assert not hasattr(EventHooks, attribute)
    Hooks.register(attribute)(len)
    assert getattr(Hooks, attribute) is len


def test_constructor_takes_exactly_the_environment():
    assert EventHooks.load_strategy.__doc__ == "加载用户策略内事件函数"
    with pytest.raises(TypeError):
        EventHooks()
    with pytest.raises(TypeError):
        EventHooks(1, 2)
