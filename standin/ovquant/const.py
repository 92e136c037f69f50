"""Stand-in for the engine's constants and enumerations."""
from enum import Enum


class CustomEnum(Enum):
    """Members equal the same-named member of a same-named enumeration, so that
    an enumeration redefined elsewhere on this base interoperates."""

    def __eq__(self, other):
        if self is other:
            return True
        if isinstance(other, CustomEnum):
            return type(self).__name__ == type(other).__name__ and self.name == other.name
        return NotImplemented

    def __ne__(self, other):
        eq = self.__eq__(other)
        return eq if eq is NotImplemented else not eq

    def __hash__(self):
        return hash((type(self).__name__, self.name))

    def __repr__(self):
        return "%s.%s" % (type(self).__name__, self.name)


def _names(name, *members):
    return CustomEnum(name, [(m, m) for m in members], module=__name__, qualname=name)


SIDE = _names("SIDE", "BUY", "SELL")
POSITION_EFFECT = _names("POSITION_EFFECT", "OPEN", "CLOSE", "CLOSE_TODAY", "CLOSE_ONLY_TODAY")
ORDER_STATUS = _names("ORDER_STATUS", "PENDING_NEW", "ACTIVE", "FILLED", "REJECTED",
                      "PENDING_CANCEL", "CANCELLED")
ORDER_TYPE = _names("ORDER_TYPE", "MARKET", "LIMIT")
HEDGE_TYPE = _names("HEDGE_TYPE", "SPECULATION", "ARBITRAGE", "HEDGE")
COMMISSION_TYPE = _names("COMMISSION_TYPE", "BY_MONEY", "BY_VOLUME")
DEFAULT_ACCOUNT_TYPE = _names("DEFAULT_ACCOUNT_TYPE", "STOCK", "FUTURE", "OPTION")
EXECUTION_PHASE = _names("EXECUTION_PHASE", "GLOBAL", "ON_INIT", "BEFORE_TRADING", "ON_BAR", "ON_TICK",
                         "AFTER_TRADING", "FINALIZED", "SCHEDULED")
MATCHING_TYPE = _names("MATCHING_TYPE", "CURRENT_BAR_CLOSE", "NEXT_BAR_OPEN", "NEXT_TICK_LAST")
