"""The whole driver stack without hardware: a simulation base driver, its simulated master
and a simulated IO-Link device, driven through the device driver as an application would.

Runs the scenario twice: with a device description (parameters, process-data record, Data
Storage) and without one (the simulator's built-in identity).

    python examples/main.py            # both scenarios
    python examples/main.py builtin    # one of them: "described" or "builtin"
"""
import os
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests"))  # the device-object stand-ins

import kestrix.base.Tarvosk as Tarvosk  # noqa: E402
import kestrix.base._Corvane  # noqa: E402,F401  (loads the vendor drivers and the global statistics)
from kestrix.base import _Quellin  # noqa: E402
from support.api import install_api  # noqa: E402
from support.device_description import builtin_device, sample_device  # noqa: E402

Master = _Quellin.IoddMasterDriver
Device = _Quellin.Corvane
PORT = 1


def step(text):
    print("\n== %s" % text)


def stream_stop(drv, maxNumber, maxDurationSecs, slack=5.0):
    """Stops the device's stream once its table holds the samples asked for (counted from the
    stream's start) and returns the table.

    A stop that asks for samples bounds the table to them, but gives the stream only a short
    while for its first sample (0.45 s at 10 ms, where a hardware stream's first samples come
    at 0.2 s); a loaded machine can hold the process up longer than that, and the stop then
    raises "No stream data found" and leaves the stream running, still bounded. The stop is
    asked again while the stream runs, until the samples' estimated time and `slack` seconds
    have passed."""
    deadline = time.monotonic() + drv.streamProcessDataEstimatedTime(maxNumber, maxDurationSecs) + slack
    while True:
        try:
            return drv.streamProcessDataStop(maxNumber, maxDurationSecs)
        except Tarvosk.VelmiraException:
            if not drv.isStreamingActive() or time.monotonic() >= deadline:
                raise


def run(kind="described", out=None, logLevel=2):
    """One pass of the scenario with the device of `kind`; files go to the folder `out`."""
    api = install_api(logLevel)
    if _Quellin.IoddBaseDriver.globalStat is None:
        _Quellin.IoddBaseDriver.globalStat = Tarvosk.Statistics([_Quellin.Sim])
    out = out or tempfile.mkdtemp(prefix="kestrix-example-")
    described = kind == "described"

    step("simulation base driver and its master (%s device)" % kind)
    base = _Quellin.SimBaseDriver(options={"eventCheckPeriod": 0.05})
    try:
        master = base.getSimMasterDrivers("sim")
        master.connect()
        print("master %s: %d ports, connected %s" % (master.address, master.numPorts, master.connected()))

        desc = sample_device(api=api) if described else builtin_device(api=api)
        drv = desc.createSim(master, PORT)
        drv.connect({})
        page1 = drv.getCachedPage1()
        print("device on port %d: vendor ID %d, device ID %d, process data %d/%d octets, ISDU %s"
              % (drv.port, drv.vendorId, drv.deviceId, drv.pdInByteLength, drv.pdOutByteLength,
                 page1["Frame Capability"]["IsduSupport"]))
        print("identification:", drv.getDeviceInfo())

        step("parameters")
        if described:
            for name in ("Location", "Switch Point", "Teach Result", "Set Points"):
                print("%-14s = %r" % (name, desc._readEx(name)))
            index = desc._byName["Switch Point"]["index"]
            drv.write(index, 0, desc._getWriteData(index, 0, 750)[0].bytes)
            drv.write(69, 0, bytes([10, 20, 30, 40]))
            drv.write(69, 2, bytes([99]))
            print("wrote Switch Point 750, Set Points 10 20 30 40, then element 2 = 99 ->",
                  desc._readEx(index), desc._readEx(69))
            try:
                drv.write(index, 0, desc._getWriteData(index, 0, 1500, True)[0].bytes)
            except Tarvosk.IOLinkException as e:
                print("Switch Point 1500 refused: %s (0x%04X)" % (e, e.code))
        else:
            print("Product Name =", repr(desc._readEx(18)), "| Firmware Revision =", repr(desc._readEx(23)),
                  "| raw:", drv.read(23)[:8])
            drv.write(24, 0, b"line 3")
            print("Application Specific Tag written:", repr(desc._readEx(24)))

        step("process data")
        if described:
            drv.setReadProcessData(lambda i: (bytes([0, i % 256, 80, i % 2]), [False]))
        else:
            drv.setReadProcessData([bytes([0, v]) for v in range(0, 200, 10)], [False])
        print("process data in:", drv.readProcessData().hex(), "valid:", not drv.getStatusPdInvalid())
        drv.writeProcessData(bytes(drv.pdOutByteLength))
        print("process data out written:", drv.getWriteProcessData().hex())

        step("process-data stream: 20 samples every 10 ms")
        path = os.path.join(out, "stream-%s.tsv" % kind)
        drv.streamProcessDataStart(path, 10, iodd=desc)
        table = stream_stop(drv, 20, 2)
        print(table)
        with open(path, encoding="utf-8") as f:
            lines = f.read().splitlines()
        print("%s: %d lines, header %r" % (path, len(lines), lines[0]))

        step("events of the port (the plug-in event, then one the device raises)")
        drv.triggerEvent(0x8C10, Device.EventType.WARNING, Device.EventMode.APPEARED, Device.EventSource.DEVICE)
        deadline = time.time() + 2
        while len(drv.getEventCollection()) < 2 and time.time() < deadline:
            time.sleep(0.01)  # the master's event timer collects them
        for (code, evtype, mode, source, counter, stamp, text), dio in drv.getEventCollection():
            print("event 0x%04X %s %s from %s, count %d" % (code, evtype.name, mode.name, source.name, counter))

        step("data storage")
        master.setPortConfig(PORT, Master.Mode.OPERATE, None, None, None, Master.DataStorageCfg.UPLOAD_DOWNLOAD)
        master.dataStorageCommand(PORT, Master.DataStorageCmd.UPLOAD, desc)
        vid, did, checksum, indexList, data, ds0 = master.getDataStorage(PORT)
        print("uploaded: vendor %d, device %d, checksum 0x%08X, %d parameters" % (vid, did, checksum, len(data)))
        if described:
            drv.write(64, 0, b"changed")
            print("Location changed to", repr(desc._readEx("Location")))
        master.dataStorageCommand(PORT, Master.DataStorageCmd.DOWNLOAD, desc)
        if described:
            print("after download: Location", repr(desc._readEx("Location")))
        print("device checksum 0x%08X" % desc.dataStorage.checksum)

        step("close")
        drv.disconnect()
        master.disconnect()
    finally:
        base.close()
    print("closed; threads running:", threading.active_count())
    return out


def main(argv):
    kinds = argv[1:] or ["described", "builtin"]
    for kind in kinds:
        run(kind)


if __name__ == "__main__":
    main(sys.argv)
