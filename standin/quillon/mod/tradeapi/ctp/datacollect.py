"""Stand-in for the machine-information collector of the futures log-in."""
import platform
import socket


def get_system_info():
    """Machine information as bytes: host name, operating system and machine."""
    return "|".join([socket.gethostname(), platform.system(), platform.release(),
                     platform.machine()]).encode("utf-8")
