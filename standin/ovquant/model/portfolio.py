"""Stand-in for the engine's portfolio: cash, positions and the totals the
paper-account view reads, with a state that survives a round trip."""


class RecordedPosition(object):
    """A position restored from a saved state: its market value and the display
    rows the run saved for it."""

    def __init__(self, order_book_id, market_value=0.0, rows=None):
        self.order_book_id = order_book_id
        self.market_value = market_value
        self.rows = [dict(row) for row in rows or []]

    def get_state(self):
        return {"market_value": self.market_value, "rows": [dict(row) for row in self.rows]}

    def output_json(self):
        return [dict(row) for row in self.rows]


class Portfolio(object):
    def __init__(self, starting_cash=0.0):
        self.starting_cash = starting_cash
        self.available_cash = starting_cash
        self.positions = {}

    @property
    def market_value(self):
        return sum(position.market_value for position in self.positions.values())

    @property
    def total_value(self):
        return self.available_cash + self.market_value

    @property
    def pnl(self):
        return self.total_value - self.starting_cash

    def get_state(self):
        return {
            "starting_cash": self.starting_cash,
            "available_cash": self.available_cash,
            "positions": {key: position.get_state() for key, position in self.positions.items()},
        }

    def set_state(self, state):
        self.starting_cash = state["starting_cash"]
        self.available_cash = state["available_cash"]
        self.positions = {key: RecordedPosition(key, **value) for key, value in state["positions"].items()}
