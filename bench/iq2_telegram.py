"""Benchmark of the IQ2 telegram checksum: the driver's 6-bit checksum against a
straightforward pure-Python version of the same algorithm; goal: at least 3x for a small
telegram and for the longest one.

    python bench/iq2_telegram.py
"""
import time

import kestrix.base._Corvane as V

GOAL = 3.0


def checksum_py(telegram):
    s = 0x52 ^ (telegram[1] & 0xC0)
    for b in telegram[2:]:
        s ^= b
    bit = [(s >> i) & 1 for i in range(8)]
    return ((bit[7] ^ bit[5] ^ bit[3] ^ bit[1]) << 5 | (bit[6] ^ bit[4] ^ bit[2] ^ bit[0]) << 4
            | (bit[7] ^ bit[6]) << 3 | (bit[5] ^ bit[4]) << 2 | (bit[3] ^ bit[2]) << 1 | (bit[1] ^ bit[0]))


def timed(call, count):
    start = time.perf_counter()
    for _ in range(count):
        call()
    return (time.perf_counter() - start) / count


def main():
    ok = True
    native = V.Iq2MasterDriver._calc6bitChecksum
    for name, telegram in (("small telegram (5 bytes)", bytes.fromhex("0475261234")),
                           ("longest telegram (256 bytes)", bytes([0xFF, 0x40]) + bytes(range(254)))):
        assert native(telegram) == checksum_py(telegram)
        ratio = timed(lambda: checksum_py(telegram), 20000) / timed(lambda: native(telegram), 20000)
        print("IQ2 checksum, %s: %.1fx pure Python (goal >= %.0fx)" % (name, ratio, GOAL))
        ok = ok and ratio >= GOAL
    return 0 if ok else 1


if __name__ == "__main__":
    raise SystemExit(main())
