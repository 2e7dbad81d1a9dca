"""Each vendor family's codec against a straightforward pure-Python version of the same
algorithm written here, both fed the same input; every pair is first checked to give the
same result. Figure: time of the Python version / time of the codec, as Python code calls it.

Goals: bulk work (frames with a CRC over 1 KiB, data-storage images of 2 KiB) >= 20x;
small telegrams and checksums >= 3x.

    python bench/codecs.py [family ...]     (default: every family that is built)
"""
import struct
import sys
import threading

import benchlib

from kestrix.base import _Corvane
from kestrix.base._CorvaneBase import Corvane

BULK, SMALL = 20.0, 3.0


# ---- pure-Python versions --------------------------------------------------------------

def crc16_xmodem(data, crc=0xFFFF):
    """CRC-16 (polynomial 0x1021), one byte at a time, as the TMG data-storage image uses it."""
    for b in data:
        crc &= 0xFFFF
        t = (crc >> 8) ^ b
        t ^= t >> 4
        crc = (crc << 8) ^ (t << 12) ^ (t << 5) ^ t
    return crc & 0xFFFF


def tmg_ds_image(vid, did, chksum, indexList, dsdata):
    content = b"".join(struct.pack("<HBB", i, s, len(dsdata[i][s])) + dsdata[i][s] for i, s in indexList)
    body = struct.pack("<H", 13 + len(content)) + struct.pack(">IH", chksum, vid) + struct.pack(">I", did)[1:]
    body += b"\x00\x00" + content
    return struct.pack("<H", crc16_xmodem(body)) + body


def tmg_ds_read(chunks):
    image = b"".join(chunks[i] for i in range(len(chunks)))
    if struct.unpack_from("<H", image, 2)[0] != len(image) - 2:
        raise ValueError("length")
    if crc16_xmodem(image[2:]) != struct.unpack_from("<H", image, 0)[0]:
        raise ValueError("crc")
    chksum, vid = struct.unpack_from(">IH", image, 4)
    did = int.from_bytes(image[10:13], "big")
    indexList, dsdata, i, content = [], {}, 0, image[15:]
    while i < len(content):
        index, sub, n = struct.unpack_from("<HBB", content, i)
        indexList.append((index, sub))
        dsdata.setdefault(index, {})[sub] = content[i + 4:i + 4 + n]
        i += 4 + n
    return vid, did, chksum, indexList, dsdata


def tmg_split(telegram, confCode, retPort):
    """The check and split of a received TMG telegram: marker, declared length, reply code."""
    if telegram[2] != 0x02:
        raise ValueError("Invalid data format")
    declared = telegram[0] | telegram[1] << 8
    if len(telegram) < declared:
        raise ValueError("Wrong data length")
    if telegram[3] != confCode:
        return None, telegram[3:], None
    if retPort:
        return telegram[5:], telegram[3], telegram[4]
    return telegram[4:], telegram[3], None


REFLECT = [int("{:08b}".format(i)[::-1], 2) for i in range(256)]


def crc16_mcrf4xx(data):
    """CRC-16/MCRF4XX spelled out: each byte reflected, shifted in bit by bit, the result reflected."""
    crc = 0xFFFF
    for b in data:
        crc ^= REFLECT[b] << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x1021) if crc & 0x8000 else crc << 1
        crc &= 0xFFFF
    return int("{:016b}".format(crc)[::-1], 2)


def turck_request(idx, gom, port, data):
    frame = bytes([0xAA, idx, 0x09]) + struct.pack("<H", 8 + len(data)) + gom + bytes([0, port, 0])
    frame += struct.pack("<H", len(data)) + data
    return frame + struct.pack("<H", crc16_mcrf4xx(frame))


def turck_decode(idx, reply):
    n = struct.unpack_from("<H", reply, 3)[0]
    if reply[:3] != bytes([0xAA, idx, 0x49]) or len(reply) != n + 7:
        raise ValueError("frame")
    if struct.unpack_from("<H", reply, len(reply) - 2)[0] != crc16_mcrf4xx(reply[:-2]):
        raise ValueError("crc")
    return reply[5:-2]


def ifm_usb_frame(payload):
    """The ifm USB frame: 01 01, the payload length XOR 2^36 as ten hex digits, the payload."""
    return b"\x01\x01" + b"%X" % (len(payload) ^ (1 << 36)) + payload


def ifm_usb_length(header):
    if header[:2] != b"\x01\x01" or len(header) != 12:
        raise ValueError("bad header")
    length = int(header[2:], 16) ^ (1 << 36)
    if length > 4 * 1024 * 1024:
        raise ValueError("too long")
    return length


class MemoryLine:
    """A serial handle in memory: what is written is kept, reads hand out `reply`."""

    is_open = True

    def __init__(self, reply):
        self.reply, self.pos, self.written = reply, 0, b""

    def reset_input_buffer(self):
        self.pos = 0

    def write(self, data):
        self.written = data

    def read(self, n):
        chunk = self.reply[self.pos:self.pos + n]
        self.pos += n
        return chunk


def iqi_checksum(telegram):
    """The 6-bit IQI checksum: seed 0x52, the channel bits of byte 1, bytes 2 on, folded."""
    s = 0x52 ^ (telegram[1] & 0xC0)
    for b in telegram[2:]:
        s ^= b
    bit = [(s >> i) & 1 for i in range(8)]
    return ((bit[7] ^ bit[5] ^ bit[3] ^ bit[1]) << 5 | (bit[6] ^ bit[4] ^ bit[2] ^ bit[0]) << 4
            | (bit[7] ^ bit[6]) << 3 | (bit[5] ^ bit[4]) << 2 | (bit[3] ^ bit[2]) << 1 | (bit[1] ^ bit[0]))


def cycle_time(byte):
    if byte == 0:
        return None, "none"
    m, base = byte & 0x3F, (byte >> 6) & 3
    if base > 2:
        return -1, "invalid (%d)" % byte
    ms = 0.1 * m if base == 0 else 6.4 + 0.4 * m if base == 1 else 32 + 1.6 * m
    return ms, "%.1fms" % ms


def pd_length(byte, isPdIn):
    n = byte & 0x1F
    if byte & 0x80:
        kind, length = "%d octets" % (n + 1), n + 1
    elif n:
        kind, length = "%d bits" % n, (n + 7) // 8
    else:
        kind, length = "none", 0
    d = {"Type": kind, "Byte Length": length}
    if isPdIn:
        d["SIO Supported"] = bool(byte & 0x40)
    return d


def page1(page, parseMseqCapability):
    pdIn, pdOut = pd_length(page[5], True), pd_length(page[6], False)
    ms, text = cycle_time(page[1])
    info = {
        "Device ID": int.from_bytes(bytes(page[9:12]), "big"),
        "Vendor ID": int.from_bytes(bytes(page[7:9]), "big"),
        "IO-Link Version ID": "%d.%d" % (page[4] >> 4, page[4] & 0x0F),
        "Master Cycle Time": text,
        "Min Cycle Time": cycle_time(page[2])[1],
        "Process Data Input Length": pdIn,
        "Process Data Output Length": pdOut,
        "Frame Capability": parseMseqCapability(page[3], pdIn["Byte Length"], pdOut["Byte Length"]),
    }
    return info, pdIn["Byte Length"], pdOut["Byte Length"], ms


# ---- the cases, one function per family ------------------------------------------------

def tmg_cases():
    T = _Corvane.TmgMasterDriver
    indexList = [(0x40 + i // 4, i % 4) for i in range(16)]
    dsdata = {}
    for index, sub in indexList:
        dsdata.setdefault(index, {})[sub] = bytes([index & 0xFF, sub] * 64)
    args = (0x0456, 0x010203, 0x11223344, indexList, dsdata)
    image = T._genDataStorageData(*args, 0)
    assert image == tmg_ds_image(*args) and len(image) > 2048
    chunks = {i: image[o:o + 128] for i, o in enumerate(range(0, len(image), 128))}
    assert T._processDataStorageData(len(chunks), chunks)[:5] == tmg_ds_read(chunks)
    data = bytes(range(256)) * 8
    assert T._crc16Xmodem(data) == crc16_xmodem(data)
    yield ("TMG data-storage image encode (2 KiB + CRC)", BULK,
           lambda: T._genDataStorageData(*args, 0), lambda: tmg_ds_image(*args), 50)
    yield ("TMG data-storage image decode (2 KiB + CRC)", BULK,
           lambda: T._processDataStorageData(len(chunks), chunks), lambda: tmg_ds_read(chunks), 50)
    yield ("TMG CRC-16 of 2 KiB", BULK, lambda: T._crc16Xmodem(data), lambda: crc16_xmodem(data), 50)
    if hasattr(_Corvane, "TmgIpBaseDriver"):
        split = _Corvane.TmgIpBaseDriver._processTMGmsg
        reply = bytes.fromhex("1400020901") + bytes(range(15))  # page 1 of port 1
        assert split(reply, 9, True) == tmg_split(reply, 9, True)
        yield ("TMG telegram check and split (20 bytes)", SMALL, lambda: split(reply, 9, True),
               lambda: tmg_split(reply, 9, True), 20000,
               ("the result alone (a slice and a 3-tuple)", lambda: (reply[5:], 9, 1)))


def turck_cases():
    B = _Corvane.TurckIpBaseDriver
    gom, payload = bytes.fromhex("391044"), bytes(range(256)) * 4
    body = bytes([0xAA, 72, 0x49]) + struct.pack("<H", len(payload)) + payload
    reply = body + struct.pack("<H", crc16_mcrf4xx(body))
    assert B._reqTcp(72, gom, 0, payload) == turck_request(72, gom, 0, payload)
    assert B._decodeTcp(72, reply) == turck_decode(72, reply)
    yield ("Turck frame build (1 KiB + CRC)", BULK, lambda: B._reqTcp(72, gom, 0, payload),
           lambda: turck_request(72, gom, 0, payload), 20)
    yield ("Turck frame decode (1 KiB + CRC)", BULK, lambda: B._decodeTcp(72, reply),
           lambda: turck_decode(72, reply), 20)
    data = bytes(range(256)) * 16
    assert B._crc(data) == crc16_mcrf4xx(data)
    yield ("Turck CRC-16/MCRF4XX of 4 KiB", BULK, lambda: B._crc(data), lambda: crc16_mcrf4xx(data), 10)


def ifm_cases():
    """The USB frame of an ifm request and its reply, through the master's exchange on a
    serial line in memory (no pause after the write), against the same framing in Python."""
    M = _Corvane.IfmUsbSerialMasterDriver
    request = '{"code": "request", "cid": 7, "adr": "/iolinkmaster/port[1]/iolinkdevice/iolreadacyclic", ' \
              '"data": {"index": 16, "subindex": 0}}'
    answer = b'{"cid": 7, "data": {"value": "41434D4520736E736F72"}, "code": 200}'
    line = MemoryLine(ifm_usb_frame(answer))
    master = M.__new__(M)
    master.__dict__.update(address="ifm-bench", handle=line, _recvRetries=2, _hasConnErr=False,
                           _lastEventCheckTime=0.0, _wireLock=threading.Lock())
    assert master._sendRcvNoLock(None, request, None, 0) == answer
    assert line.written == ifm_usb_frame(request.encode("ascii"))
    pyline = MemoryLine(ifm_usb_frame(answer))

    def python_exchange():
        pyline.reset_input_buffer()
        pyline.write(ifm_usb_frame(request.encode("ascii")))
        return pyline.read(ifm_usb_length(pyline.read(12)))
    assert python_exchange() == answer
    head, body = ifm_usb_frame(answer)[:12], answer
    frame = ifm_usb_frame(request.encode("ascii"))

    def line_alone():
        pyline.reset_input_buffer()
        pyline.write(frame)
        pyline.read(12)
        return pyline.read(len(body))
    yield ("ifm USB frame out and in (120-byte request)", SMALL,
           lambda: master._sendRcvNoLock(None, request, None, 0), python_exchange, 20000,
           ("the four line calls alone, no framing", line_alone))


def iq2_cases():
    M = _Corvane.Iq2MasterDriver
    for name, telegram in (("5-byte telegram", bytes.fromhex("0475261234")),
                           ("longest telegram, 256 bytes", bytes([0xFF, 0x40]) + bytes(range(254)))):
        assert M._calc6bitChecksum(telegram) == iqi_checksum(telegram)
        yield ("IQI checksum (%s)" % name, SMALL, lambda t=telegram: M._calc6bitChecksum(t),
               lambda t=telegram: iqi_checksum(t), 20000)


def page1_cases():
    parse = __import__("kestrix.base.Tarvosk", fromlist=["x"]).parseMseqCapability
    page = [0x00, 0x0A, 0x02, 0x2B, 0x11, 0x82, 0x41, 0x01, 0x4F, 0x00, 0x01, 0x02, 0, 0, 0, 0]
    assert Corvane.parseDirectParameterPage(page) == page1(page, parse)
    yield ("page-1 decode (16 bytes)", SMALL, lambda: Corvane.parseDirectParameterPage(page),
           lambda: page1(page, parse), 10000)


FAMILIES = {  # family: (the class and the operation that show it is built, its cases)
    "tmg": (("TmgMasterDriver", "_crc16Xmodem"), tmg_cases),
    "turck": (("TurckIpBaseDriver", "_reqTcp"), turck_cases),
    "ifm": (("IfmUsbSerialMasterDriver", "_sendRcvNoLock"), ifm_cases),
    "iq2": (("Iq2MasterDriver", "_calc6bitChecksum"), iq2_cases),
    "page1": (None, page1_cases),
}


def main(argv):
    goals = benchlib.Goals("bench/codecs.py")
    chosen = argv[1:] or list(FAMILIES)
    for family in chosen:
        built, cases = FAMILIES[family]
        if built is not None and not hasattr(getattr(_Corvane, built[0], None), built[1]):
            print("%-46s not built" % family)
            continue
        for label, goal, fast, slow, count, *floor in cases():
            calls = [fast, slow] + [f[1] for f in floor]
            tf, ts, *tl = benchlib.alternating(calls, count)
            goals.check(label + ": python / codec", ts / tf, goal, fmt="%.1f",
                        detail="codec %.2f us, python %.2f us" % (tf * 1e6, ts * 1e6))
            for (what, _), t in zip(floor, tl):
                # What any codec called from Python pays here whatever its own speed: the
                # python version's time over this is the most the figure can reach.
                print("  reference: %s %.2f us; python / that = %.1f (the highest figure reachable)"
                      % (what, t * 1e6, ts / t))
    return goals.summary()


if __name__ == "__main__":
    sys.exit(main(sys.argv))
