"""Stand-in for the package's member and function decorators."""
import copy
import functools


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
