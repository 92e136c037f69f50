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
        self.record_dict = {}
        self.user_strategy = None
        self.event_source = None
        self.bar_dict = None
        self.portfolio = None

    @classmethod
    def get_instance(cls):
        return Environment._env

    @classmethod
    def del_instance(cls):
        Environment._env = None

    def get_instrument(self, order_book_id):
        return self.instruments[order_book_id]

    def get_user_strategy(self):
        return self.user_strategy

    def set_event_source(self, event_source):
        self.event_source = event_source

    def set_bar_dict(self, bar_dict):
        self.bar_dict = bar_dict
