"""Stand-in for the package's error classes."""


class ContactServerError(Exception):
    """A remote service could not be reached or answered with a failure;
    `code` is the status it gave, when it gave one."""

    def __init__(self, message="", code=None):
        super().__init__(message or "contact server error (code %s)" % (code,))
        self.message = message
        self.code = code
