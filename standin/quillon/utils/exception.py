"""Stand-in for the package's exception module."""


class APIException(Exception):
    """Failure reported by the platform service."""

    def __init__(self, message):
        super().__init__(message)
        self.message = message


class TradeException(Exception):
    """Failure of a trading-client request, with a message for the user."""

    def __init__(self, message):
        super().__init__(message)
        self.message = message
