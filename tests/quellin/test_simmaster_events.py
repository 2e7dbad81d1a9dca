"""Simulated master driver: event queues and master events, port configuration with the
wrong-device event and the inspection-level cache, device state, and the port count."""
import re

import pytest

import kestrix.base.Tarvosk as Tarvosk
from kestrix.base import _Quellin

from quellin.sim_doubles import plug
from support.device_description import DeviceDescription

M = _Quellin.IoddMasterDriver
Mode, DS, Insp = M.Mode, M.DataStorageCfg, M.InspectionLevel
EventType, EventMode, EventSource = (_Quellin.Corvane.EventType, _Quellin.Corvane.EventMode,
                                     _Quellin.Corvane.EventSource)
NONE = (None, None, False)


def raises(cls, text):
    return pytest.raises(cls, match="^%s$" % re.escape(text))


def trigger(master, port, code, mode=EventMode.APPEARED, source=EventSource.DEVICE):
    master.triggerEvent(port, code, EventType.WARNING, mode, source)


class TestEventQueues:
    def test_first_event(self, conn):
        assert conn.triggerEvent(2, 0x1234, EventType.WARNING, EventMode.APPEARED) is None
        assert conn.getStatusEventAvailable(2) is True and conn.getStatusEventAvailable()[2] is True
        port, event, dio = conn.readEvent()
        assert (port, dio) == (2, False)
        code, evtype, mode, source, counter, when, text = event
        assert (code, evtype, mode, source, counter, text) == (0x1234, EventType.WARNING, EventMode.APPEARED,
                                                                EventSource.MASTER, 1, None)
        assert isinstance(when, float)
        assert conn.getStatusEventAvailable(2) is False and conn.readEvent() == NONE

    def test_bounded_queue_and_arrival_order(self, conn):
        for code in range(1, 13):
            trigger(conn, 1, code)
        assert list(conn.eventOrder) == [1] * 10
        events = [conn.readEvent() for _ in range(12)]
        assert [e[1][0] for e in events[:10]] == list(range(3, 13))
        assert [e[1][4] for e in events[:10]] == list(range(3, 13))
        assert events[10:] == [NONE, NONE]
        trigger(conn, 1, 99)
        assert conn.readEvent()[1][4] == 13

    def test_order_across_ports(self, conn):
        for port, code in ((2, 1), (0, 2), (2, 3)):
            trigger(conn, port, code)
        assert [conn.readEvent()[:2][0] for _ in range(3)] == [2, 0, 2]
        trigger(conn, 2, 4)
        trigger(conn, 0, 5)
        assert conn.readEvent(0)[1][0] == 5 and conn.readEvent(5) == NONE and conn.readEvent(99) == NONE
        assert conn.readEvent(2, timeout=30)[1][0] == 4

    def test_flag_stays_while_events_wait(self, conn):
        trigger(conn, 3, 1)
        trigger(conn, 3, 2)
        conn.readEvent(3)
        assert conn.core.evPdOutStatus[3] == [True, True]
        conn.readEvent(3)
        assert conn.core.evPdOutStatus[3] == [False, True]

    def test_events_wait_for_a_connection(self, sim):
        trigger(sim, 0, 7)
        with pytest.raises(Tarvosk.MasterNotConnectedException):
            sim.readEvent()
        sim.connect(check=True)
        assert sim.readEvent()[1][0] == 7

    def test_refused_on_invalid_master_and_bad_port(self, conn):
        with pytest.raises(IndexError):
            trigger(conn, 16, 1)
        conn.core._valid = False
        with raises(Tarvosk.DriverException, "Simulation master instance is invalid"):
            trigger(conn, 0, 1)
        conn.core._valid = True
        assert list(conn.eventOrder) == [] and conn.eventCounters == [0] * 16
        trigger(conn, 0, 1)  # the lock was released on the way out

    @pytest.mark.parametrize("mode, code", [("TMG", 26), ("STD", 0x1802), ("IFM", 0x1802)])
    def test_master_events_keep_device_state(self, base, mode, code):
        master = base.createSimMasterDriver("m", 2, mode)
        assert master._getWrongDeviceInfo(0) is None and master.getLostDeviceInfo(0) is None
        master.triggerEvent(0, code, EventType.ERROR, EventMode.APPEARED)
        assert master._getWrongDeviceInfo(0) is True and master.getLostDeviceInfo(0) is False
        master.triggerEvent(0, code, EventType.ERROR, EventMode.DISAPPEARED)
        assert master._getWrongDeviceInfo(0) is False
        lost = 16 if mode == "TMG" else 0x1800
        master.triggerEvent(1, lost, EventType.ERROR, EventMode.APPEARED)
        assert master.getLostDeviceInfo(1) is True

    @pytest.mark.parametrize("source", [EventSource.DEVICE, EventSource.PORT, EventSource.GATEWAY])
    def test_other_sources_keep_device_state(self, conn, source):
        trigger(conn, 0, 26, source=source)
        assert conn._getWrongDeviceInfo(0) is None and conn.getLostDeviceInfo(0) is None

    def test_master_event_table(self, base):
        tables = _Quellin.CommonMasterDriver._masterEvents
        tmg = base.createSimMasterDriver("m", 1)
        std = base.createSimMasterDriver("s", 1, "STD")
        assert tmg.getMasterEventDef() is tables["TMG"] and std.getMasterEventDef() is tables["STD"]
        only_std = next(code for code in tables["STD"] if code not in tables["TMG"])
        assert std.isMasterEventCode(only_std) and not tmg.isMasterEventCode(only_std)
        assert tmg.getMasterEventName(67) == M.getMasterEventNameEx(tables["TMG"], 67)
        assert tmg.disableEventChecking() is None and tmg.enableEventChecking() is None
        assert tmg._hasData() == (False, None)


class TestPortConfiguration:
    def test_defaults_and_cache(self, conn):
        assert conn.setPortConfig(3) is None
        assert conn._inspLevels[3] == () and conn.readEvent() == NONE
        assert conn.core._cfgPortMode[3] is Mode.OPERATE and conn.core._cfgPdOutBytes[3] == 32

    def test_stored_validation_is_cached(self, conn):
        conn.setPortConfig(3, inspLevel=Insp.IDENTICAL, vid=5, did=6)
        conn._inspLevels[3] = None
        conn.setPortConfig(3, inspLevel=None, vid=None, did=None)
        assert conn._inspLevels[3] == (5, 6)

    @pytest.mark.parametrize("mode, code", [("TMG", 68), ("STD", 6147), ("IFM", 6147)])
    def test_wrong_device_event(self, base, mode, code):
        master = base.createSimMasterDriver("m", 4, mode)
        plug(master, 2, vendorId=1, deviceId=2)
        master.connect({"activatePorts": "off"}, check=True)
        master.setPortConfig(2, Mode.OPERATE, inspLevel=Insp.COMPATIBLE, vid=1, did=3)
        port, event, _ = master.readEvent()
        assert port == 2 and event[:4] == (code, EventType.ERROR, EventMode.APPEARED, EventSource.MASTER)
        assert master._getWrongDeviceInfo(2) is True and master.getLostDeviceInfo(2) is False
        assert master._inspLevels[2] == (1, 3)
        master.setPortConfig(2, Mode.OPERATE, inspLevel=Insp.COMPATIBLE, vid=9, did=3)
        assert master.readEvent() == NONE

    def test_refused_validation_changes_nothing(self, conn):
        cached = conn._inspLevels[1]
        with raises(ValueError, 'No vendor and device ID specified along with "compatible" inspection level'):
            conn.setPortConfig(1, inspLevel=Insp.COMPATIBLE, vid=5, did=0)
        assert conn._inspLevels[1] == cached and conn.core._cfgInspLevel[1] is Insp.NO_CHECK

    def test_get_port_config_refreshes_cache(self, conn):
        conn.core._cfgVid[1], conn.core._cfgDid[1] = 7, 8
        assert conn.getPortConfig("1")["status"] == "ok" and conn._inspLevels[1] == ()
        conn.core._cfgInspLevel[1] = Insp.COMPATIBLE
        conn.getPortConfig(1)
        assert conn.getCachedInspectionLevel(1) == (7, 8)

    @pytest.mark.parametrize("port, shown", [(16, "16 (valid: 0..15)"), (-1, "-1 (valid: 0..15)")])
    def test_get_port_config_out_of_range(self, conn, port, shown):
        with raises(Tarvosk.DriverException, "Port out of range: " + shown):
            conn.getPortConfig(port)

    def test_port_modes(self, conn):
        conn.setPortModes([0, 1, 2], Mode.SIO_INPUT)
        assert conn.getPortModes(0) is Mode.SIO_INPUT
        assert conn.getPortModes([0]) == [Mode.SIO_INPUT]
        assert conn.getPortModes()[:4] == [Mode.SIO_INPUT] * 3 + [Mode.OPERATE]
        assert conn.hasIolink(0) == -1

    def test_set_port_modes_passes_each_port(self, base):
        master = base.createSimMasterDriver("m", 4)
        plug(master, 0, vendorId=1, deviceId=2)
        plug(master, 2, vendorId=1, deviceId=9)
        master.connect({"activatePorts": "off"}, check=True)
        master.setPortModes([0, 1, 2], Mode.OPERATE, inspLevel=Insp.COMPATIBLE, vid=1, did=2)
        assert master.readEvent()[:1] == (2,) and master.readEvent() == NONE
        assert master._inspLevels[:3] == [(1, 2)] * 3

    def test_wrong_device_question(self, conn):
        iodd = DeviceDescription()
        iodd.wrongDevice = None
        assert conn.isWrongDevice(iodd) is None and iodd.calls == ["wrongDevice"]
        iodd.wrongDevice, iodd.lostDevice = True, True
        assert conn.isWrongDevice(iodd) is False
        iodd.lostDevice = False
        assert conn.isWrongDevice(iodd) is True


class TestPortCount:
    PORT_LISTS = ("_iolMode", "_cfgPortMode", "_cfgDioMode", "_cfgDsMode", "_cfgIolRev", "_cfgInspLevel", "_cfgVid",
                  "_cfgDid", "_cfgPdInBytes", "_cfgPdOutBytes", "_dataStorage", "evPdOutStatus", "pdOut",
                  "_digitalOutput")

    def sizes(self, master):
        return {len(getattr(master.core, n)) for n in self.PORT_LISTS} | {
            len(master._inspLevels), len(master.events), len(master.eventCounters)}

    def test_new_master(self, sim):
        core = sim.core
        assert self.sizes(sim) == {16} and core.numPorts == sim.numPorts == 16
        assert core._cfgPortMode == [Mode.INACTIVE] * 16 and core._cfgPdInBytes == [32] * 16
        assert sim.events == [None] * 16 and sim.eventCounters == [0] * 16
        assert len({id(pair) for pair in core.evPdOutStatus}) == 16 and core.evPdOutStatus[0] == [False, True]

    def test_limits(self, sim):
        for many in (1025, 2**63, 2**70):
            with raises(Tarvosk.VelmiraException, "Max. number of ports exceeded (max. 1024)"):
                sim.setNumPorts(many)
        assert self.sizes(sim) == {16}
        for bad in (4.5, "8"):
            with pytest.raises(TypeError):
                sim.setNumPorts(bad)
        for negative in (-1, -2**70):
            with pytest.raises(ValueError):
                sim.setNumPorts(negative)
        assert self.sizes(sim) == {16}
        sim.setNumPorts(1024)
        assert self.sizes(sim) == {1024}

    def test_grow_keeps_ports(self, conn):
        conn.setPortConfig(3, Mode.SIO_OUTPUT)
        conn.setNumPorts(20)
        assert conn.core._cfgPortMode[3] is Mode.SIO_OUTPUT and conn.core._cfgPortMode[16:] == [Mode.INACTIVE] * 4
        assert self.sizes(conn) == {20} and conn.getMasterInfo()["Number Of Ports"] == 20

    @pytest.mark.parametrize("port", [10, 8])
    def test_shrink_refused_under_a_device(self, sim, port):
        plug(sim, port)
        with raises(Tarvosk.VelmiraException, "Cannot remove connected ports. Please disconnect them first."):
            sim.setNumPorts(8)
        assert self.sizes(sim) == {16}

    def test_shrink_forgets_removed_ports(self, conn):
        plug(conn, 7)
        for port in (12, 3, 9):
            conn.triggerEvent(port, 26, EventType.ERROR, EventMode.APPEARED)
        conn.setNumPorts(8)
        assert self.sizes(conn) == {8}
        assert list(conn.eventOrder) == [3]
        assert set(conn._wrongDevice) == {3} and set(conn._lostDevice) == {3}
        assert conn.readEvent()[0] == 3 and conn.readEvent() == NONE
        with raises(Tarvosk.VelmiraException, "Cannot remove connected ports. Please disconnect them first."):
            conn.setNumPorts(0)

    def test_no_ports(self, sim):
        sim.setNumPorts(0)
        assert self.sizes(sim) == {0} and sim.core.numPorts == 0
