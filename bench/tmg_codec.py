"""Benchmarks of the TMG codecs, each figure with the ratio it is judged by.

- CRC-16 of a 4 KiB data-storage image: TmgMasterDriver._crc16Xmodem against the same
  byte-at-a-time algorithm in plain Python (goal: at least 20x).
- Data-storage image written and read back (a device's 2 KiB data storage: 16 parameters of
  128 bytes, classic layout, in 128-byte chunks):
  _genDataStorageData + _processDataStorageData against a plain-Python writer and reader of
  the same layout (goal: at least 20x).

    python bench/tmg_codec.py
"""
import struct
import time

from kestrix.base import _Corvane

T = _Corvane.TmgMasterDriver


def crc_py(data, crc=0xFFFF):
    for b in data:
        crc &= 0xFFFF
        t = (crc >> 8) ^ b
        t ^= t >> 4
        crc = (crc << 8) ^ (t << 12) ^ (t << 5) ^ t
    return crc & 0xFFFF


def gen_py(vid, did, chksum, indexList, dsdata):
    content = b"".join(struct.pack("<HBB", i, s, len(dsdata[i][s])) + dsdata[i][s] for i, s in indexList)
    body = struct.pack("<H", 13 + len(content)) + struct.pack(">IH", chksum, vid) + struct.pack(">I", did)[1:]
    body += b"\x00\x00" + content
    return struct.pack("<H", crc_py(body)) + body


def read_py(chunks):
    image = b"".join(chunks[i] for i in range(len(chunks)))
    assert struct.unpack_from("<H", image, 2)[0] == len(image) - 2
    assert crc_py(image[2:]) == struct.unpack_from("<H", image, 0)[0]
    chksum, vid = struct.unpack_from(">IH", image, 4)
    did = int.from_bytes(image[10:13], "big")
    indexList, dsdata, i, content = [], {}, 0, image[15:]
    while i < len(content):
        index, sub, n = struct.unpack_from("<HBB", content, i)
        indexList.append((index, sub))
        dsdata.setdefault(index, {})[sub] = content[i + 4:i + 4 + n]
        i += 4 + n
    return vid, did, chksum, indexList, dsdata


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
    ok = report("CRC-16 of 4 KiB", best(lambda: T._crc16Xmodem(data), 200), best(lambda: crc_py(data), 5), 20)

    indexList = [(0x40 + i // 4, i % 4) for i in range(16)]
    dsdata = {}
    for index, sub in indexList:
        dsdata.setdefault(index, {})[sub] = bytes([index & 0xFF, sub] * 64)
    image = T._genDataStorageData(0x0456, 0x010203, 0x11223344, indexList, dsdata, 0)
    assert image == gen_py(0x0456, 0x010203, 0x11223344, indexList, dsdata)
    chunks = {i: image[o:o + 128] for i, o in enumerate(range(0, len(image), 128))}
    assert T._processDataStorageData(len(chunks), chunks)[:5] == read_py(chunks)

    def fast():
        T._processDataStorageData(len(chunks), chunks)
        T._genDataStorageData(0x0456, 0x010203, 0x11223344, indexList, dsdata, 0)

    def slow():
        read_py(chunks)
        gen_py(0x0456, 0x010203, 0x11223344, indexList, dsdata)

    ok = report("DS image write + read (2 KiB)", best(fast, 50), best(slow, 10), 20) and ok
    return 0 if ok else 1


if __name__ == "__main__":
    raise SystemExit(main())
