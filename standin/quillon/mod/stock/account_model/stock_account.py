"""Stand-in for the package's stock account base class."""


class StockAccount(object):
    def __init__(self, total_cash=0.0, positions=None, backward_trade_set=None):
        self._total_cash = total_cash
        self._positions = positions if positions is not None else {}
        self._backward_trade_set = backward_trade_set if backward_trade_set is not None else set()
