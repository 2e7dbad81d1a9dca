"""A scripted master driver for the data side of IoddMasterDriver, and a stand-in for the
API's device object.

`DataMaster` derives from the framework's IoddMasterDriver and supplies, from a script the
test controls, what a vendor master supplies: its streaming limits, the start and stop
commands, the hardware sample queue (`_hasData` / `parseStreamProcessDataCmd`), process data
for timed sampling, the pins and event checking. Its constructor sets the driver state the
data operations work on (locks, port count, the stream state in its idle form) directly, so
that the data operations are tested on their own, without the registry.

`DeviceObject` stands in for the API's device object (`Velmira`): a process-data-in
description, its fields and a decoder of samples.
"""
import datetime
import threading
from collections import OrderedDict, deque

import pytest

import kestrix.base.Tarvosk as Tarvosk
import kestrix.base._CorvaneBase as C

STREAM_STATE = {
    "_pdTimer": None, "_pdIodd": None, "_pdFile": None, "_pdTimeFormat": "", "_pdWriter": None,
    "_pdStartTime": None, "_pdSampleTimeMs": None, "_pdTimedReading": False, "_pdStreamReadNamedValues": None,
    "_pdPlot": None, "_pdCallback": None, "_pdErrors": 0, "_pdPort": None, "_pdDelta": None, "_pdTable": None,
    "_pdMaxNum": 0,
}


class DataMaster(C.IoddMasterDriver):
    """Streaming limits (1, 10, 2550, 0.5): hardware periods of 10 ms to 25.5 s."""

    def __init__(self, address="127.0.0.1", numPorts=4, spec=(1, 10, 2550, 0.5)):
        self.address = address
        self.numPorts = numPorts
        self.baseDrv = None
        self._threadLock = threading.Lock()
        self._commThreadLock = threading.Lock()
        self.__dict__.update(STREAM_STATE)
        self.spec = spec
        self.startResult = None  # a fixed answer of the start command instead of the set-up check
        self.startError = None  # raised by the start command
        self.stopError = None  # raised by the stop command
        self.samples = deque()  # hardware samples the master holds
        self.finishSamples = deque()  # samples that only a finishing read collects
        self.pdIn = deque()  # process data in, one per timed read (the last one repeats)
        self.readError = None  # raised by readProcessData
        self.eventChecking = True
        self.calls = []
        self._queueLock = threading.Lock()

    @staticmethod
    def driverName():
        return "Sim"

    # -- streaming hooks --
    def getStreamingSpec(self):
        return self.spec

    def streamProcessDataStartCmd(self, port, sampleTimeMs=100, timedSampling=None):
        self.calls.append(("start", port, sampleTimeMs, timedSampling, self.eventChecking))
        self.startedAt = datetime.datetime.now()
        if self.startError is not None:
            raise self.startError
        if self.startResult is not None:
            return self.startResult
        minDt, scale, maxDt, minDtTimedMs = self.getStreamingSpec()
        dt, scale, timed = self._checkStreamSetup(sampleTimeMs, scale, minDt, maxDt, minDtTimedMs, timedSampling)
        return (-1 if timed else 0, dt * scale)

    def streamProcessDataStopCmd(self):
        self.calls.append(("stop", self._pdPort))
        if self.stopError is not None:
            raise self.stopError

    def feed(self, *samples):
        with self._queueLock:
            self.samples.extend(samples)

    def _hasData(self):
        with self._queueLock:
            return (bool(self.samples), None)

    def parseStreamProcessDataCmd(self, data, finish):
        if finish:
            self.calls.append(("finishingRead", self._commThreadLock.locked()))
        with self._queueLock:
            if self.samples:
                return self.samples.popleft()
            if finish and self.finishSamples:
                return self.finishSamples.popleft()
            return None

    def readProcessData(self, ports, stat, noLock=False):
        self.calls.append(("readProcessData", ports, stat, noLock, self._commThreadLock.locked()))
        if self.readError is not None:
            raise self.readError
        if len(self.pdIn) > 1:
            return self.pdIn.popleft()
        return self.pdIn[0] if self.pdIn else b"\x00"

    def disableEventChecking(self):
        self.eventChecking = False

    def enableEventChecking(self):
        self.eventChecking = True

    def _getStat(self, port):
        return ("stat", port)

    # -- pins and process data, recorded for the device-driver tests --
    def _record(self, name, *args):
        self.calls.append((name,) + args)
        return (name,) + args

    def readDigitalInput(self, ports, stat):
        return self._record("readDigitalInput", ports, stat)

    def writeDigitalOutput(self, ports, value, stat):
        return self._record("writeDigitalOutput", ports, value, stat)

    def getWriteDigitalOutput(self, ports, stat):
        return self._record("getWriteDigitalOutput", ports, stat)

    def readSioInput(self, ports, stat):
        return self._record("readSioInput", ports, stat)

    def writeSioOutput(self, ports, value, stat):
        return self._record("writeSioOutput", ports, value, stat)

    def getWriteSioOutput(self, ports, stat):
        return self._record("getWriteSioOutput", ports, stat)


class DeviceObject:
    """The API's device object as the stream and the device driver use it.

    `kind` "raw" has no description; "value" describes a single unsigned value (the sample
    read big-endian); "record" describes the items "temp" (first byte) and "ok" (second byte).
    """

    def __init__(self, kind="value", port=None):
        self.selection = None
        self.calls = []
        self.port = port
        self._logger = Tarvosk.Logger(0)
        if kind == "value":
            self.pdef = {"type": "UIntegerT", "name": "Distance"}
        elif kind == "record":
            self.pdef = {"type": "RecordT", "name": "PD",
                         "record": OrderedDict([("temp", {"type": "IntegerT"}), ("ok", {"type": "BooleanT"})])}
        else:
            self.pdef = None

    def getProcessDataSelection(self):
        return self.selection

    def selectProcessData(self):
        self.calls.append("selectProcessData")
        self.selection = "default"

    def getProcessDataInfo(self, path):
        return self.pdef

    def getProcessDataFields(self):
        return OrderedDict((name, {"name": name}) for name in self.pdef.get("record", {}))

    def _getProcessDataInfoEx(self, selection, direction):
        self.calls.append(("info", selection, direction))
        return self.pdef

    def _parseProcessDataIn(self, data, readNamedValues=None):
        if self.pdef["type"] == "RecordT":
            return OrderedDict([("temp", data[0]), ("ok", bool(data[1]))])
        return int.from_bytes(data, "big")


@pytest.fixture
def stream_master(api):
    """A scripted master with the API's logger; afterwards, what a failed test may leave
    behind is ended: the stream timer, the stream file and the plot windows."""
    master = DataMaster()
    yield master
    timer = master._pdTimer
    if timer:
        timer.cancel()
        timer.join(5)
        master._pdTimer = None
    if master._pdFile:
        master._pdFile.close()
        master._pdFile = None
    if C.plt:
        C.plt.close("all")
