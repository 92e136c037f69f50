"""Stand-in for the engine's holding base class."""


class BasePosition(object):
    NaN = float("nan")

    def __init__(self, order_book_id):
        self._order_book_id = order_book_id

    @property
    def order_book_id(self):
        return self._order_book_id
