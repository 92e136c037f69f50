"""Stand-in for the engine's bar map: the bars of every instrument at the
map's current time, read through the market-data facade."""


class BarMap(object):
    def __init__(self, data_proxy, frequency):
        self._data_proxy = data_proxy
        self._frequency = frequency
        self._dt = None

    @property
    def dt(self):
        return self._dt

    def update_dt(self, dt):
        self._dt = dt

    def __getitem__(self, order_book_id):
        return self._data_proxy.get_bar(order_book_id, self._dt, self._frequency)
