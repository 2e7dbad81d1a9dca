"""The Turck frames as the fake masters speak them (written apart from the driver's codec).

CRC-16/MCRF4XX: reflected polynomial 0x8408, initial value 0xFFFF, no final XOR.
"""
import struct


def crc16(data):
    crc = 0xFFFF
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ 0x8408 if crc & 1 else crc >> 1
    return crc


def with_crc(body):
    return body + struct.pack("<H", crc16(body))


def reply_frame(idx, content, reply_id=0x49, length=None):
    """AA idx id n(LE16) content CRC; `length` overrides the length field."""
    n = len(content) if length is None else length
    return with_crc(bytes([0xAA, idx & 0xFF, reply_id]) + struct.pack("<H", n) + content)


class Request:
    def __init__(self, idx, reqid, gom=b"", port=0, data=b"", raw=b""):
        self.idx, self.reqid, self.gom, self.port, self.data, self.raw = idx, reqid, gom, port, data, raw

    def __repr__(self):
        return "Request(%d, %s, port=%d, data=%s)" % (self.idx, self.gom.hex(" "), self.port, self.data.hex(" "))


def parse_request(frame):
    """A request frame as a Request; ValueError for a frame that is not one."""
    if len(frame) < 7 or frame[0] != 0xAA:
        raise ValueError("not a request: %r" % frame)
    if crc16(frame[:-2]) != struct.unpack("<H", frame[-2:])[0]:
        raise ValueError("bad CRC: %r" % frame)
    idx, reqid = frame[1], frame[2]
    (rlen,) = struct.unpack("<H", frame[3:5])
    if reqid == 0x01:
        return Request(idx, reqid, raw=frame)
    gom = frame[5:8]
    port = frame[9]
    (dlen,) = struct.unpack("<H", frame[11:13])
    data = frame[13:-2]
    if rlen != 8 + len(data) or (data and dlen != len(data)):
        raise ValueError("bad lengths: %r" % frame)
    return Request(idx, reqid, gom, port, data, frame)


def discovery_reply(ip, mac, master_name, station_name, rid=0x2D, head=b"\x5E\x13\x06\x03\x04", size=256):
    """A discovery reply: IP least significant byte first at 8, MAC at 20, names, rid at 141."""
    out = bytearray(256)
    out[0:5] = head
    out[8:12] = bytes(reversed([int(x) for x in ip.split(".")]))
    out[20:26] = bytes.fromhex(mac.replace(":", ""))
    name = master_name if isinstance(master_name, bytes) else master_name.encode()
    out[44 : 44 + min(len(name), 97)] = name[:97]
    out[141] = rid
    station = station_name if isinstance(station_name, bytes) else station_name.encode()
    out[148 : 148 + min(len(station), 108)] = station[:108]
    out = bytes(out)
    if size < 256:
        return out[:size]
    return out + bytes(size - 256)
