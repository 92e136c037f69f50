"""Stand-in for the packet types of the local trading-client protocol."""
from enum import Enum


class PacketType(Enum):
    Heartbeat = 0
    Request = 1
    Response = 2
    Push = 3
