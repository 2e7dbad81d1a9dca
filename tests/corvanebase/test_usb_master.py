"""USB serial master driver on pseudo-terminals: discovery through the master's own
information, connect, disconnect, reconnect under the same and under a new device name,
options, the event-check pause counter and the event buffer."""
import threading
from collections import deque

import pytest

import kestrix.base.Tarvosk as Tarvosk
import kestrix.base._CorvaneBase as C
from peers.serial_drivers import MASTER_OPTIONS, PF_INFO, SICK_INFO, DioMode, Mode, PeerUsbSerial
from peers.serial_drivers import sleeps, usbBench, usbMaster  # noqa: F401 (fixtures)

registry = C.IoddBaseDriver.commonDrivers
FAST = MASTER_OPTIONS
SILENT = dict(MASTER_OPTIONS, timeout=0.05)  # a silent master costs one read timeout per request


@pytest.fixture
def bench(usbBench):
    return usbBench


@pytest.fixture
def master(usbMaster):
    return usbMaster


def requests(peer, cmd):
    return [r for r in peer.requests if r.split()[0] == cmd]


class TestDiscovery:
    def test_masters_found_by_usb_identifiers(self, bench):
        pf = bench.peer(PF_INFO, pid=0x0201, serial="A1")
        sick = bench.peer(SICK_INFO, pid=0x0203, serial="B2", manufacturer="SICK")
        ifm = bench.peer(PF_INFO, vid=0x2630, pid=0x1060, serial="C3")
        records = bench.base.discover(options=dict(FAST))

        assert [(r.address, r.vendorId, r.deviceId, r.productName, r.serial) for r in records] == [
            (pf.device, 1, 1, PF_INFO["Product Name"], "A1"), (sick.device, 26, 3, SICK_INFO["Product Name"], "B2")]
        assert ifm.requests == []
        for record in records:  # opened once to be read, then closed again and kept registered
            master = record._master
            assert registry.getMasterDriver(record.address) is master
            assert not master.connected() and not registry.checkActiveMasterDriver(record.address)
            assert master._masterInfo["Serial Number"] == record.serial
            assert master._masterInfo["USB PID"] == record.special["USB PID"]

        again = bench.base.discover(options=dict(FAST))  # registered masters are checked again
        assert [r._master for r in again] == [r._master for r in records]
        assert len(requests(pf, "INFO")) == 2

    def test_connected_master_is_read_over_its_open_port(self, master, bench):
        record = bench.base.discover(master.address)
        assert record._master is master and master.connected()
        assert record.serial == "A1" and record.vendor == "Pepperl+Fuchs"

    def test_port_without_usb_serial_number(self, bench):
        peer = bench.peer(serial=None)
        record = bench.base.discover(peer.device, dict(FAST))
        assert record.serial is None
        assert record._master._masterInfo["Serial Number"] is None

    def test_usb_master_information_without_discovery(self, master, bench):
        special = {"USB VID": 1, "USB PID": 2, "USB Manufacturer": "X"}
        listings = bench.listings
        info = master.getUsbMasterInfo({"serial": "S9", "special": special})
        assert bench.listings == listings
        assert info["Serial Number"] == "S9" and {k: info[k] for k in special} == special
        handle, master.handle = master.handle, None
        assert master.getUsbMasterInfo() is None
        master.handle = handle


class TestConnect:
    def test_connect_opens_identifies_and_prepares(self, master, bench):
        handle, peer = master.handle, master.peer
        assert handle.is_open and handle.port == peer.device
        assert (handle.baudrate, handle.timeout, handle.rts, handle.dtr) == (115200, 0.3, False, False)
        assert master.connected() and registry.getActiveMasterDriver(peer.device) is master
        assert master._masterInfo["Serial Number"] == "A1" and master._masterInfo["USB VID"] == 0x2843
        assert master.numPorts == 2 and master._portModes == [Mode.INACTIVE] * 2
        assert ("activate", None) in master.calls
        assert master.baseDrv._getStat(peer.device).masterConnectDuration.count == 1

    def test_event_timer_runs_while_connected(self, bench):
        peer = bench.peer()
        master = bench.base.getMaster(peer.device, {"timeout": 0.3})
        master.connect(check=True)
        assert master._eventTimer is None
        master.disconnect(check=True)
        master.connect()
        assert master._eventTimer.is_alive()
        master.disconnect()
        assert master._eventTimer is None

    def test_second_connect_is_refused(self, master):
        handle = master.handle
        with pytest.raises(Tarvosk.DriverException, match=r"^Master %s already connected\.$" % master.address):
            master.connect()
        assert master.handle is handle and handle.is_open

    @pytest.mark.parametrize("silent, connects", [(2, True), (99, False)])
    def test_master_information_attempts(self, bench, sleeps, silent, connects):
        peer = bench.peer()
        peer.silentInfo = silent
        if connects:
            drv = bench.base.getMaster(peer.device, dict(SILENT), connect=True)
            assert drv.connected() and sleeps == [0.1, 0.1]
        else:
            with pytest.raises(Tarvosk.CouldNotOpenMasterException, match="^Failed to connect to %s$" % peer.device):
                bench.base.getMaster(peer.device, dict(SILENT), connect=True)
            assert sleeps == [0.1] * 10 and len(requests(peer, "INFO")) == 10
            assert not registry.checkMasterDriver(peer.device)

    def test_failed_identification_closes_the_port(self, master, sleeps):
        master.disconnect()
        master.peer.silentInfo = 99
        master.refreshOptions(SILENT)
        with pytest.raises(Tarvosk.DriverException, match="^Failed to connect to "):
            master.connect()
        assert master.handle is None and not master.connected()
        assert not registry.checkActiveMasterDriver(master.address)

    def test_port_that_cannot_be_opened(self, bench):
        master = bench.base.getMaster(bench.peer().device, dict(FAST))
        master.address = "/dev/ttyNOSUCHPORT"
        with pytest.raises(Tarvosk.CouldNotOpenMasterException, match="ttyNOSUCHPORT"):
            master.connect()
        assert master.handle is None

    def test_check_only_and_known_ports(self, bench):
        peer = bench.peer()
        master = bench.base.getMaster(peer.device, dict(FAST))  # connect with check, then disconnect
        assert requests(peer, "PORTS") == [] and master.calls.count(("activate", None)) == 0
        master.connect(check=True)
        assert master.connected() and registry.checkActiveMasterDriver(peer.device)
        master.disconnect(check=True)
        master.connect(activatePorts=False)
        master.disconnect()
        master.connect()
        assert len(requests(peer, "PORTS")) == 1  # counted once, then known
        assert master.calls.count(("activate", None)) == 1

    def test_connect_after_failed_reconnect_is_not_registered_twice(self, master):
        master.handle.close()  # as a reconnect that found nothing leaves it
        assert master._connected and not master.connected()
        master.connect()
        assert master.connected() and registry.getActiveMasterDriver(master.address) is master


class TestDisconnect:
    def test_disconnect(self, master):
        handle = master.handle
        master.disconnect()
        assert master.handle is None and not handle.is_open and not master.connected()
        assert not registry.checkActiveMasterDriver(master.address)
        assert registry.getMasterDriver(master.address) is master
        with pytest.raises(Tarvosk.DriverException, match=r"^Master %s already disconnected\.$" % master.address):
            master.disconnect()

    def test_devices_keep_the_master_connected_unless_forced(self, master):
        device = PeerUsbSerial(master, 0, None)
        device.connect({"activatePorts": "off"})
        with pytest.raises(Tarvosk.VelmiraException, match="active connections"):
            master.disconnect()
        assert master.connected() and device.connected()
        master.disconnect(force=True)
        assert not device.connected() and not master.connected()

    def test_failing_close_is_logged(self, master, capsys):
        handle = master.handle

        def fail():
            raise OSError("stuck")

        handle.close = fail
        master.disconnect()
        del handle.close
        handle.close()
        assert master.handle is None
        assert "PEER-USB: failed to disconnect: stuck" in capsys.readouterr().out

    @pytest.mark.parametrize("end", ["disconnect", "close of the base driver"])
    def test_port_closed_under_the_master_leaves_no_registration(self, bench, master, end):
        device = PeerUsbSerial(master, 0, None)
        device.connect({"activatePorts": "off"})
        master.handle.close()  # the line is lost
        assert master._connected and not master.connected()
        if end == "disconnect":
            master.disconnect(force=True)
        else:
            bench.base.close()
        assert not registry.checkActiveMasterDriver(master.address) and registry.getPorts(master.address) == {}
        assert not master._connected and master.handle is None and not device.connected()


class TestReconnect:
    @pytest.fixture
    def prepared(self, master, sleeps):
        """The ports in OPERATE and as digital input, then the master resets its modes."""
        master.setPortConfig(0, Mode.SIO_INPUT, DioMode.INPUT)
        master.setPortConfig(1, Mode.OPERATE, DioMode.DISABLED)
        master.peer.modes, master.peer.dioModes = [0, 0], [0, 0]
        master.calls.clear()
        return master

    def restored(self, master):
        return master.peer.modes == [Mode.SIO_INPUT, Mode.OPERATE] and master.peer.dioModes == [DioMode.INPUT, 0]

    def test_same_device_name(self, prepared, bench, sleeps):
        master, handle = prepared, prepared.handle
        listings = bench.listings
        master.reconnect()
        assert master.handle is handle and handle.is_open and self.restored(master)
        assert bench.listings == listings + 1  # the port list once, no discovery
        assert sleeps == [1.0] and master.calls[-1] == ("READ", True)
        assert all(noLock for _, noLock in master.calls)  # every exchange under the reconnect's lock

    def test_saved_modes_survive_a_configuration_read_that_updates_the_modes(self, prepared, monkeypatch):
        """A vendor whose configuration read also records what it read in `_portModes`
        must not make the restore compare the master's reset modes with themselves."""
        master, read = prepared, prepared.getPortConfig

        def readAndRecord(port, noLock=False):
            config = read(port, noLock)
            master._portModes[port], master._dioModes[port] = config["modeCQ"], config["modeDIO"]
            return config

        monkeypatch.setattr(master, "getPortConfig", readAndRecord)
        master.reconnect()
        assert self.restored(master)

    def test_new_device_name(self, prepared, sleeps):
        master, peer = prepared, prepared.peer
        old, oldHandle = master.address, master.handle
        device = PeerUsbSerial(master, 1, None)
        device.connect({"activatePorts": "off"})
        peer.unplug()
        new = peer.plug()
        assert new != old

        master.reconnect()
        assert master.address == new and master.handle.port == new and not oldHandle.is_open
        assert (master.handle.timeout, master.handle.rts, master.handle.dtr) == (master._timeout, False, False)
        assert registry.getMasterDriver(new) is master and registry.getActiveMasterDriver(new) is master
        assert registry.getPortDriver(new, 1) is device and not registry.checkMasterDriver(old)
        assert self.restored(master) and sleeps == [1.0]
        assert device.connected() and device.read(0) == b"\x00"  # over the new port

    def test_new_device_name_by_usb_identifiers(self, bench, sleeps):
        info = {k: v for k, v in PF_INFO.items() if k not in ("Vendor ID", "Device ID")}
        peer = bench.peer(info)
        master = bench.base.getMaster(peer.device, dict(FAST), connect=True)
        peer.unplug()
        new = peer.plug()
        master.reconnect()
        assert master.address == new and master.connected()

    def test_reopen_failure_under_same_name(self, prepared):
        """The port is listed under its old name but cannot be opened again: the search by
        identity finds this very master and must not connect it under its own lock."""
        def fail():
            raise OSError("gone")

        prepared.handle.open = fail
        with pytest.raises(Tarvosk.DriverException,
                           match=r"^Failed to reconnect: Pepperl\+Fuchs IO-Link USB Master 2.0, serial A1$"):
            prepared.reconnect()
        assert not prepared._threadLock.locked() and not prepared.connected()
        del prepared.handle.open
        prepared.connect()  # a later connect opens the port again
        assert prepared.connected()

    def test_master_not_found(self, prepared):
        prepared.peer.unplug()
        with pytest.raises(Tarvosk.DriverException,
                           match=r"^Master not found: Pepperl\+Fuchs IO-Link USB Master 2.0, serial A1$"):
            prepared.reconnect()
        assert not prepared._threadLock.locked()

    def test_last_matching_master_wins(self, prepared, bench):
        twin = bench.peer()  # the same master information and USB serial number, listed last
        prepared.peer.unplug()
        prepared.peer.plug()
        prepared.reconnect()
        assert prepared.address == twin.device and prepared.handle.port == twin.device
        assert registry.getMasterDriver(twin.device) is prepared

    def test_without_port_nothing_happens(self, bench):
        master = bench.base.getMaster(bench.peer().device, dict(FAST))
        master.reconnect()
        assert master.handle is None


class TestReconfigurePorts:
    @pytest.mark.parametrize("modes, dioModes, sets, last, waits", [
        # already as saved: nothing written, only the last port's process data read
        ([Mode.INACTIVE, Mode.INACTIVE], [DioMode.DISABLED] * 2, [], "PD 1", []),
        # last port in OPERATE: its device is given time and then asked for index 0
        ([Mode.INACTIVE, Mode.OPERATE], [DioMode.DISABLED] * 2, ["SET 1 8 0"], "READ 1 0", [1.0]),
        ([Mode.PREOPERATE, Mode.SIO_INPUT], [DioMode.OUTPUT, DioMode.INPUT], ["SET 0 6 2", "SET 1 1 1"], "PD 1", []),
        # no saved mode for the last port: no final access
        ([Mode.INACTIVE, None], [DioMode.DISABLED, None], ["SET 1 - -"], "SET 1 - -", []),
    ])
    def test_modes_restored(self, master, sleeps, modes, dioModes, sets, last, waits):
        before = len(master.peer.requests)
        with master._threadLock:
            master._reconfigurePorts(modes, dioModes)
        sent = master.peer.requests[before:]
        assert [r for r in sent if r.startswith("SET")] == sets
        assert sent[-1] == last and sleeps == waits


class TestOptions:
    @pytest.mark.parametrize("value, expected", [(0, 1), (-4, 1), ("7", 7), (2.9, 2), (None, 3)])
    def test_receive_retries(self, master, value, expected):
        master.refreshOptions({"receiveRetries": value})
        assert master._recvRetries == expected

    def test_bad_receive_retries_changes_nothing(self, master):
        with pytest.raises(ValueError):
            master.refreshOptions({"receiveRetries": "many", "timeout": 9.0})
        assert (master._recvRetries, master._timeout) == (3, 0.3)

    def test_timeout_follows_to_the_open_port(self, master):
        master.refreshOptions({"timeout": 5.0})
        assert master._timeout == 5.0 and master.handle.timeout == 5.0
        master.refreshOptions({"timeout": None})
        assert master._timeout == 5.0
        master.disconnect()
        master.refreshOptions({"timeout": 0.4})
        master.connect()
        assert master.handle.timeout == 0.4

    def test_empty_options_skip_the_inherited_refresh(self, master, monkeypatch):
        calls = []
        monkeypatch.setattr(C.IoddMasterDriver, "refreshOptions", lambda self, options: calls.append(options))
        master.refreshOptions(None)
        master.refreshOptions({})
        master.refreshOptions({"x": 1})
        assert calls == [{"x": 1}]

    def test_timeout_changes_under_the_master_lock(self, master):
        master._threadLock.acquire()
        changer = threading.Thread(target=master.refreshOptions, args=({"timeout": 7.0},))
        changer.start()
        try:
            changer.join(0.2)
            assert changer.is_alive() and master.handle.timeout == 0.3
        finally:
            master._threadLock.release()
        changer.join()
        assert master.handle.timeout == 7.0


class TestEvents:
    def test_pause_counter(self, master):
        steps = [master.disableEventChecking, master.disableEventChecking, master.enableEventChecking,
                 master.enableEventChecking, master.enableEventChecking]
        assert [step() or master._eventCheckDisabled for step in steps] == [1, 2, 1, 0, -1]

    def test_buffered_events_by_port(self, master):
        master.events = {2: deque(["e1", "e3"]), 1: deque(["e2"])}
        master.eventOrder = deque([2, 1, 2])
        reads = [master._readEventBuffer(), master._readEventBuffer(2), master._readEventBuffer(2),
                 master._readEventBuffer(3), master._readEventBuffer(), master._readEventBuffer()]
        assert reads == [(2, "e1"), (2, "e3"), (None, None), (None, None), (1, "e2"), (None, None)]
        assert master.calls.count(("checkUpdateEvents", None)) == 6

    def test_order_entry_without_event_is_consumed(self, master):
        master.events = {1: deque()}
        master.eventOrder = deque([1, 1])
        assert master._readEventBuffer(1) == (None, None) and list(master.eventOrder) == [1]

    def test_connection_error_and_wrong_device(self, master):
        master._wrongDevice = {1: True}
        assert (master._getWrongDeviceInfo(1), master._getWrongDeviceInfo(0)) == (True, None)
        assert master.hasConnectionError() is False
        master.peer.unplug()
        with pytest.raises(Exception):
            master.read(0, 0)
        assert master.hasConnectionError() is True
