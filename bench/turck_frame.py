"""Benchmarks of the Turck frame codec, each figure with the ratio it is judged by.

- CRC-16/MCRF4XX of a 4 KiB block: TurckIpBaseDriver._crc against the spelled-out
  algorithm in plain Python (reflect each byte, shift eight times, reflect the result)
  (goal: at least 20x).
- A 1 KiB GOM write frame built and its reply checked: _reqTcp + _decodeTcp against the
  same work in plain Python (goal: at least 20x).

    python bench/turck_frame.py
"""
import struct
import time

from kestrix.base import _Corvane

B = _Corvane.TurckIpBaseDriver
REFLECT = [int("{:08b}".format(i)[::-1], 2) for i in range(256)]


def reflect16(v):
    return int("{:016b}".format(v)[::-1], 2)


def crc_py(data):
    crc = 0xFFFF
    for b in data:
        crc ^= REFLECT[b] << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x1021) if crc & 0x8000 else crc << 1
        crc &= 0xFFFF
    return reflect16(crc)


def req_py(idx, gom, port, data):
    frame = bytes([0xAA, idx, 0x09]) + struct.pack("<H", 8 + len(data)) + gom + bytes([0, port, 0])
    frame += struct.pack("<H", len(data)) + data
    return frame + struct.pack("<H", crc_py(frame))


def check_py(idx, reply):
    n = struct.unpack_from("<H", reply, 3)[0]
    assert reply[:3] == bytes([0xAA, idx, 0x49]) and len(reply) == n + 7
    assert struct.unpack_from("<H", reply, len(reply) - 2)[0] == crc_py(reply[:-2])
    return reply[5:-2]


def best(call, count):
    times = []
    for _ in range(5):
        start = time.perf_counter()
        for _ in range(count):
            call()
        times.append((time.perf_counter() - start) / count)
    return min(times)


def report(name, fast, slow, goal):
    ratio = slow / fast
    print("%-34s %9.1f us  python %9.1f us  ratio %6.1fx  goal >= %dx  %s"
          % (name, fast * 1e6, slow * 1e6, ratio, goal, "ok" if ratio >= goal else "MISSED"))
    return ratio >= goal


def main():
    data = bytes(range(256)) * 16
    assert B._crc(data) == crc_py(data)
    ok = report("CRC-16/MCRF4XX of 4 KiB", best(lambda: B._crc(data), 200), best(lambda: crc_py(data), 5), 20)

    gom, payload = bytes.fromhex("391044"), bytes(range(256)) * 4
    body = bytes([0xAA, 72, 0x49]) + struct.pack("<H", len(payload)) + payload
    reply = body + struct.pack("<H", crc_py(body))
    assert B._reqTcp(72, gom, 0, payload) == req_py(72, gom, 0, payload)
    assert B._decodeTcp(72, reply) == check_py(72, reply)
    fast = best(lambda: (B._reqTcp(72, gom, 0, payload), B._decodeTcp(72, reply)), 200)
    slow = best(lambda: (req_py(72, gom, 0, payload), check_py(72, reply)), 5)
    ok = report("1 KiB frame built and checked", fast, slow, 20) and ok
    return ok


if __name__ == "__main__":
    raise SystemExit(0 if main() else 1)
