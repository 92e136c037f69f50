"""Stand-in for the package's argument validators.

`accepts(*rules)` checks the arguments a call gives, by position in the
function's signature: a rule is a type (or a tuple of types) for `isinstance`,
or a `DateValidator`. Arguments left at their defaults are not checked, nor is
None given for a parameter whose default is None; a call that does not fit
the signature goes to the function for its own error.
"""
import datetime
import functools
import inspect

import numpy as np


class ArgumentValidationError(ValueError):
    """An argument broke its rule."""


class DateValidator(object):
    """A date: a false value (no bound), a text, a date or time, a numpy
    datetime64 or an integer. Texts are not parsed here."""

    def __call__(self, value):
        if not value and not isinstance(value, np.datetime64):
            return True
        return isinstance(value, (str, datetime.date, np.datetime64, int))

    def __repr__(self):
        return "a date"


def _fits(rule, value):
    if isinstance(rule, DateValidator):
        return rule(value)
    return isinstance(value, rule)


def _describe(rule):
    if isinstance(rule, DateValidator):
        return repr(rule)
    if isinstance(rule, tuple):
        return " or ".join(r.__name__ for r in rule)
    return rule.__name__


def accepts(*rules):
    def decorate(func):
        signature = inspect.signature(func)
        names = list(signature.parameters)
        defaults = {n: p.default for n, p in signature.parameters.items()}

        @functools.wraps(func)
        def checked(*args, **kwargs):
            try:
                given = signature.bind(*args, **kwargs).arguments
            except TypeError:
                return func(*args, **kwargs)
            for name, rule in zip(names, rules):
                if name not in given or (given[name] is None and defaults[name] is None):
                    continue
                if not _fits(rule, given[name]):
                    raise ArgumentValidationError("%s(): argument %s=%r is not %s"
                                                  % (func.__name__, name, given[name], _describe(rule)))
            return func(*args, **kwargs)

        return checked

    return decorate
