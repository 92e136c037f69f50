"""Stand-in for the engine's instrument look-up mixin."""


class InstrumentMixin(object):
    """Answers identifier look-ups over a list of instruments. The table lives
    in `_instruments` (order_book_id to instrument), which an owner may
    replace with its own mapping."""

    def __init__(self, instruments):
        self._instruments = {i.order_book_id: i for i in instruments}

    def instruments(self, order_book_id):
        """The instrument of an identifier, or None when there is none."""
        return self._instruments.get(order_book_id)
