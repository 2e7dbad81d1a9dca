"""The simulated device model: state, identity, the device reset and the process-data lengths."""
import pytest

import kestrix.base.Tarvosk as Tarvosk
from kestrix.base import _Quellin
from quellin.simdevice_common import ParamState, events, raises
from support.device_description import (
    DeviceDescription, builtin_device, item, pack_index_list, record, sample_device, uint)

BASE_INVALID = "Simulation base and its components are invalid. Please create new simulation components!"


class TestClasses:
    def test_class_tree_and_state_enum(self):
        assert _Quellin.SimCommon.__bases__ == (_Quellin.Corvane,)
        assert _Quellin.SimCore.__bases__ == (_Quellin.SimCommon,) == _Quellin.Sim.__bases__
        assert _Quellin.SimData.__bases__ == (object,)
        assert [(m.name, int(m)) for m in ParamState] == [("INACTIVE", 0), ("UPLOAD", 1), ("DOWNLOAD", 2)]
        assert ParamState.__qualname__ == "SimCore.ParamState"
        assert _Quellin.Sim.getBaseDriverType() is _Quellin.SimBaseDriver
        assert _Quellin.SimCore.getMasterDriverType() is _Quellin.SimMasterDriver
        assert _Quellin.Sim.driverName() == "Sim"

    def test_load_order_in_the_module(self):
        names = [n for n in vars(_Quellin) if n.startswith("Sim")]
        assert names[-4:] == ["SimData", "SimCommon", "SimCore", "Sim"]


class TestState:
    def test_new_device_model(self, sim):
        core = builtin_device().createSim(sim, None).core
        assert core.isValid() and not core.pluggedin() and not core.connected()
        assert core.hasIolink() == 2 and core.hasIolink(True) == 2
        assert core._dsState is ParamState.INACTIVE and core._blockparamState is ParamState.INACTIVE
        assert core.core is None and core._masterBak is None and core.readDefaultIfEmpty and core.readZeroIfEmpty

    def test_inactive_base_driver_makes_the_device_invalid(self, sim, monkeypatch):
        core = builtin_device().createSim(sim, 1).core
        monkeypatch.setattr(sim.baseDrv, "_active", False)
        assert not core.isValid() and core._valid
        with raises("DriverException", BASE_INVALID):
            core.checkValid()

    def test_removed_device_fails_before_the_base_driver_is_asked(self, sim):
        drv = builtin_device().createSim(sim, 1)
        sim.removeSimDevice(drv)
        sim.baseDrv.close()
        with raises("DriverException", "Simulation device is invalid"):
            drv.core.checkValid()
        assert not drv.isValid()

    def test_plugged_in_check(self, sim):
        core = builtin_device().createSim(sim, 1).core
        core._checkPluggedIn()
        sim.unplug()
        with raises("SimNotPluggedinException", "Simulation device or master not plugged in"):
            core._checkPluggedIn()
        sim.plugin()
        core.master = None
        with raises("SimNotPluggedinException", "Simulation device or master not plugged in"):
            core._checkPluggedIn()

    def test_trigger_event_needs_a_plugged_in_device(self, sim):
        drv = builtin_device().createSim(sim, 1)
        drv.core.triggerEvent(0x8C10, 4, 3, 0)
        assert events(sim, 1) == [(0x8C10, 3)]
        drv.unplug()
        with pytest.raises(Tarvosk.SimNotPluggedinException):
            drv.triggerEvent(0x8C10, 4, 3, 0)
        assert events(sim, 1) == [(0x8C10, 3)]

    def test_active_connection_check(self, conn):
        drv = builtin_device().createSim(conn, 4)
        drv.core._checkActiveConnection(False)
        drv.connect()
        drv.core._checkActiveConnection(True)
        text = "Simulation device has active connection: sim port 4. Use force to unplug from master anyway."
        with raises("VelmiraException", text):
            drv.core._checkActiveConnection(False)
        drv.unplug(True)
        assert drv.core.master is None
        with raises("VelmiraException", text):  # names the master it was unplugged from
            drv.core._checkActiveConnection(0)
        drv.disconnect()


def identity_device(mseq=0, variables=(), profile=None, pdIn=None, **kw):
    return DeviceDescription("/iodd/x.xml", identity={"vendorId": 0x0102, "deviceId": 0x030405}, msequencecap=mseq,
                             variables=variables, commnetprofile=profile, pdIn=pdIn, standard=False, **kw)


PROFILE = {"TransportLayers": {"PhysicalLayer": {"minCycleTime": 2300, "sioSupported": True}}}


class TestReset:
    def test_built_in_identity(self, sim):
        core = builtin_device(revision="1.0").createSim(sim, None).core
        assert core.data[0] == bytes([0, 0x18, 0x18, 0x01, 0x10, 0x50, 0x10, 0x06, 0x15, 0, 0, 3, 0, 0, 0, 0])
        texts = ["Kestrix UG", "Ulmenox", "IODD-less Simulator", "simNoIODD", "Simulation without IODD", "12345678",
                 "N001", "1.8.0", "sim"]
        assert [core.data[i].rstrip(b"\0") for i in range(16, 25)] == [t.encode() for t in texts]
        assert (core.vendorId, core.deviceId, core._isduSupport) == (1557, 3, True)
        assert (core.iodd._pdInLen, core.iodd._pdOutLen, core.iodd._msequencecap) == (16, 16, 1)
        assert (core.pdInByteLength, core.pdOutByteLength) == (2, 2) and 3 not in core.data

    def test_described_identity(self, sim):
        core = sample_device().createSim(sim, None).core
        page1 = core.data[0]
        assert page1[1:5] == bytes([0x17, 0x17, 0x11, 0x11])
        assert page1[5:7] == bytes([0x80 + 3 + 0x40, 8])  # 32 bits in, with SIO; 8 bits out
        assert page1[7:12] == bytes([0x04, 0xD2, 0x0A, 0x0B, 0x0C])
        assert (core.vendorId, core.deviceId, core._isduSupport) == (1234, 0x0A0B0C, True)
        assert not any(i in core.data for i in range(16, 25))

    @pytest.mark.parametrize("count, isdu", [(2, False), (3, True)])
    def test_isdu_support_without_m_sequence_capability(self, sim, count, isdu):
        variables = [uint(64 + k, "P%d" % k) for k in range(count - 1)]
        core = identity_device(variables=variables).createSim(sim, None).core
        assert len(core.iodd._variables) == count
        assert core._isduSupport is isdu and core.data[0][3] == int(isdu)

    def test_isdu_support_from_m_sequence_capability(self, sim):
        core = identity_device(mseq=0x10, variables=[uint(64, "a"), uint(65, "b")]).createSim(sim, None).core
        assert core._isduSupport is False and core.data[0][3] == 0x10

    @pytest.mark.parametrize("profile, cycle, pdIn", [
        (None, 0, 0x10),
        ({"TransportLayers": {"PhysicalLayer": {"minCycleTime": 0, "sioSupported": True}}}, 0, 0x50),
        (PROFILE, 0x17, 0x50),
    ])
    def test_cycle_time_and_sio_flag(self, sim, profile, cycle, pdIn):
        core = identity_device(profile=profile, pdIn=uint(None, "pd", 16)).createSim(sim, None).core
        assert core.data[0][1:3] == bytes([cycle, cycle]) and core.data[0][5] == pdIn

    def test_no_process_data_in_gives_zero_even_with_sio(self, sim):
        core = identity_device(profile=PROFILE).createSim(sim, None).core
        assert core.data[0][5] == 0 and core.pdIn == []

    def test_data_storage_record(self, sim):
        desc = sample_device()
        core = desc.createSim(sim, None).core
        record3 = core.data[3]
        assert record3[:2] == b"\0\0" and int.from_bytes(record3[2:6], "big") == 16 + 2 + 1 + 1 + 2 + 4
        assert record3[10:] == pack_index_list(desc._dsIndexes)

    @pytest.mark.parametrize("entries, places, lists", [
        (70, [], {3: 212}),
        (71, [0x5000], {3: 212, 0x5000: 5}),
        (141, [0x5000], {3: 212, 0x5000: 212, 0x5001: 5}),
    ])
    def test_continuation_index_lists(self, sim, entries, places, lists):
        variables = [uint(100 + k, "P%d" % k) for k in range(entries)]
        desc = DeviceDescription("/iodd/x.xml", identity={"vendorId": 1, "deviceId": 2}, variables=variables,
                                 dsIndexes=[(100 + k, 0) for k in range(entries)], simDsListIndexes=places)
        core = desc.createSim(sim, None).core
        assert {i: len(core.data[i]) for i in lists} == {i: n for i, n in lists.items()} | {3: 10 + lists[3]}
        assert int.from_bytes(core.data[3][2:6], "big") == entries
        if places:
            assert core.data[3][-2:] == places[0].to_bytes(2, "big")

    def test_too_many_entries_without_places_stop_the_reset(self, sim):
        variables = [uint(100 + k, "P%d" % k) for k in range(71)]
        desc = DeviceDescription("/iodd/x.xml", identity={"vendorId": 1, "deviceId": 2}, variables=variables,
                                 dsIndexes=[(100 + k, 0) for k in range(71)])
        with pytest.raises(Exception):
            desc.createSim(sim, None)

    @pytest.mark.parametrize("entry, text", [
        ((100,), "not enough values to unpack (expected 2, got 1)"),
        ((100, 0, 1), "too many values to unpack (expected 2)"),
    ])
    def test_data_storage_entry_must_be_a_pair(self, sim, entry, text):
        desc = DeviceDescription("/iodd/x.xml", identity={"vendorId": 1, "deviceId": 2},
                                 variables=[uint(100, "P")], dsIndexes=[entry])
        with raises(ValueError, text):
            desc.createSim(sim, None)

    def test_reset_discards_written_and_buffered_values(self, conn):
        drv = sample_device().createSim(conn, 1)
        core = drv.core
        core.write(65, 0, (700).to_bytes(2, "big"))
        core.write(2, 0, b"\x03")
        core.write(66, 0, b"\x05")
        core.write(2, 0, b"\x80")
        assert 65 not in core.data and core._blockWriteData == {} and core.read(65) == (500).to_bytes(2, "big")
        assert core._blockparamState is ParamState.INACTIVE


class TestProcessDataLengths:
    @pytest.mark.parametrize("bits, octets", [(0, 0), (8, 1), (9, 2), (12, 2), (16, 2)])
    def test_lengths_in_whole_octets(self, sim, bits, octets):
        core = builtin_device().createSim(sim, None).core
        core._setPdLen({"in": {"bitLen": bits}, "out": {"bitLen": bits} if bits else None})
        assert core.pdInByteLength == core.pdOutByteLength == octets
        assert core.pdIn == ([bytearray(octets)] if octets else []) and core.pdIndex == -1

    def test_reset_while_plugged_in_sets_the_ports_output(self, sim):
        core = builtin_device().createSim(sim, 2).core
        core._setPdLen({"in": {"bitLen": 8}, "out": None})
        assert sim.core.pdOut[2] is None
        core._setPdLen()
        assert sim.core.pdOut[2] == bytearray(2)

    def test_reset_while_unplugged_touches_no_master(self, sim):
        drv = builtin_device().createSim(sim, 2)
        drv.unplug()
        drv.core._setPdLen({"in": None, "out": {"bitLen": 24}})
        assert sim.core.pdOut[2] == bytearray(1)
