"""A parameter read beside a running process-data stream, for every family whose stream
shares one serial line or one socket with the requests (ifm-USB, IQ2-USB, TMG-USB, Turck,
IQ2-IP): a reader thread reads an ISDU parameter in a loop while the stream timer samples
the same master. One exchange at a time on the wire: every read gets its own value and
none fails, the stream's ticks fail none, and the stream delivers its samples."""
import contextlib
import threading
import time
import warnings

import pytest
import serial.tools.list_ports

import kestrix.base._Corvane as V
from peers import netns

registry = V.IoddBaseDriver.commonDrivers
READING = 1.5  # seconds of reading beside the stream
SAMPLE_MS = 10
USB = {"timeout": 0.2, "receiveRetries": 2, "eventCheckPeriod": 0, "eventCollectionSize": 0,
       "checkDevSetPortRepeats": 0}


class Setup:
    """A connected `master` of the family, the `port` whose process data is streamed and
    `read()`, one ISDU read of the reader, with the value it must return (`expected`)."""

    def __init__(self, master, port, read, expected):
        self.master, self.port, self.read, self.expected = master, port, read, expected


def closeFamily(base):
    try:
        for address in list(registry.getActiveMasterAddresses()):
            drv = registry.getActiveMasterDriver(address)
            if drv.baseDrv is base:
                try:
                    if drv.connected():
                        drv.disconnect(force=True)
                finally:
                    if registry.checkActiveMasterDriver(address):
                        registry.removeActiveMasterDriver(address, True)
    finally:
        if base._active:
            base.close()


@contextlib.contextmanager
def serialFamily(monkeypatch, peer, baseType):
    """A USB family's base driver that finds `peer` (a fake master on a pseudo-terminal)."""
    monkeypatch.setattr(serial.tools.list_ports, "comports", lambda: [peer.record()])
    try:
        base = baseType()
        try:
            yield base
        finally:
            closeFamily(base)
    finally:
        peer.close()


@contextlib.contextmanager
def ifmUsb(monkeypatch):
    from peers.ifm.model import IfmMasterModel
    from peers.ifm.usb import IfmUsbPeer

    model = IfmMasterModel()
    model.isdu[0][0x18] = b"tag of port 1"
    peer = IfmUsbPeer(model)
    with serialFamily(monkeypatch, peer, V.IfmUsbSerialBaseDriver) as base:
        master = base.getMaster(peer.device, dict(USB), connect=True)
        yield Setup(master, 0, lambda: master.read(0, 0x18), b"tag of port 1")


@contextlib.contextmanager
def iq2Usb(monkeypatch):
    from peers.iq2.master import Iq2PtyMaster

    peer = Iq2PtyMaster()
    with serialFamily(monkeypatch, peer, V.Iq2UsbSerialBaseDriver) as base:
        master = base.getMaster(peer.device, dict(USB), connect=True)
        yield Setup(master, 0, lambda: master.read(0, 0x12), b"Sensor X")


@contextlib.contextmanager
def tmgUsb(monkeypatch):
    from peers.tmg_usb.master import TmgUsbPeer

    # Connecting reads the vendor table into the master class; it is put back after the test.
    monkeypatch.setattr(V.IoddMasterDriver, "_vendors", V.IoddMasterDriver._vendors)
    monkeypatch.setattr(V.IoddMasterDriver, "_vendorsVersion", V.IoddMasterDriver._vendorsVersion)
    peer = TmgUsbPeer()
    peer.params[(1, 0x18)] = b"tag of port 1"
    with serialFamily(monkeypatch, peer, V.TmgUsbSerialBaseDriver) as base:
        master = base.getMaster(peer.device, dict(USB), True)
        yield Setup(master, 1, lambda: master.read(1, 0x18), b"tag of port 1")


@contextlib.contextmanager
def turck(monkeypatch):
    from peers.turck import FakeTurckMaster

    # The base driver binds the fixed discovery port on every address: a namespace of its own.
    for _ in netns.namespace_or_skip():
        base = V.TurckIpBaseDriver(options={"interfaces": [{"addr": "127.0.40.1", "netmask": "/24"}]})
        try:
            with FakeTurckMaster("127.0.40.2") as fake:
                master = base.getMaster(fake.host, {"general": {"eventCheckPeriod": 0}}, connect=True)
                try:
                    yield Setup(master, 1, lambda: master.read(1, 0x10), b"Turck\x00")
                finally:
                    master._stopConnRefresh()
                    if getattr(master, "sock", None) is not None:
                        master.disconnect(force=True, removeDriverOrigin=True)
        finally:
            base.close()
            V.IoddBaseDriver.clearMasterIps()


@contextlib.contextmanager
def iq2Ip(monkeypatch):
    from peers.iq2.master import serve_tcp

    peer = serve_tcp()
    with peer:
        base = V.Iq2IpBaseDriver(options={"interfaces": ["127.0.50.1"], "netmask": "/8"})
        try:
            master = base.getMaster(peer.host, {"IQ2-IP": {"eventCheckPeriod": 0, "tcpTimeout": 0.5,
                                                           "checkDevSetPortRepeats": 0}}, connect=True)
            yield Setup(master, 0, lambda: master.read(0, 0x12), b"Sensor X")
        finally:
            closeFamily(base)


FAMILIES = [
    pytest.param(ifmUsb, id="ifm-USB"),
    pytest.param(iq2Usb, id="IQ2-USB"),
    pytest.param(tmgUsb, id="TMG-USB"),
    pytest.param(turck, id="Turck"),
    pytest.param(iq2Ip, id="IQ2-IP"),
]


@pytest.fixture
def api(api):
    """The API object, which also describes the ISDU indexes that some families name."""
    api._getIndexVar = lambda index: {"name": "Index %d" % index}
    return api


@pytest.mark.parametrize("family", FAMILIES)
def test_reads_beside_a_stream_get_their_own_values(api, monkeypatch, family):
    with family(monkeypatch) as setup:
        master = setup.master
        reads, wrong = [], []
        stop = threading.Event()

        def reader():
            while not stop.is_set():
                try:
                    value = setup.read()
                except Exception as e:  # every failure of a read is a finding
                    wrong.append(repr(e))
                    continue
                reads.append(value)
                if bytes(value) != setup.expected:
                    wrong.append(value)

        with warnings.catch_warnings(record=True) as warned:
            warnings.simplefilter("always")
            master.streamProcessDataStart(setup.port, sampleTimeMs=SAMPLE_MS)
            thread = threading.Thread(target=reader, name="reader beside the stream")
            try:
                thread.start()
                time.sleep(READING)
            finally:
                stop.set()
                thread.join(10)
                # A tick that the stop cuts off counts as failed: the count is taken before.
                failedTicks = master.streamProcessDataGetNumErrors()
                table = master.streamProcessDataStop(setup.port)
        assert not thread.is_alive()
        assert wrong == [] and len(reads) > 10
        assert failedTicks == 0
        assert [str(w.message) for w in warned] == []
        # A tick waits at most for the one exchange in progress, not for a reader that
        # takes the lock straight back: the stream keeps its schedule, or where one read
        # takes longer than a sample period, gets every other turn.
        due = READING * 1000 / SAMPLE_MS
        assert len(table.rows) >= min(due, len(reads)) / 3, (len(table.rows), len(reads))
