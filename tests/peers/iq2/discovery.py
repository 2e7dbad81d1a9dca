"""Fake IQ2 discovery responders on UDP port 30718 of loopback addresses.

`Iq2Responder(host, mac)` answers the 4-byte discovery request that reaches `host:30718`
(bound with SO_REUSEPORT beside the driver's 0.0.0.0:30718) or, with `broadcast=True`,
the broadcast to 127.255.255.255:30718; it answers from `host`. `size` sets the reply
length (at least 30 for a valid reply), `copies` how often each reply is sent.
"""
import socket
import threading

PORT = 30718
REQUEST = b"\x00\x01\x00\xf6"


class Iq2Responder:
    def __init__(self, host, mac=b"\x00\x1a\x2b\x3c\x4d\x5e", size=30, copies=1, broadcast=False):
        self.host = host
        self.mac = mac
        self.size = size
        self.copies = copies
        self.requests = 0
        listen = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        listen.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
        listen.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listen.bind(("127.255.255.255" if broadcast else host, PORT))
        listen.settimeout(0.05)
        self._listen = listen
        self._send = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self._send.bind((host, 0))
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._serve, name="IQ2 discovery %s" % host, daemon=True)
        self._thread.start()

    def reply(self):
        data = bytearray(max(self.size, 0))
        data[24:30] = self.mac[: max(0, min(6, self.size - 24))]
        return bytes(data[: self.size])

    def _serve(self):
        while not self._stop.is_set():
            try:
                data, sender = self._listen.recvfrom(1024)
            except socket.timeout:
                continue
            except OSError:
                return
            if data != REQUEST:
                continue
            self.requests += 1
            for _ in range(self.copies):
                self._send.sendto(self.reply(), sender)

    def close(self):
        self._stop.set()
        self._thread.join(5)
        self._listen.close()
        self._send.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
