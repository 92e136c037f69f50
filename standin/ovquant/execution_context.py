"""Stand-in for the engine's execution context: which phase of the run the
strategy code is in, and the guard that limits API functions to phases."""
from functools import wraps

from ovquant.utils.exception import PhaseError


class ExecutionContext(object):
    _stack = []

    def __init__(self, phase):
        self.phase = phase

    def __enter__(self):
        ExecutionContext._stack.append(self.phase)
        return self

    def __exit__(self, *exc_info):
        ExecutionContext._stack.pop()
        return False

    @classmethod
    def current_phase(cls):
        return cls._stack[-1] if cls._stack else None

    @staticmethod
    def enforce_phase(*phases):
        def decorator(func):
            @wraps(func)
            def guarded(*args, **kwargs):
                phase = ExecutionContext.current_phase()
                if phase not in phases:
                    raise PhaseError("You cannot call %s when executing %s" % (func.__name__, phase))
                return func(*args, **kwargs)

            return guarded

        return decorator
