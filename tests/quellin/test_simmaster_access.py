"""Device data through the simulated master driver: ISDU, process data, digital and SIO pins,
the simulator-only input setters, and the communication check in front of them."""
import re

import pytest

import kestrix.base.Tarvosk as Tarvosk
from kestrix.base import _Quellin

from quellin.sim_doubles import plug

Mode = _Quellin.IoddMasterDriver.Mode


def raises(cls, text):
    return pytest.raises(cls, match="^%s$" % re.escape(text))


@pytest.fixture
def four(base):
    """A connected four-port master "m4", ports in OPERATE, a device (2 bytes in, 1 out) at port 1."""
    master = base.createSimMasterDriver("m4", 4)
    dev = plug(master, 1)
    master.connect(check=True)
    return master, dev


class TestCommunicationCheck:
    CALLS = [
        ("read", (0, 16)), ("write", (0, 16, 0, b"x", None)), ("readProcessData", (0, None)),
        ("writeProcessData", (0, b"x", None)), ("transferProcessData", (0, b"x", None)),
        ("getWriteProcessData", (0, None)), ("readDigitalInput", (0, None)), ("writeDigitalOutput", (0, 1, None)),
        ("getWriteDigitalOutput", (0, None)), ("readSioInput", (0, None)), ("writeSioOutput", (0, 1, None)),
        ("getWriteSioOutput", (0, None)), ("streamProcessDataStartCmd", (0,)),
        ("parseStreamProcessDataCmd", (None, False)), ("getPortMode", (0,)),
        ("getPortConfig", (0,)), ("setPortConfig", (0,)), ("getPortModes", ()), ("getDevices", ()),
        ("getDataStorage", (0,)), ("setDataStorage", (0, 1, 2, 3, [], {}, 0)), ("readEvent", ()),
        ("getStatusEventAvailable", ()), ("getStatusPdInvalid", (0,)),
    ]

    @pytest.mark.parametrize("name, args", CALLS)
    def test_not_connected(self, sim, name, args):
        with pytest.raises(Tarvosk.MasterNotConnectedException, match="^Master not connected$"):
            getattr(sim, name)(*args)

    @pytest.mark.parametrize("name, args", CALLS)
    def test_unplugged(self, conn, name, args):
        conn.unplug(True)
        with pytest.raises(Tarvosk.CommunicationFailedError, match="^Communication failed$"):
            getattr(conn, name)(*args)

    def test_setters_and_spec_need_no_connection(self, sim):
        dev = plug(sim, 3)
        sim.setReadProcessData(3, b"\x05\x06")
        sim.setReadDigitalInput(3, 1)
        sim.setReadSioInput(3, 7)
        assert dev.core._samples == [b"\x05\x06"] and dev.core._di == [1] and dev.core._sio == [7]
        assert sim.getStreamingSpec() == (1, 10, 2550, 0.5) and type(sim.getStreamingSpec()[0]) is int
        with raises(Tarvosk.DriverException, "No simulation device available at port 4"):
            sim.setReadDigitalInput([3, 4], 1)

    def test_invalid_master(self, conn):
        conn.core._valid = False
        for call in (lambda: conn.read(0, 16), lambda: conn.readProcessData(0, None),
                     lambda: conn.writeDigitalOutput(0, 1, None), lambda: conn.setReadProcessData(None, b"")):
            with raises(Tarvosk.DriverException, "Simulation master instance is invalid"):
                call()


class TestIsdu:
    def test_read_and_write(self, four):
        master, dev = four
        assert master.read(1, 16) == b"Kestrix"
        assert master.write(1, 24, 0, b"SN-9", None) == 0 and dev.core.params[(24, 0)] == b"SN-9"
        assert master.read(port=1, index=24, subIdx=0, stat=None, iodd=None, noLock=True) == b"SN-9"

    def test_device_refusal_passes_through(self, four):
        master, _ = four
        with pytest.raises(Tarvosk.IOLinkException) as err:
            master.read(1, 99)
        assert err.value.code == 0x8011

    @pytest.mark.parametrize("port, mode", [(1, Mode.INACTIVE), (1, Mode.SIO_INPUT), (2, Mode.OPERATE), ("1", Mode.OPERATE)])
    def test_no_iolink(self, four, port, mode):
        master, dev = four
        master.core._cfgPortMode[1] = mode
        with pytest.raises(Tarvosk.IOLinkException) as err:
            master.read(port, 16)
        assert err.value.code == 1
        with pytest.raises(Tarvosk.IOLinkException):
            master.write(port, 24, 0, b"x", None)
        assert dev.core.params[(24, 0)] == b"SN-1"

    def test_write_needs_stat(self, four):
        with pytest.raises(TypeError):
            four[0].write(1, 24, 0, b"x")

    def test_core_refuses_events(self, four):
        for args in ((), (1, 5)):
            with raises(Tarvosk.NotSupportedBySimDeviceException, "Function not supported by simulation device"):
                four[0].core.readEvent(*args)


class TestProcessData:
    def test_read(self, four):
        master, dev = four
        dev.core.setReadProcessData([b"\x00\x01", b"\x00\x02"])
        assert master.readProcessData(3, None) == bytearray(1)
        assert master.readProcessData([3], None) == [bytearray(1)]
        assert master.readProcessData(None, None) == [bytearray(1), b"\x00\x01", bytearray(1), bytearray(1)]
        assert master.readProcessData(-3, None) == b"\x00\x02"

    def test_write_and_read_back(self, four):
        master, _ = four
        core = master.core
        assert master.writeProcessData(2, b"\x01\x02", None) == 0
        core._cfgPdOutBytes[2] = 1
        assert master.getWriteProcessData(2, None) == b"\x01"
        core._cfgPdOutBytes[2] = 4
        assert master.getWriteProcessData(2, None) == b"\x01\x02"
        assert master.writeProcessData(None, [b"\x0a", b"\x0b"], None) == [0, 0]
        assert core.pdOut[:2] == [b"\x0a", b"\x0b"]
        assert master.writeProcessData(3, (b"\x0c", b"\x0d"), None) == 0 and core.pdOut[3] == b"\x0c"
        core._cfgPortMode[3] = Mode.SIO_INPUT
        assert master.getWriteProcessData(3, None) == b"\x00"
        core._cfgPortMode[3] = Mode.SIO_OUTPUT
        master.writeSioOutput(3, 300, None)
        assert master.getWriteProcessData(3, None) == b"\x01"

    def test_short_value_list(self, four):
        master, _ = four
        old = list(master.core.pdOut)
        with pytest.raises(IndexError):
            master.writeProcessData([0, 2, 3], [b"\x07"], None)
        assert master.core.pdOut[0] == b"\x07" and master.core.pdOut[2:] == old[2:]

    def test_transfer(self, four):
        master, dev = four
        dev.core.setReadProcessData(b"\x00\x09")
        assert master.transferProcessData([0, 1], [b"\x01", b"\x02"], None) == [bytearray(1), b"\x00\x09"]
        assert master.core.pdOut[1] == b"\x02" and master.core.pdOut[0] == bytearray(1)
        with raises(Tarvosk.DriverException, "Process data out expects 8 bit, data is 16 bit"):
            master.transferProcessData(1, b"\x01\x02", None)

    def test_set_read_process_data_spreads_values(self, base):
        master = base.createSimMasterDriver("m3", 3)
        devs = [plug(master, p) for p in (2, 0, 1)]
        master.setReadProcessData(None, [b"\x00\x01", b"\x00\x02"], [True])
        assert [d.core._samples for d in devs] == [[b"\x00\x01"], [b"\x00\x02"], [b"\x00\x02"]]
        assert all(d.core._invalid == [True] for d in devs)
        master.setReadProcessData(None, [1, 2, 3])
        assert all(d.core._samples == [[1, 2, 3]] for d in devs)

    def test_pd_invalid_status(self, four):
        master, dev = four
        dev.core.setReadProcessData([b"\x00\x01", b"\x00\x02"], [False, True])
        assert master.getStatusPdInvalid(0) is True
        master.readProcessData(1, None)
        assert master.getStatusPdInvalid(1) is False
        master.readProcessData(1, None)
        assert master.getStatusPdInvalid(1) is True

    def test_converters(self):
        core = _Quellin.SimMasterCore
        assert core._intVal(3.9) == 3 and core._intVal("12") == 12
        assert type(core._intVal(True)) is int and core._intVal(True) == 1
        assert core._intBytesVal(1) == b"\x01"
        for bad in (256, -1):
            with pytest.raises(OverflowError):
                core._intBytesVal(bad)


class TestPins:
    def test_digital_output(self, four):
        master, _ = four
        assert master.writeDigitalOutput(None, 1, None) == 0
        assert master.getWriteDigitalOutput(None, None) == [1, 1, 1, 1]
        master.writeDigitalOutput(2, [0, 1], None)
        master.writeDigitalOutput(0, True, None)
        master.writeDigitalOutput(-1, 5, None)
        assert master.getWriteDigitalOutput(0, None) == 1 and master.getWriteDigitalOutput([0], None) == [1]
        assert type(master.getWriteDigitalOutput(0, None)) is int
        assert master.core._digitalOutput == [1, 1, 0, 5]
        with pytest.raises(IndexError):
            master.writeDigitalOutput([1, 2, 3], [0, 1], None)
        assert master.core._digitalOutput == [1, 0, 1, 5]

    def test_sio_output(self, four):
        master, _ = four
        assert master.getWriteSioOutput(0, None) == 0
        master.writeSioOutput(0, 300, None)
        assert master.core.pdOut[0] == b"\x01\x2c" and master.getWriteSioOutput(0, None) == 300
        for bad in (65536, -1):
            with pytest.raises(OverflowError):
                master.writeSioOutput(0, bad, None)
        master.writeProcessData(0, b"\x00\x01\x02", None)
        assert master.getWriteSioOutput(0, None) == 258
        master.writeSioOutput(None, 0, None)
        assert master.core.pdOut == [b"\x00\x00"] * 4

    def test_inputs(self, four):
        master, dev = four
        dev.core.setReadDigitalInput([1, 0])
        dev.core.setReadSioInput(9)
        assert master.readDigitalInput(None, None) == [0, 1, 0, 0]
        assert master.readDigitalInput(1, None) == 0
        assert master.readSioInput(1, None) == 9 and master.readSioInput(7, None) == 0

    def test_set_inputs_spread(self, base):
        master = base.createSimMasterDriver("m3", 3)
        devs = [plug(master, p) for p in (2, 0, 1)]
        master.setReadDigitalInput(None, [1, 0])
        assert [d.core._di for d in devs] == [[1], [0], [0]]
        master.setReadDigitalInput(2, [1, 0, 1])
        assert devs[0].core._di == [1, 0, 1]
        with raises(Tarvosk.DriverException, "No simulation device available at port 3"):
            master.setReadSioInput([1, 3], 1)
        assert devs[2].core._sio == [0]
        with pytest.raises(IndexError):
            master.setReadSioInput(None, [])

    def test_set_inputs_without_devices(self, sim):
        assert sim.setReadSioInput(None, []) is None
