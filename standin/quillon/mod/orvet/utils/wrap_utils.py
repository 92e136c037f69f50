"""Stand-in for the package's member and function decorators."""
import copy
import functools


def retry_on_result(except_result=None, except_return=None, tries=3, logger=None):
    """Calls the wrapped function again, with the same arguments, while it
    returns `except_result`, `tries` calls at the most (at least one). When
    every call gave `except_result` the caller gets a copy of `except_return`;
    any other result comes back unchanged, and exceptions propagate. `logger`
    is taken for the call sites' sake: this stand-in writes nothing."""

    def decorator(func):
        @functools.wraps(func)
        def wrapper(*args, **kwargs):
            for _ in range(max(tries, 1)):
                result = func(*args, **kwargs)
                if not _is_except(result, except_result):
                    return result
            return copy.deepcopy(except_return)

        return wrapper

    return decorator


def _is_except(result, except_result):
    if result is except_result:
        return True
    return except_result is not None and type(result) is type(except_result) and result == except_result


class lazy_property(object):
    """A method read as an attribute: computed at the first read on an object,
    then kept on that object."""

    def __init__(self, func):
        self.func = func
        functools.update_wrapper(self, func)

    def __get__(self, instance, owner=None):
        if instance is None:
            return self
        value = self.func(instance)
        instance.__dict__[self.func.__name__] = value
        return value


def copy_val(func):
    """Each call returns its own copy of what `func` returns (a cached value
    stays as the cache holds it)."""

    @functools.wraps(func)
    def copying(*args, **kwargs):
        return copy.copy(func(*args, **kwargs))

    return copying
