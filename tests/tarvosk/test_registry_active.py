"""CommonDriverManager: active masters, their port tables and the connected devices."""
import pytest

import kestrix.base.Tarvosk as Tarvosk
from support.fake_drivers import (
    FakeBaseDriver,
    FakeDeviceDriver,
    FakeMasterDriver,
    OtherMasterDriver,
    debug_lines,
    refused,
)


@pytest.fixture
def reg():
    registry = Tarvosk.CommonDriverManager()
    FakeBaseDriver(registry)
    return registry


def active(reg, address, ports=()):
    master = FakeMasterDriver(reg, address)
    master.connect()
    devices = [FakeDeviceDriver(reg, master, p) for p in ports]
    for dev in devices:
        dev.connect()
    return master, devices


class TestActiveMasters:
    def test_activation_entries(self, reg):
        lst = reg.getActiveDriverAddresses(FakeBaseDriver)
        m1, _ = active(reg, "a")
        m2, _ = active(reg, "b")
        assert lst == ["a", "b"] and reg.getActiveDriverAddresses(FakeBaseDriver) is lst
        assert reg.getActiveMasterAddresses() == ["a", "b"] and reg.getActiveMasterDrivers() == [m1, m2]
        assert reg.getActiveMasterDriver("b") is m2 and reg.checkActiveMasterDriver("a") is True
        assert reg.getPorts("a") == {}
        with refused("Active master already registered for a."):
            reg.addActiveMasterDriver("a", m2)
        assert reg.getActiveMasterDriver("a") is m1 and lst == ["a", "b"]
        with refused("No active master registered for c."):
            reg.getActiveMasterDriver("c")

    def test_family_without_list(self, reg):
        master = OtherMasterDriver.__new__(OtherMasterDriver)
        with pytest.raises(KeyError):
            reg.addActiveMasterDriver("s", master)
        assert not reg.checkActiveMasterDriver("s") and reg.getPorts("s") == {}
        assert reg.getActiveDriverAddresses(OtherMasterDriver.baseType) == []

    @pytest.mark.parametrize(
        "info, line",
        [
            ({"Product Name": "AL1350", "Product Code": "x", "Serial Number": "42"}, 'TMG-IP master connected to "a": AL1350, S/N: 42'),
            ({"Product Name": "", "Product Code": "P1"}, 'TMG-IP master connected to "a": P1'),
            ({"Serial Number": ""}, 'TMG-IP master connected to "a": None'),
            (None, 'TMG-IP master connected to "a": FakeMaster'),  # read from the master
        ],
    )
    def test_connect_line(self, reg, api, capsys, info, line):
        master = FakeMasterDriver(reg, "a", info=info)
        capsys.readouterr()
        reg.addActiveMasterDriver("a", master)
        assert debug_lines(capsys) == [line]

    def test_no_api_no_master_info(self, reg, no_api, capsys):
        master = FakeMasterDriver(reg, "a")
        master.getMasterInfo = lambda: pytest.fail("master information read without an API object")
        reg.addActiveMasterDriver("a", master)
        reg.removeActiveMasterDriver("a")
        assert capsys.readouterr().out == ""


class TestPorts:
    def test_port_table_lookups(self, reg):
        assert reg.getPorts("a") == {} and reg.getPorts("a") is not reg.getPorts("a")
        assert reg.checkActivePorts("a", 1) is None
        master, _ = active(reg, "a")
        table = reg.getPorts("a")
        assert reg.checkActivePorts("a", 1) == {} and reg.checkActivePorts("a", 1) is table
        with refused("Cannot access port for inactive a."):
            reg.getPortDriver("a", 1)
        dev = FakeDeviceDriver(reg, master, 1)
        dev.connect()
        assert table == {1: dev}  # the live table
        assert reg.checkActivePorts("a", 1) is True and reg.checkActivePorts("a", 2) is False
        assert reg._getPort("a", 1) == (table, dev) and reg._getPort("a", 1)[0] is table
        assert reg.getPortDriver("a", 1) is dev
        with refused("Port 2 not available for a."):
            reg.getPortDriver("a", 2)
        with refused("Cannot access port for inactive b."):
            reg._getPort("b", 1)

    def test_add_port_refusals(self, reg):
        master, (dev,) = active(reg, "a", ports=(1,))
        with refused("Master a has already active port 1."):
            reg.addPort("a", 1, object())
        assert reg.getPortDriver("a", 1) is dev
        with pytest.raises(KeyError):
            reg.addPort("b", 1, dev)

    def test_port_drivers_listing(self, reg):
        _, devs_a = active(reg, "a", ports=(2, 1))
        _, devs_b = active(reg, "b", ports=(4,))
        assert reg.getPortDrivers("a") == devs_a
        assert reg.getPortDrivers() == reg.getPortDrivers("") == devs_a + devs_b
        assert reg.getPortDrivers("c") == []

    @pytest.mark.parametrize(
        "force, connected, refusedRemoval, disconnects",
        [
            (False, True, True, 0),
            (True, True, False, 1),
            (None, True, False, 0),  # the device driver unregistering itself
            (False, False, False, 0),
            (True, False, False, 0),
        ],
    )
    def test_remove_port(self, reg, force, connected, refusedRemoval, disconnects):
        _, (dev,) = active(reg, "a", ports=(1,))
        dev._connected = connected
        if refusedRemoval:
            with refused("Cannot remove active master a."):
                reg.removePort("a", 1, force)
            assert reg.getPortDriver("a", 1) is dev
        else:
            reg.removePort("a", 1, force)
            assert reg.getPorts("a") == {}
        assert dev.disconnects == disconnects

    def test_remove_port_default_force_is_false(self, reg):
        _, (dev,) = active(reg, "a", ports=(1,))
        with refused("Cannot remove active master a."):
            reg.removePort("a", 1)


class TestRemoveActiveMaster:
    @pytest.mark.parametrize("force", [False, None])
    def test_refusals_without_force(self, reg, force):
        master, _ = active(reg, "a", ports=(1,))
        with refused("Cannot remove active master a."):
            reg.removeActiveMasterDriver("a", force)
        assert reg.getPortDriver("a", 1) and reg.checkActiveMasterDriver("a")
        reg.getPortDriver("a", 1).disconnect()  # no ports left, but still connected
        with refused("Cannot remove active master a."):
            reg.removeActiveMasterDriver("a", force)
        assert reg.checkActiveMasterDriver("a") and master.disconnectCalls == []

    def test_inactive_address(self, reg):
        with refused("No active master registered for a."):
            reg.removeActiveMasterDriver("a", True)

    def test_forced_without_ports(self, reg, api, capsys):
        master, _ = active(reg, "a")
        capsys.readouterr()
        reg.removeActiveMasterDriver("a", True)
        assert master.disconnectCalls == [(None, True, True)]
        assert not reg.checkActiveMasterDriver("a") and "a" not in reg._ports
        assert reg.getActiveDriverAddresses(FakeBaseDriver) == []
        assert reg.checkMasterDriver("a")  # stays registered
        assert debug_lines(capsys) == ['TMG-IP master "a" disconnected']

    def test_forced_over_several_connected_ports(self, reg):
        # Each device driver unregisters its own port while being disconnected.
        master, devices = active(reg, "a", ports=(1, 2, 3))
        reg.addConnectedDev(("a", 1), "dev")
        reg.removeActiveMasterDriver("a", True)
        assert [d.disconnects for d in devices] == [1, 1, 1]
        assert not any(d.connected() for d in devices)
        assert reg.getPorts("a") == {} and not reg.checkActiveMasterDriver("a")
        assert reg.getConnectedDev(("a", 1)) == "dev"  # connected devices are left alone

    def test_disconnect_by_master_itself(self, reg):
        master, devices = active(reg, "a", ports=(1, 2))
        master.disconnect(force=True)
        assert master.disconnectCalls == [(None, True, False)]
        assert reg.getActiveMasterAddresses() == [] and [d.disconnects for d in devices] == [1, 1]


class TestConnectedDevices:
    def test_register_lookup_remove(self, reg):
        reg.addConnectedDev(("a", 1), "first")
        reg.addConnectedDev(("a", 1), "second")  # silently replaced
        reg.addConnectedDev(("b", 2), "other")
        reg.addConnectedDev(("a", 3), "third")
        assert reg.getConnectedDev(("a", 1)) == "second" and reg.getConnectedDev(("z", 1)) is None
        assert reg.getConnectedDevs() == ["second", "other", "third"]
        assert reg.getConnectedDevPorts() == [("a", 1), ("b", 2), ("a", 3)]
        assert reg.getConnectedDevPorts("") == reg.getConnectedDevPorts()
        assert reg.getConnectedDevPorts("a") == [1, 3]
        assert reg.removeConnectedDev(("a", 1)) == "second"
        with pytest.raises(KeyError):
            reg.removeConnectedDev(("a", 1))
        assert reg.getConnectedDevs() == ["other", "third"]
