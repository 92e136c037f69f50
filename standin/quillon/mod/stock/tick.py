"""Stand-in for the package's tick object: one tick row of an instrument."""


class TickObject(object):
    def __init__(self, order_book_id, tick_dict):
        self._order_book_id = order_book_id
        self._tick_dict = tick_dict

    @property
    def order_book_id(self):
        return self._order_book_id

    def __getitem__(self, name):
        return self._tick_dict[name]

    def __getattr__(self, name):
        if name.startswith("_") or name not in self._tick_dict:
            raise AttributeError(name)
        return self._tick_dict[name]

    def __repr__(self):
        return "TickObject(%s)" % (self._order_book_id,)
