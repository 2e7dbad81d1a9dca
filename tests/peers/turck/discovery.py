"""Fake Turck discovery responders on UDP port 58553.

Directed: one responder per master address (127.0.40.N:58553). Broadcast: one listener on
the broadcast address of the test network, answering from each master's own address.
`variant` changes the reply: "short" (255 bytes), "long" (257), "head05", "utf8" (master
name not UTF-8), "rid2c", "foreign_ip" (the payload names another address).
"""
from ..udp import UdpPeer
from .codec import discovery_reply

PORT = 58553


class FakeTurckDiscovery:
    def __init__(self, listen, masters, variant=None, port=PORT):
        """`listen`: the address to listen on; `masters`: {ip: (mac, master name, station name)}."""
        self.masters = dict(masters)
        self.variant = variant
        self.peer = UdpPeer(listen, port, self._handle)

    @property
    def requests(self):
        return self.peer.requests

    def _reply(self, ip, mac, name, station):
        v = self.variant
        kwargs = {}
        if v == "short":
            kwargs["size"] = 255
        elif v == "long":
            kwargs["size"] = 257
        elif v == "head05":
            kwargs["head"] = b"\x5E\x13\x06\x03\x05"
        elif v == "utf8":
            name = b"\xff\xfe-bad"
        elif v == "rid2c":
            kwargs["rid"] = 0x2C
        payload_ip = "10.9.8.7" if v == "foreign_ip" else ip
        return discovery_reply(payload_ip, mac, name, station, **kwargs)

    def _handle(self, data, sender):
        return [(ip, self._reply(ip, *info)) for ip, info in self.masters.items()]

    def stop(self):
        self.peer.stop()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
