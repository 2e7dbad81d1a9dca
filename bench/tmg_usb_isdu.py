"""Benchmark of an ISDU read on a TMG master over USB serial, with its cost limit.

An ISDU read through the device driver TmgUsbSerial (request built by the protocol core,
written, reply cut from the serial byte stream, checked and split) against the bare round
trip of the same telegrams to the same fake master on a pseudo-terminal through pySerial,
paced like the driver: the driver pauses 0.0001 s after every write before it reads the
reply, so the bare round trip makes the same pause (goal: at most 2x). The fake master runs
in a process of its own.

    python bench/tmg_usb_isdu.py
"""
import multiprocessing
import os
import sys
import time

import serial
import serial.tools.list_ports

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))

from peers.tmg_usb.master import TmgUsbPeer  # noqa: E402
from support.api import install_api  # noqa: E402

from kestrix.base import _Corvane as V  # noqa: E402

REQUEST = bytes.fromhex("0800020201180000")  # ISDU read, port 1, index 0x18


def best(call, count):
    times = []
    for _ in range(5):
        start = time.perf_counter()
        for _ in range(count):
            call()
        times.append((time.perf_counter() - start) / count)
    return min(times)


TAG = b"application specific tag"


def serve(devices, done):
    """The fake master, in a process of its own so that it shares no interpreter lock
    with the driver."""
    peer = TmgUsbPeer()
    peer.params[(1, 0x18)] = TAG
    devices.put(peer.record())
    done.wait()
    peer.close()


def main():
    install_api(level=3)
    devices, done = multiprocessing.Queue(), multiprocessing.Event()
    server = multiprocessing.Process(target=serve, args=(devices, done))
    server.start()
    record = devices.get(timeout=10)
    reply_length = 6 + len(TAG)
    serial.tools.list_ports.comports = lambda: [record]
    base = V.TmgUsbSerialBaseDriver()
    try:
        master = base.getMaster(record.device, {"eventCollectionSize": 0, "eventCheckPeriod": 0}, True)
        device = V.TmgUsbSerial(master, 1, None)
        device.connect({"activatePorts": "off"})

        def driver_read():
            device.read(0x18, 0)

        def bare_read():
            master.handle.write(REQUEST)
            time.sleep(0.0001)
            master.handle.read(reply_length)

        assert device.read(0x18, 0) == TAG
        fast = best(bare_read, 200)
        slow = best(driver_read, 200)
        ratio = slow / fast
        print("%-34s %9.1f us  bare %9.1f us  ratio %5.2fx  goal <= 2x  %s"
              % ("ISDU read over USB serial", slow * 1e6, fast * 1e6, ratio, "ok" if ratio <= 2 else "MISSED"))
        device.disconnect()
        master.disconnect()
        return ratio <= 2
    finally:
        base.close()
        done.set()
        server.join(10)


if __name__ == "__main__":
    sys.exit(0 if main() else 1)
