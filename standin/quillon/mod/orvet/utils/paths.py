"""Stand-in for the platform's path and user helpers."""
import os


def get_user_id():
    """The platform user id, as text (the host sets QUILLON_USER_ID)."""
    return os.environ.get("QUILLON_USER_ID", "0")
