"""The little of a running strategy engine that the holdings ask for: an
environment whose data source and market-data facade are the real ones over
the data root, a price board and a broker with margin rates and open orders."""
from ovquant.environment import Environment


class PriceBoard(object):
    def __init__(self):
        self.last = {}
        self.open = {}

    def get_last_price(self, order_book_id):
        return self.last.get(order_book_id, float("nan"))

    def get_open_price(self, order_book_id):
        return self.open.get(order_book_id, self.get_last_price(order_book_id))


class Broker(object):
    def __init__(self, margin_rates):
        self.margin_rates = margin_rates  # direction ("long"/"short") -> rate
        self.orders = []

    def get_margin_rate(self, order_book_id, direction):
        return self.margin_rates[direction]

    def get_open_orders(self, order_book_id):
        return [o for o in self.orders if o.order_book_id == order_book_id and not o.is_final()]


def environment(feed, gateway, at):
    env = Environment()
    env.data_source, env.feed_gateway = feed, gateway
    env.instruments = feed.instrument_dict
    env.price_board, env.broker = PriceBoard(), Broker({"long": 0.12, "short": 0.12})
    env.calendar_dt = env.trading_dt = at
    return env
