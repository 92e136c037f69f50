"""Stand-in for the package's internationalisation: messages pass unchanged."""


def gettext(message):
    return message
