"""Stand-in for the engine's data-source base class."""


class BaseDataSource(object):
    """What a data source answers when it does not define a member itself.
    The instruments come from the source's instrument store `_instruments`."""

    # A public fund's front-end subscription rate and its redemption rate, as
    # fractions of the traded value.
    PUBLIC_FUND_BUY_RATE = 0.015
    PUBLIC_FUND_SELL_RATE = 0.005

    def get_all_instruments(self):
        """The instruments, in the store's fixed order."""
        return self._instruments.get_all_instruments()

    def public_fund_commission(self, instrument, buy):
        """The fee rate of a public-fund fill: subscription for a buy,
        redemption otherwise."""
        return self.PUBLIC_FUND_BUY_RATE if buy else self.PUBLIC_FUND_SELL_RATE
