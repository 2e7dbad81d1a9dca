"""Benchmarks of the simulated stack, each figure with the ratio it is judged by.

- ISDU reads per second through the device driver, the master driver and the simulated
  device; ratio: time of one stack call / time of a bare call of the same simulated device
  function (SimCore.read).
- Process-data stream at sample times of 1, 5 and 10 ms; ratio: delivered samples /
  requested samples (the time between the stream's start and its stop divided by the
  sample time).

    python bench/simulator.py [seconds per stream, default 1]
"""
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests"))  # the device-object stand-ins

import kestrix.base.Tarvosk as Tarvosk  # noqa: E402
import kestrix.base._Corvane  # noqa: E402,F401
from kestrix.base import _Quellin  # noqa: E402
from support.api import install_api  # noqa: E402
from support.device_description import sample_device  # noqa: E402

PORT = 1


def timed(call, count):
    start = time.perf_counter()
    for _ in range(count):
        call()
    return (time.perf_counter() - start) / count


def isdu_reads(drv, count=5000):
    index = 65
    core = drv.core
    stack = timed(lambda: drv.read(index), count)
    bare = timed(lambda: core.read(index), count)
    print("ISDU read through Sim -> SimMasterDriver -> SimCore: %8.0f reads/s" % (1 / stack))
    print("  ratio stack call / bare SimCore.read:               %8.2f" % (stack / bare))


def stream(drv, desc, sampleTimeMs, seconds):
    drv.streamProcessDataStart(None, sampleTimeMs, iodd=desc)
    start = time.perf_counter()
    time.sleep(seconds)
    elapsed = time.perf_counter() - start
    table = drv.streamProcessDataStop()
    delivered = len(table.rows)
    requested = elapsed * 1000.0 / sampleTimeMs
    print("stream at %2d ms: %6d samples delivered in %.2f s, ratio delivered / requested: %.3f"
          % (sampleTimeMs, delivered, elapsed, delivered / requested))


def main(argv):
    seconds = float(argv[1]) if len(argv) > 1 else 1.0
    api = install_api(1)
    if _Quellin.IoddBaseDriver.globalStat is None:
        _Quellin.IoddBaseDriver.globalStat = Tarvosk.Statistics([_Quellin.Sim])
    base = _Quellin.SimBaseDriver()
    try:
        master = base.getSimMasterDrivers("sim")
        master.connect()
        desc = sample_device(api=api)
        drv = desc.createSim(master, PORT)
        drv.connect({})
        drv.setReadProcessData(lambda i: (i.to_bytes(4, "big"), [False]))
        isdu_reads(drv)
        for sampleTimeMs in (1, 5, 10):
            stream(drv, desc, sampleTimeMs, seconds)
        drv.disconnect()
        master.disconnect()
    finally:
        base.close()


if __name__ == "__main__":
    main(sys.argv)
