"""Stand-in for the package's stock account base class."""


class StockPosition(object):
    """A holding of one security: quantity and average price."""

    def __init__(self, order_book_id):
        self._order_book_id = order_book_id
        self._quantity = 0
        self._avg_price = 0.0


class Positions(dict):
    """The account's positions by order_book_id."""

    def get_or_create(self, order_book_id):
        if order_book_id not in self:
            self[order_book_id] = StockPosition(order_book_id)
        return self[order_book_id]


class StockAccount(object):
    def __init__(self, total_cash=0.0, positions=None, backward_trade_set=None, dividend_receivable=None):
        self._total_cash = total_cash
        self._positions = positions if positions is not None else Positions()
        self._backward_trade_set = backward_trade_set if backward_trade_set is not None else set()
        self._dividend_receivable = dividend_receivable if dividend_receivable is not None else {}

    def _on_settlement(self, event):
        pass

    def _before_trading(self, event):
        pass
