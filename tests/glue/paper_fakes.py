"""A market-data facade for the paper-trading tests: only its simulation switch."""


class FakeFeedGateway(object):
    def __init__(self, env=None):
        self.env = env
        self._is_simulate = False
        self.bars = []

    def set_simulate(self):
        self._is_simulate = True

    def get_bar(self, order_book_id, dt, frequency):
        self.bars.append((order_book_id, dt, frequency))
        return None
