"""Stand-in for the engine's API wrapper."""
from functools import wraps


def decorate_api_exc(func):
    """Marks an error raised inside an API function with the outermost API
    function it passed through, as the engine does for its user log."""

    @wraps(func)
    def api(*args, **kwargs):
        try:
            return func(*args, **kwargs)
        except Exception as exc:
            exc.api_function = func.__name__
            raise

    return api
