"""Fake Turck masters: the TCP master on port 58554 and the UDP discovery responder on
port 58553, with a frame and CRC codec of their own (codec.py)."""
from .codec import crc16, reply_frame, parse_request, discovery_reply
from .master import FakeTurckMaster, IsduTracker, Device
from .discovery import FakeTurckDiscovery
