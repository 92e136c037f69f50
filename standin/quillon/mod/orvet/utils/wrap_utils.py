"""Stand-in for the package's member and function decorators."""
import collections.abc
import copy
import functools
import time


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
        value = self._value(instance)
        instance.__dict__[self.func.__name__] = value
        return value

    def _value(self, instance):
        return self.func(instance)


def copy_val(func):
    """Each call returns its own copy of what `func` returns (a cached value
    stays as the cache holds it)."""

    @functools.wraps(func)
    def copying(*args, **kwargs):
        return copy.copy(func(*args, **kwargs))

    return copying


# The clock of `ttllazyval`, in seconds (a name of its own so that tests can
# move time on).
_clock = time.monotonic


def ttllazyval(ttl):
    """A method read as an attribute: computed at the first read on an object
    and again at the first read once `ttl` seconds have passed."""

    def decorator(func):
        return _TimedValue(func, ttl)

    return decorator


class _TimedValue(object):
    def __init__(self, func, ttl):
        self.func = func
        self.ttl = ttl
        functools.update_wrapper(self, func)
        self._slot = "_ttl_" + func.__name__

    def __get__(self, instance, owner=None):
        if instance is None:
            return self
        now = _clock()
        kept = instance.__dict__.get(self._slot)
        if kept is not None and now < kept[0]:
            return kept[1]
        value = self.func(instance)
        instance.__dict__[self._slot] = (now + self.ttl, value)
        return value


class activedictval(lazy_property):
    """A method read as an attribute whose value is a live mapping over what
    the method returns: every look-up asks the method again, so a holder of
    the mapping sees the method's later answers (a refreshed cache). The
    mapping is made at the first read and kept."""

    def _value(self, instance):
        return ActiveDict(functools.partial(self.func, instance))


class ActiveDict(collections.abc.Mapping):
    """A read-only mapping that forwards to the mapping `source()` returns at
    each look-up. Made eagerly: the first answer is asked for at once, so a
    source that cannot answer fails where the view is made."""

    def __init__(self, source):
        self._source = source
        source()

    def __getitem__(self, key):
        return self._source()[key]

    def get(self, key, default=None):
        return self._source().get(key, default)

    def __contains__(self, key):
        return key in self._source()

    def __iter__(self):
        return iter(self._source())

    def __len__(self):
        return len(self._source())

    def __repr__(self):
        return "ActiveDict(%r)" % (self._source(),)
