"""A parameter read beside a running process-data stream, for every family whose stream
shares one serial line or one socket with the requests (ifm-USB, IQ2-USB, TMG-USB, Turck,
IQ2-IP): a reader thread reads an ISDU parameter in a loop while the stream timer samples
the same master. One exchange at a time on the wire: every read gets its own value and
none fails, the stream's ticks fail none, and the stream delivers its samples.

Also a stream callback that reads its own master, for every family (TMG-IP and Balluff
besides, and the simulator): the stream's tick holds the wire lock while the callback runs.
Where the family's requests take that lock too (TMG-IP, Balluff, TMG-USB, Turck), the
callback's read fails at once with DriverException, reported as the tick reports a failing
callback; elsewhere it gets its value. Either way nothing waits for ever: the stream
delivers, a reader beside the stream and its callback and a read after the stop get their
values, and the stop returns, also when it comes while a callback is about to read."""
import contextlib
import threading
import time
import warnings

import pytest
import serial.tools.list_ports

import kestrix.base.Tarvosk as Tarvosk
import kestrix.base._Corvane as V
from peers import netns

registry = V.IoddBaseDriver.commonDrivers
READING = 1.5  # seconds of reading beside the stream
SAMPLE_MS = 10
USB = {"timeout": 0.2, "receiveRetries": 2, "eventCheckPeriod": 0, "eventCollectionSize": 0,
       "checkDevSetPortRepeats": 0}
TMG_IP = {"timeout": 0.2, "interfaces": [{"addr": "127.0.0.1", "netmask": "255.0.0.0"}]}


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
            closeFamily(base)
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


@contextlib.contextmanager
def tmgIp(monkeypatch):
    from peers.tmg.fake_master import FakeTmgMaster

    # The base driver and the master use the fixed TMG ports: a namespace of their own.
    # Connecting reads the vendor table into the master class; it is put back after the test.
    monkeypatch.setattr(V.IoddMasterDriver, "_vendors", V.IoddMasterDriver._vendors)
    monkeypatch.setattr(V.IoddMasterDriver, "_vendorsVersion", V.IoddMasterDriver._vendorsVersion)
    for _ in netns.namespace_or_skip():
        V.IoddBaseDriver.clearMasterIps()
        base = V.TmgIpBaseDriver(options=dict(TMG_IP))
        try:
            with FakeTmgMaster("127.0.10.1") as fake:
                fake.params[(0, 0x18, 0)] = b"tag of port 0"
                master = V.TmgIpMasterDriver(base, fake.host, dict(TMG_IP, eventCheckPeriod=0), connect=True)
                yield Setup(master, 0, lambda: master.read(0, 0x18), b"tag of port 0")
        finally:
            closeFamily(base)
            V.IoddBaseDriver.clearMasterIps()


@contextlib.contextmanager
def balluff(monkeypatch):
    from peers.tmg.balluff_web import BalluffWeb
    from peers.tmg.fake_master import FakeTmgMaster

    monkeypatch.setattr(V.IoddMasterDriver, "_vendors", V.IoddMasterDriver._vendors)
    monkeypatch.setattr(V.IoddMasterDriver, "_vendorsVersion", V.IoddMasterDriver._vendorsVersion)
    host = "127.0.11.1"
    for _ in netns.namespace_or_skip():
        V.IoddBaseDriver.clearMasterIps()
        base = V.TmgIpBaseDriver(options=dict(TMG_IP))
        try:
            with FakeTmgMaster(host, vendor_id=888, device_id=5328962, mac="00:19:31:0A:B2:77",
                               broadcast=False) as fake, BalluffWeb(host):
                fake.params[(0, 0x18, 0)] = b"tag of port 0"
                master = base.getMaster(host, {"TMG-IP": dict(TMG_IP, httpTimeout=2.0, eventCheckPeriod=0)},
                                        connect=True)
                assert type(master) is V.BalluffMasterDriver
                yield Setup(master, 0, lambda: master.read(0, 0x18), b"tag of port 0")
        finally:
            closeFamily(base)
            V.IoddBaseDriver.clearMasterIps()


@contextlib.contextmanager
def simulator(monkeypatch):
    from kestrix.base import _Quellin
    from support.device_description import sample_device

    monkeypatch.setattr(_Quellin.IoddBaseDriver, "globalStat", Tarvosk.Statistics([_Quellin.Sim]))
    base = _Quellin.SimBaseDriver()
    try:
        master = base.getSimMasterDrivers("sim")
        master.connect()
        desc = sample_device(api=Tarvosk.CommonDriverManager.iodd)
        desc.createSim(master, 1).connect({})
        yield Setup(master, 1, lambda: master.read(1, 64), b"hall A".ljust(16, b"\0"))
    finally:
        base.close()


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


def read_until(setup, stop, reads, wrong):
    """Reads the master of `setup` until `stop` is set: each value into `reads`, each wrong
    value and each failure into `wrong`."""
    while not stop.is_set():
        try:
            value = setup.read()
        except Exception as e:  # every failure of a read is a finding
            wrong.append(repr(e))
            continue
        reads.append(value)
        if bytes(value) != setup.expected:
            wrong.append(value)


@pytest.mark.parametrize("family", FAMILIES)
def test_reads_beside_a_stream_get_their_own_values(api, monkeypatch, family):
    with family(monkeypatch) as setup:
        master = setup.master
        reads, wrong = [], []
        stop = threading.Event()

        def reader():
            read_until(setup, stop, reads, wrong)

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


CALLBACK_SAMPLE_MS = 50
CALLBACK_READING = 1.0  # seconds of reading beside the stream and its callback
PROMPT = 1.0  # a read that fails "at once" takes less than this
REFUSED = "The stream's callback runs while the stream holds this master's exchange lock"

# The ways a callback's read of its master goes, by family: REFUSED_READ, where the family's
# requests take the wire lock that the tick holds around the callback; MASTER_LOCK, where the
# read takes only the master's lock, which the stream's stop holds while it waits for the
# stream's timer; NO_LOCK, where the read takes neither.
REFUSED_READ, MASTER_LOCK, NO_LOCK = "refused", "master's lock", "no lock"
CALLBACK_FAMILIES = [
    pytest.param(tmgIp, REFUSED_READ, id="TMG-IP"),
    pytest.param(balluff, REFUSED_READ, id="Balluff"),
    pytest.param(tmgUsb, REFUSED_READ, id="TMG-USB"),
    pytest.param(turck, REFUSED_READ, id="Turck"),
    pytest.param(ifmUsb, MASTER_LOCK, id="ifm-USB"),
    pytest.param(iq2Usb, MASTER_LOCK, id="IQ2-USB"),
    pytest.param(iq2Ip, MASTER_LOCK, id="IQ2-IP"),
    pytest.param(simulator, NO_LOCK, id="simulator"),
]


def onStreamTimer():
    return threading.current_thread().name.startswith("StreamTimer (")


@pytest.mark.timeout(90)
@pytest.mark.parametrize("family, read", CALLBACK_FAMILIES)
def test_a_stream_callback_that_reads_its_own_master(api, monkeypatch, family, read):
    with family(monkeypatch) as setup:
        master = setup.master
        outcomes = []  # (value or exception, seconds) of each read of the callback
        stopping, waiting = threading.Event(), threading.Event()

        def callback(data):
            if stopping.is_set() and onStreamTimer() and not waiting.is_set():
                # The gap: this read comes while the stop holds the master's lock and waits
                # for the stream's timer to end.
                waiting.set()
                deadline = time.monotonic() + 5
                while not master._threadLock.locked() and time.monotonic() < deadline:
                    time.sleep(0.002)
            start = time.monotonic()
            try:
                value = setup.read()
            except Exception as e:
                outcomes.append((e, time.monotonic() - start))
                # A failing callback is the tick's failure, reported as such. The stop's
                # finishing read calls the callback too, on the stopping thread, where its
                # failure would be the stop's.
                if onStreamTimer():
                    raise
                return
            outcomes.append((value, time.monotonic() - start))

        # A reader beside the stream and its callback, which holds the master's lock most of
        # the time: a callback's read must not wait for it while the reader waits for the tick.
        reads, wrong = [], []
        done = threading.Event()

        def reader():
            read_until(setup, done, reads, wrong)

        with warnings.catch_warnings(record=True) as warned:
            warnings.simplefilter("always")
            master.streamProcessDataStart(setup.port, sampleTimeMs=CALLBACK_SAMPLE_MS, callback=callback)
            thread = threading.Thread(target=reader, name="reader beside the callback")
            try:
                thread.start()
                start = time.monotonic()
                while (not outcomes or time.monotonic() < start + CALLBACK_READING) and \
                        time.monotonic() < start + 10:
                    time.sleep(0.02)
            finally:
                done.set()
                thread.join(10)
                failedTicks = master.streamProcessDataGetNumErrors()
                beforeStop = len(outcomes)
                if read != REFUSED_READ:  # their callbacks come with every tick
                    stopping.set()
                    waiting.wait(5)
                table = master.streamProcessDataStop(setup.port)
        after = setup.read()
        assert not thread.is_alive()
        assert beforeStop > 0
        assert wrong == [] and len(reads) > 10 and bytes(after) == setup.expected
        assert len(table.rows) > 0 and not master.isStreamingActive()
        if read == REFUSED_READ:
            assert all(isinstance(got, Tarvosk.DriverException) and REFUSED in str(got) and took < PROMPT
                       for got, took in outcomes), outcomes
            assert failedTicks >= 1 and any(REFUSED in str(w.message) for w in warned)
            return
        assert all(bytes(got) == setup.expected for got, _ in outcomes[:beforeStop]), outcomes
        assert failedTicks == 0 and [str(w.message) for w in warned] == []
        during = [str(got) if isinstance(got, Exception) else bytes(got) for got, _ in outcomes[beforeStop:]]
        assert waiting.is_set()
        if read == MASTER_LOCK:
            # The read that waited for the master's lock while the stop held it gave up once
            # the stop had cancelled the stream's timer; one of the stop's finishing read (on
            # the stopping thread, which holds the master's lock) is refused.
            assert "Process data stream stopped" in during, during
            assert all(got in (setup.expected, "Process data stream stopped") or REFUSED in got
                       for got in during), during
        else:
            assert during and all(got == setup.expected for got in during), during
