"""The IQI telegram as an IQ2 master sees it, written for the fake from the protocol
description: length byte, channel with 6-bit checksum, command, data."""

SEED = 0x52


def checksum(telegram):
    """6-bit checksum: seed, byte 1's channel bits, every byte from byte 2 on, folded."""
    s = SEED ^ (telegram[1] & 0xC0)
    for b in telegram[2:]:
        s ^= b
    bits = [(s >> i) & 1 for i in range(8)]
    c5 = bits[7] ^ bits[5] ^ bits[3] ^ bits[1]
    c4 = bits[6] ^ bits[4] ^ bits[2] ^ bits[0]
    c3 = bits[7] ^ bits[6]
    c2 = bits[5] ^ bits[4]
    c1 = bits[3] ^ bits[2]
    c0 = bits[1] ^ bits[0]
    return (c5 << 5) | (c4 << 4) | (c3 << 3) | (c2 << 2) | (c1 << 1) | c0


def frame(channel, code, data=b""):
    """A telegram with a correct checksum: code is the command (or confirmation)."""
    t = bytearray([len(data) + 2, channel & 0xC0, code]) + bytes(data)
    t[1] |= checksum(t)
    return bytes(t)


def error_frame(code):
    """An error reply: channel bits 0, the 16-bit code in bytes 2-3."""
    t = bytearray([3, 0, code >> 8, code & 0xFF])
    t[1] |= checksum(t)
    return bytes(t)


def cached_isdu_frame(read, index, subindex, code):
    t = bytearray([9, 0, 0x12, 0x56, 1 if read else 2, index >> 8, index & 0xFF, subindex, code >> 8, code & 0xFF])
    t[1] |= checksum(t)
    return bytes(t)


def split_telegrams(buffer):
    """Complete telegrams at the front of `buffer` and the rest."""
    out = []
    while buffer and len(buffer) >= buffer[0] + 1:
        n = buffer[0] + 1
        out.append(bytes(buffer[:n]))
        buffer = buffer[n:]
    return out, buffer
