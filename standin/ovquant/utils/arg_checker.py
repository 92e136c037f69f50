"""Stand-in for the engine's argument checks of API functions."""
from ovquant.environment import Environment
from ovquant.utils.exception import InvalidArgument


class ArgumentChecker(object):
    def __init__(self, arg_name):
        self._arg_name = arg_name

    def _is_valid_instrument(self, func_name, value):
        instrument = None
        if isinstance(value, str):
            try:
                instrument = Environment.get_instance().get_instrument(value)
            except KeyError:
                instrument = None
        if instrument is None:
            raise InvalidArgument(
                "function {}: invalid {} argument, expect a valid instrument/order_book_id/symbol, "
                "got {!r} (type: {})".format(func_name, self._arg_name, value, type(value)))
        return self


def verify_that(arg_name):
    return ArgumentChecker(arg_name)
