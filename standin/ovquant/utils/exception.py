"""Stand-in for the engine's own error types."""


class EngineError(Exception):
    """An error the engine raises on purpose, with a message for the user."""


class PhaseError(EngineError):
    """An API function called outside the phases that allow it."""


class InvalidArgument(EngineError):
    """An API function given an argument it cannot use."""


class OVInvalidArgument(EngineError):
    """A research query given an argument it cannot use."""
