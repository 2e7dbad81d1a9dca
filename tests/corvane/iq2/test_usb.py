"""IQ2 masters on USB serial ports (fake masters on pseudo-terminals): discovery by USB
identifiers, construction, the exchange with its repeats (a silent master, an answer to
the second write, a late reply, the replies to the repeats of a late read), the write-error
flag, events and the device driver."""
import json
import threading
import time

import pytest
import serial
from serial.tools.list_ports_common import ListPortInfo

import kestrix.base.Tarvosk as Tarvosk
import kestrix.base._Corvane as V
from peers.iq2.master import Iq2Model

from support.descriptors import assert_none_opened_since, open_fds

from .conftest import USB_OPTIONS, registry

Mode = V.IoddMasterDriver.Mode


def port_record(device, vid, pid):
    entry = ListPortInfo(device, skip_link_detection=True)
    entry.vid, entry.pid = vid, pid
    return entry


class TestBaseDriver:
    def test_state_and_refusals(self, usb):
        base = usb.base
        assert (base._version, base._build, base._datum, base._active) == ("1.7.1", "0001", "2025/05/05", True)
        with pytest.raises(Tarvosk.DriverException, match="^IQ2-USB already active.$"):
            V.Iq2UsbSerialBaseDriver()
        with pytest.raises(Tarvosk.NotSupportedError, match="Not supported by this master"):
            base.discoveryBlink("/dev/null")

    @pytest.mark.parametrize("vid, pid, candidate", [
        (0x2843, 0x0201, False), (0x2630, 0x1060, False), (0x1234, 0x5678, True), (0x0403, 0x0001, True),
        (None, None, False), (0x1234, None, False)])
    def test_usb_identifier_filter(self, usb, vid, pid, candidate):
        pty = usb.pty(vid=vid, pid=pid)
        records = usb.base.discover(options=dict(USB_OPTIONS))
        assert [r.address for r in records] == ([pty.device] if candidate else [])
        assert (pty.model.log != []) is candidate

    def test_discovery_leaves_every_line_closed(self, usb):
        usb.pty()
        usb.pty()
        usb.base.discover(options=dict(USB_OPTIONS))
        before = open_fds()
        for _ in range(3):
            records = usb.base.discover(options=dict(USB_OPTIONS))
            assert len(records) == 2
            assert [registry.getMasterDriver(r.address).handle for r in records] == [None, None]
        assert_none_opened_since(before)

    def test_discovered_master_is_identified_and_left_closed(self, usb):
        pty = usb.pty()
        record = usb.base.discover(pty.device, dict(USB_OPTIONS))
        assert record.address == pty.device and record.serial == "IQ2USB1"
        master = registry.getMasterDriver(pty.device)
        assert not master.connected() and master._masterInfo["Stack Version"] == "2.5"


class TestConstruction:
    def test_connect_false(self, usb):
        pty = usb.pty()
        m = usb.base.getMaster(pty.device, dict(USB_OPTIONS))
        assert not m.connected() and m.handle is None and registry.getMasterDriver(pty.device) is m
        assert m._masterInfo["Serial Number"] == "IQ2USB1"  # the USB serial number
        assert (m._timeout, m._recvRetries) == (0.2, 3) and isinstance(m.commands, V.Iq2MasterDriver.Iq2MasterCommands)

    def test_connect_true(self, usbMaster):
        assert usbMaster.connected() and usbMaster.numPorts == 1 and usbMaster._portModes == [Mode.OPERATE]
        assert registry.getActiveMasterDriver(usbMaster.address) is usbMaster

    def test_silent_master_cannot_be_opened(self, usb):
        pty = usb.pty()
        pty.model.inject(*["silent"] * 30)
        with pytest.raises(Tarvosk.CouldNotOpenMasterException, match="Invalid message size"):
            usb.base.getMaster(pty.device, dict(USB_OPTIONS, timeout=0.05))
        assert not registry.checkMasterDriver(pty.device)


class TestExchange:
    def test_reply_and_log_lines(self, usbMaster, capsys):
        capsys.readouterr()
        reply = usbMaster._iq2sendRcvLock(bytes.fromhex("03431205"), None)
        assert reply == bytes.fromhex("0a5b92") + b"IQ2-0001"
        out = capsys.readouterr().out
        assert out.count("IQ2-USB %s: send %r" % (usbMaster.address, bytes.fromhex("03431205"))) == 1
        assert out.count("IQ2-USB %s: recv %r" % (usbMaster.address, reply)) == 1

    def test_silent_master(self, usbMaster):
        pty = usbMaster.pty
        usbMaster.refreshOptions({"timeout": 0.05})
        n = pty.writes
        pty.model.inject("silent", "silent", "silent")
        with pytest.raises(Tarvosk.DriverException, match="Invalid message size"):
            usbMaster._readParam(5, None)
        assert pty.writes - n == 3

    def test_answer_to_the_second_write(self, usbMaster, capsys):
        pty = usbMaster.pty
        stat = usbMaster._getStat(-1)
        stat.receiveRepeats.clear()
        pty.model.inject("silent")
        capsys.readouterr()
        assert usbMaster._readParam(5, stat) == b"IQ2-0001"
        assert list(stat.receiveRepeats.hist) == [1]
        assert capsys.readouterr().out.count("IQ2-USB %s: send" % usbMaster.address) == 2

    def test_single_attempt(self, usbMaster):
        usbMaster.refreshOptions({"receiveRetries": 1, "timeout": 0.05})
        n = usbMaster.pty.writes
        usbMaster.pty.model.inject("silent")
        with pytest.raises(Tarvosk.DriverException, match="Invalid message size"):
            usbMaster._readParam(5, None)
        assert usbMaster.pty.writes - n == 1

    def test_rest_that_never_comes(self, usbMaster):
        usbMaster.refreshOptions({"timeout": 0.05})
        n = usbMaster.pty.writes
        usbMaster.pty.model.inject("lenonly", "lenonly", "lenonly")
        with pytest.raises(serial.SerialTimeoutException, match="timed out"):
            usbMaster._readParam(5, None)
        assert usbMaster.pty.writes - n == 3

    def test_length_byte_above_the_size_is_accepted(self, usbMaster):
        usbMaster.refreshOptions({"timeout": 0.05})
        usbMaster.pty.model.inject("longlen")
        assert usbMaster._readParam(5, None) == b"IQ2-0001"

    def test_late_reply_is_ignored(self, usbMaster):
        pty = usbMaster.pty
        usbMaster.refreshOptions({"timeout": 0.1, "receiveRetries": 1})
        pty.lateBy = 0.3
        with pytest.raises(Tarvosk.DriverException, match="Invalid message size"):
            usbMaster._readParam(5, None)
        time.sleep(0.8)  # the late reply has come
        pty.lateBy = 0
        assert usbMaster._readParam(16, None) == b"\x02\x05"

    def test_write_error_flag(self, usbMaster, monkeypatch):
        handle = usbMaster.handle
        real = handle.write

        def broken(data):
            raise serial.SerialException("write failed")

        monkeypatch.setattr(handle, "write", broken)
        with pytest.raises(serial.SerialException):
            usbMaster._readParam(5, None)
        assert usbMaster.hasConnectionError()
        monkeypatch.setattr(handle, "write", real)
        usbMaster.refreshOptions({"timeout": 0.05})
        usbMaster.pty.model.inject("silent", "silent", "silent")
        with pytest.raises(Tarvosk.DriverException):
            usbMaster._readParam(5, None)
        assert not usbMaster.hasConnectionError()


# A master-parameter read answered LATE s after its first send, with the time-out REPEAT_TIMEOUT
# and 3 receive retries: the driver sent it again (once for 0.7 s, twice for 1.2 s), and the
# master answers every send in order, one after the other, each repeat PACE s after the reply
# before it (None: that repeat is never answered).
REPEAT_TIMEOUT = 0.5
PACE = 0.03
ROUNDS = 10
A, B, C = 5, 16, 24  # the late read, another thread's read beside it, the read after both


@pytest.mark.parametrize("late, paces", [(0.7, [PACE]), (1.2, [PACE, PACE]), (1.2, [PACE, None])],
                         ids=["0.7 s", "1.2 s", "1.2 s, last repeat unanswered"])
def test_the_replies_to_the_repeats_of_a_late_read_answer_no_other_read(usbMaster, late, paces):
    m, pty = usbMaster, usbMaster.pty
    m.refreshOptions({"timeout": REPEAT_TIMEOUT})
    assert m._recvRetries == 3
    own = {par: m._readParam(par, None) for par in (A, B, C)}
    assert len(set(own.values())) == 3
    stat = m._getStat(-1)
    for n in range(ROUNDS):
        stat.receiveRepeats.clear()
        got, ended = {}, {}
        sent = pty.writes
        pty.paces.extend([late] + paces)

        def beside():
            # Once the late read is on the line, another thread reads another parameter: it
            # waits for the line and comes next.
            deadline = time.monotonic() + 5
            while pty.writes == sent and time.monotonic() < deadline:
                time.sleep(0.002)
            got[B] = m._readParam(B, None)
            ended[B] = time.monotonic()

        thread = threading.Thread(target=beside, name="IQ2 read beside a late one")
        thread.start()
        try:
            got[A] = m._readParam(A, stat)
            ended[A] = time.monotonic()
        finally:
            thread.join(10)
        got[C] = m._readParam(C, None)
        assert list(stat.receiveRepeats.hist) == [len(paces)], "round %d: not sent again as planned" % n
        assert not pty.paces, "round %d: the master did not see every send" % n
        assert got == own, "round %d: a read returned another read's value" % n
        # The read beside waits for the replies still owed, at most until one time-out after the
        # late read's last send: a repeat that is never answered costs it at most that.
        assert ended[B] - ended[A] < REPEAT_TIMEOUT + 0.25, "round %d" % n


class TestEventsAndDevice:
    def test_events_kept_per_port_in_the_master(self, usbMaster):
        assert usbMaster.getLostDeviceInfo(0) is None
        usbMaster.pty.model.push_event(0x1800, 0xFC)
        port, event, _ = usbMaster.readEvent()
        assert port == 0 and event[0] == 0x1800 and usbMaster.eventCounters[0] == 1
        assert usbMaster.getLostDeviceInfo(0) is not None

    def test_device_connect_sets_the_port_mode(self, usb, sleeps):
        pty = usb.pty(Iq2Model(state=4))
        m = usb.base.getMaster(pty.device, dict(USB_OPTIONS, activatePorts="off"), connect=True)
        d = V.Iq2UsbSerial(m, 0, None)
        n = len(pty.model.log)
        assert d.connect({"portMode": "operate"}) is True
        assert (0x40, 0x21, b"\x05") in pty.model.log[n:] and pty.model.state == 5
        n = len(pty.model.log)
        d.disconnect()
        assert d.connect() is True  # mode already right: no configuration
        assert 0x21 not in [c for _, c, _ in pty.model.log[n:]]
        assert d.read(0x10) == b"ACME" and d.write(0x40, 0, b"\x01") == 0
        with pytest.raises(Tarvosk.NotSupportedError, match="Not supported by this master"):
            d.setWriteProcessDataValid(True)
        assert json.loads(repr(d))["IoddDriver"]["mode"] == "OPERATE"
        d.disconnect()

    def test_device_without_connected_master(self, usb):
        pty = usb.pty()
        m = usb.base.getMaster(pty.device, dict(USB_OPTIONS))
        d = V.Iq2UsbSerial(m, 0, None)
        assert not d.connected()
        with pytest.raises(Tarvosk.NotConnectedException):
            d.read(0x10)


def test_event_timer_collects_and_stops(usb):
    pty = usb.pty()
    for code in (0x8C01, 0x8C02):
        pty.model.push_event(code, 0x54)
    m = usb.base.getMaster(pty.device, dict(USB_OPTIONS, eventCheckPeriod=0.25, eventCollectionSize=10),
                           connect=True)
    deadline = time.monotonic() + 5
    while len(m.getEventCollection()) < 2 and time.monotonic() < deadline:
        time.sleep(0.05)
    assert [e[1][0] for e in m.getEventCollection()] == [0x8C01, 0x8C02]
    m.disconnect()
    assert not m.connected()
