"""Benchmarks of the simulated stack, each figure against its goal.

- Process-data streams at sample times of 1, 5 and 10 ms, each for 2 s (below 10 ms the
  stream timer samples each tick; from 10 ms the simulated master streams "in hardware"
  from a generator timer; both are RepeatTimers): delivered / requested
  samples, requested being the time between the stream's start and its stop divided by the
  sample time. Goal: >= 0.98 at 1 ms, >= 0.99 at 5 and 10 ms.
- ISDU read through Sim -> SimMasterDriver -> SimCore against a bare SimCore.read of the
  same index. Goal: ratio <= 4.
- Memory: 10^5 events raised on the simulated master and taken by the event check into a
  callback, and 10^5 stream samples taken into a stream callback; resident memory after
  warm-up grows by at most 1 MiB. The stream table keeps every sample by design, so its
  rows are emptied between batches: the figure is what the sample path itself keeps.

    python bench/simulator.py [seconds per stream, default 2]
"""
import gc
import sys
import time

import benchlib  # noqa: F401  (puts tests/ on the path)
import psutil

import kestrix.base.Tarvosk as Tarvosk
import kestrix.base._Corvane  # noqa: F401
from kestrix.base import _Quellin
from kestrix.base._CorvaneBase import Corvane
from support.api import install_api
from support.device_description import sample_device

PORT = 1
MIB = 1024 * 1024
STREAM_GOALS = {1: 0.98, 5: 0.99, 10: 0.99}


def rss():
    gc.collect()
    return psutil.Process().memory_info().rss


def isdu_reads(goals, drv, count=5000):
    index = 65
    core = drv.core
    stack, bare = benchlib.alternating([lambda: drv.read(index), lambda: core.read(index)], count)
    goals.check("ISDU read: stack / bare SimCore.read", stack / bare, 4.0, at_least=False,
                detail="%.0f reads/s through the stack" % (1 / stack))


def stream(goals, drv, master, sampleTimeMs, seconds):
    start = time.perf_counter()
    drv.streamProcessDataStart(None, sampleTimeMs)
    mode = "timed sampling" if master._pdTimedReading else "hardware stream"
    time.sleep(seconds)
    elapsed = time.perf_counter() - start  # the samples produced up to the stop call are asked for
    table = drv.streamProcessDataStop()
    delivered = len(table.rows)
    requested = elapsed * 1000.0 / sampleTimeMs
    goals.check("stream at %2d ms: delivered / requested" % sampleTimeMs, delivered / requested,
                STREAM_GOALS[sampleTimeMs], fmt="%.3f", detail="%d of %.0f samples in %.2f s, %s"
                % (delivered, requested, elapsed, mode))


def growth(run, warmup, total, batch):
    """Resident memory growth (bytes) over `total` items after `warmup` items, in batches."""
    for _ in range(warmup // batch):
        run(batch)
    before = rss()
    for _ in range(total // batch):
        run(batch)
    return rss() - before


def event_memory(goals, master, desc, total):
    received = [0]

    def callback(*args):
        received[0] += 1
    master.setEventCallback(None, callback, desc)
    E = Corvane
    count = [0]

    def run(n):
        for k in range(n):
            master.triggerEvent(PORT, 0x1800 + k % 16, E.EventType.WARNING, E.EventMode.APPEARED,
                                E.EventSource.DEVICE)
            if k % 10 == 9:
                master._eventTimerCallback()
        master._eventTimerCallback()
        count[0] += n
    grown = growth(run, total // 10, total, 1000)
    master.setEventCallback(None, None)
    goals.check("memory: %d events into a callback (MiB)" % total, grown / MIB, 1.0, at_least=False,
                fmt="%.3f", detail="%d events reached the callback" % received[0])


def stream_memory(goals, drv, master, total):
    blocks = [0]

    def callback(cdata):
        blocks[0] += len(cdata["index"])
    drv.streamProcessDataStart(None, 2550, callback=callback)
    table = master.getStreamTable()
    lock = master._commThreadLock
    sample = b"\x00\x01\x02\x03"

    def run(n):
        with lock:
            if master._pdTimedReading:
                for _ in range(n):
                    master.readStreamProcessData()
            else:
                queue = master.core._pdStreamData
                for i in range(0, n, 100):
                    for _ in range(100):
                        queue.put(sample)
                    master.readStreamProcessData()
            table.clear_rows()
    try:
        grown = growth(run, total // 10, total, 1000)
    finally:
        drv.streamProcessDataStop()
    goals.check("memory: %d stream samples into a callback (MiB)" % total, grown / MIB, 1.0,
                at_least=False, fmt="%.3f", detail="%d samples reached the callback" % blocks[0])


def main(argv):
    seconds = float(argv[1]) if len(argv) > 1 else 2.0
    goals = benchlib.Goals("bench/simulator.py")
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
        for sampleTimeMs in (1, 5, 10):
            stream(goals, drv, master, sampleTimeMs, seconds)
        isdu_reads(goals, drv)
        event_memory(goals, master, desc, 100000)
        stream_memory(goals, drv, master, 100000)
        drv.disconnect()
        master.disconnect()
    finally:
        base.close()
    return goals.summary()


if __name__ == "__main__":
    sys.exit(main(sys.argv))
