"""Stand-in for the engine's events and event bus."""
from enum import Enum


class EVENT(Enum):
    SETTLEMENT = "settlement"
    PRE_BEFORE_TRADING = "pre_before_trading"
    BEFORE_TRADING = "before_trading"
    PRE_BAR = "pre_bar"
    BAR = "bar"
    TICK = "tick"
    TRADE = "trade"
    PRE_STRATEGY_RUN = "pre_strategy_run"
    ORDER_PENDING_NEW = "order_pending_new"
    ORDER_CREATION_PASS = "order_creation_pass"
    ORDER_CREATION_REJECT = "order_creation_reject"
    ORDER_PENDING_CANCEL = "order_pending_cancel"
    ORDER_CANCELLATION_PASS = "order_cancellation_pass"
    ORDER_CANCELLATION_REJECT = "order_cancellation_reject"
    ORDER_UNSOLICITED_UPDATE = "order_unsolicited_update"


class Event(object):
    def __init__(self, event_type, **kwargs):
        self.event_type = event_type
        self.__dict__.update(kwargs)


class EventBus(object):
    def __init__(self):
        self._listeners = {}

    def add_listener(self, event, listener):
        self._listeners.setdefault(event, []).append(listener)

    def prepend_listener(self, event, listener):
        self._listeners.setdefault(event, []).insert(0, listener)

    def publish_event(self, event):
        for listener in self._listeners.get(event.event_type, []):
            if listener(event):
                break
