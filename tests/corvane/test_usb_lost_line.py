"""A lost line of a USB master, the same for every USB family (TMG, ifm, IQ2): the request
that meets it fails with pySerial's SerialException, sets the connection error and leaves
the master's lock free; afterwards a disconnect, or the close of the base driver, leaves
no registration behind, so a master on the same port name connects again.

The port name is a symbolic link that the test points at the pseudo-terminal of the
master that stands behind it, as a device name is given to whichever master is plugged
in."""
import os

import pytest
import serial
import serial.tools.list_ports

import kestrix.base._Corvane as V
from peers.ifm.model import IfmMasterModel
from peers.ifm.usb import IfmUsbPeer
from peers.iq2.master import Iq2PtyMaster
from peers.tmg_usb.master import TmgUsbPeer

registry = V.IoddBaseDriver.commonDrivers
OPTIONS = {"timeout": 0.2, "receiveRetries": 2, "eventCheckPeriod": 0, "eventCollectionSize": 0,
           "checkDevSetPortRepeats": 0}


class Family:
    def __init__(self, name, baseType, peer, request):
        self.name, self.baseType, self.peer, self.request = name, baseType, peer, request

    def __repr__(self):
        return self.name


FAMILIES = [
    Family("TMG", V.TmgUsbSerialBaseDriver, TmgUsbPeer, lambda m: m._processTMG("0500026700", None)),
    Family("ifm", V.IfmUsbSerialBaseDriver, lambda: IfmUsbPeer(IfmMasterModel()),
           lambda m: m._getTlgValue("/deviceinfo/serialnumber/getdata", None)),
    Family("IQ2", V.Iq2UsbSerialBaseDriver, Iq2PtyMaster, lambda m: m.readProcessData(0, None)),
]


def closeMasterSide(bench, master):
    bench.unplug(master.peer)  # the fake master stops and closes both of its ends


def closeHandle(bench, master):
    master.handle.close()


LOSSES = [pytest.param(closeMasterSide, id="master side closed"), pytest.param(closeHandle, id="handle closed")]


class Line:
    """One family's base driver and the port name `port` (a link to the current peer)."""

    def __init__(self, family, tmp_path, monkeypatch):
        self.family = family
        self.port = str(tmp_path / "ttyKX0")
        self.peers = []
        self.current = None
        monkeypatch.setattr(serial.tools.list_ports, "comports", self.comports)
        self.base = family.baseType()

    def comports(self):
        if self.current is None:
            return []
        record = self.current.record()
        record.device = self.port
        return [record]

    def plug(self):
        """A new master behind the port name."""
        peer = self.family.peer()
        self.peers.append(peer)
        if os.path.lexists(self.port):
            os.unlink(self.port)
        os.symlink(peer.device, self.port)
        self.current = peer
        return peer

    def unplug(self, peer):
        self.peers.remove(peer)
        peer.close()

    def master(self, base=None):
        peer = self.plug()
        master = (base or self.base).getMaster(self.port, dict(OPTIONS), connect=True)
        master.peer = peer
        return master

    def close(self, bases):
        try:
            for address in list(registry.getActiveMasterAddresses()):
                drv = registry.getActiveMasterDriver(address)
                if any(drv.baseDrv is b for b in bases) and drv.connected():
                    drv.disconnect(force=True)
            for base in bases:
                if base._active:
                    base.close()
        finally:
            for peer in self.peers:
                peer.close()


@pytest.fixture
def line(request, api, tmp_path, monkeypatch):
    api._getIndexVar = lambda index: {"name": "Index %d" % index} if index in range(16, 25) else None
    # Connecting reads the vendor table into the master class; it is put back after the test.
    monkeypatch.setattr(V.IoddMasterDriver, "_vendors", V.IoddMasterDriver._vendors)
    monkeypatch.setattr(V.IoddMasterDriver, "_vendorsVersion", V.IoddMasterDriver._vendorsVersion)
    lines = []

    def make(family):
        lines.append(Line(family, tmp_path, monkeypatch))
        return lines[-1]

    yield make
    for made in lines:
        made.close(made.bases if hasattr(made, "bases") else [made.base])


def relinkAndReconnect(line, master):
    """A master on the same port name, through the same driver after its disconnect."""
    line.plug()
    master.connect(dict(OPTIONS))
    return master


def closeAndGetNew(line, master):
    """A master on the same port name, through a new base driver after the old one's close."""
    line.base.close()
    assert not registry.checkMasterDriver(line.port)
    base = line.family.baseType()
    line.bases = [line.base, base]
    return line.master(base)


def disconnectAndReconnect(line, master):
    master.disconnect()
    assert not master.connected() and master.handle is None
    assert not registry.checkActiveMasterDriver(line.port)
    return relinkAndReconnect(line, master)


ENDINGS = [pytest.param(disconnectAndReconnect, id="disconnect"), pytest.param(closeAndGetNew, id="close")]


@pytest.mark.parametrize("ending", ENDINGS)
@pytest.mark.parametrize("lose", LOSSES)
@pytest.mark.parametrize("family", FAMILIES, ids=repr)
def test_lost_line(line, family, lose, ending):
    bench = line(family)
    master = bench.master()
    assert registry.getActiveMasterDriver(bench.port) is master and not master.hasConnectionError()

    lose(bench, master)
    with pytest.raises(serial.SerialException):
        family.request(master)
    assert master._hasConnErr is True and master.hasConnectionError()
    assert not master._threadLock.locked()

    again = ending(bench, master)
    assert again.connected() and registry.getActiveMasterDriver(bench.port) is again
    family.request(again)
    assert not again.hasConnectionError()


def test_a_silent_master_is_no_lost_line(line):
    """A master that is there but answers nothing: the time-out of its stream's stop is the
    disconnect's failure (the family's DriverException), and the master stays connected and
    registered."""
    bench = line(FAMILIES[0])
    master = bench.master()
    master.streamProcessDataStart(1, sampleTimeMs=10)
    master.peer.silent, master.peer.answerStop = 10**6, False
    with pytest.raises(V.Tarvosk.DriverException, match="stream stop failed: timed out$") as failed:
        master.disconnect()
    assert isinstance(failed.value.__cause__, serial.SerialTimeoutException)
    assert master.connected() and master.handle.is_open and not master._hasConnErr
    assert registry.getActiveMasterDriver(bench.port) is master
    master.peer.silent, master.peer.answerStop = 0, True


def disconnected(bench, master):
    master.disconnect()


def baseClosed(bench, master):
    bench.base.close()


# What reached the fake master so far (its requests, as it counts them).
RECEIVED = {"TMG": lambda peer: len(peer.requests), "ifm": lambda peer: len(peer.frames),
            "IQ2": lambda peer: peer.writes}


@pytest.mark.parametrize("request_", [
    pytest.param(lambda family, m: family.request(m), id="family's request"),
    pytest.param(lambda family, m: m.read(0, 16), id="parameter read"),
    pytest.param(lambda family, m: m.readProcessData(0, None), id="process data read"),
])
@pytest.mark.parametrize("end", [pytest.param(disconnected, id="disconnected"),
                                 pytest.param(baseClosed, id="base driver closed")])
@pytest.mark.parametrize("family", FAMILIES, ids=repr)
def test_a_request_on_a_master_without_its_line(line, family, end, request_):
    """A master whose line is gone with its disconnect or its base driver's close: a request
    fails with the family's DriverException before it touches anything."""
    bench = line(family)
    master = bench.master()
    end(bench, master)
    assert master.handle is None
    received = RECEIVED[family.name](master.peer)
    with pytest.raises(V.Tarvosk.DriverException, match="^Master %s not connected\\.$" % bench.port):
        request_(family, master)
    assert RECEIVED[family.name](master.peer) == received
