"""Stand-in for the engine's data-source base class."""


class BaseDataSource(object):
    """What a data source answers when it does not define a member itself.
    The instruments come from the source's instrument store `_instruments`."""

    def get_all_instruments(self):
        """The instruments, in the store's fixed order."""
        return self._instruments.get_all_instruments()
