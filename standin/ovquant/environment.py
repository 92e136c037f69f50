"""Stand-in for the engine environment singleton."""


class Environment(object):
    _env = None

    def __init__(self, config=None):
        Environment._env = self
        self.config = config
        self.feed_gateway = None
        self.data_source = None
        self.price_board = None
        self.broker = None
        self.event_bus = None
        self.calendar_dt = None
        self.trading_dt = None
        self.instruments = {}

    @classmethod
    def get_instance(cls):
        return Environment._env

    def get_instrument(self, order_book_id):
        return self.instruments[order_book_id]
