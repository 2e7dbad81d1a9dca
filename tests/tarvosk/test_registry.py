"""CommonDriverManager: base drivers, API master objects and registered master drivers,
address renaming and the removal of families and masters, driven by fake drivers."""
import pytest

import kestrix.base.Tarvosk as Tarvosk
from support.fake_drivers import (
    FakeBaseDriver,
    FakeDeviceDriver,
    FakeMasterDriver,
    OtherBaseDriver,
    OtherMasterDriver,
    apiDevice,
    apiMaster,
    debug_lines,
    refused,
)


@pytest.fixture
def reg():
    return Tarvosk.CommonDriverManager()


def connected_master(reg, address, ports=(), iodd=False):
    master = FakeMasterDriver(reg, address)
    master.connect()
    devices = []
    for port in ports:
        dev = FakeDeviceDriver(reg, master, port)
        dev.connect(iodd=apiDevice(address, port) if iodd else None)
        devices.append(dev)
    return master, devices


class TestClass:
    def test_statement(self):
        cls = Tarvosk.CommonDriverManager
        assert cls.__bases__ == (object,)
        assert cls.__doc__ == "Manager for commonly used drivers."
        assert "iodd" in cls.__dict__
        assert cls.renameAddress.__doc__ == "Rename master address"

    def test_new_registry_is_empty(self, reg):
        assert list(reg.getBaseDrivers()) == []
        assert reg.getIoddMasters() == [] and reg.getMasterAddresses() == [] and reg.getMasterDrivers() == []
        assert reg.getDriverAddresses(FakeBaseDriver) == []
        assert reg.getDriverAddresses(FakeBaseDriver) is not reg.getDriverAddresses(FakeBaseDriver)
        assert reg.checkBaseDriverActive(FakeBaseDriver) is False
        assert reg.checkMasterDriver("10.0.0.1") is False
        assert reg.getIoddMaster(FakeBaseDriver, "10.0.0.1") is None
        with refused("No driver registered for TMG-IP."):
            reg.getBaseDriver(FakeBaseDriver)
        with refused("No master registered for 10.0.0.1."):
            reg.getMasterDriver("10.0.0.1")


class TestBaseDrivers:
    def test_register_and_refuse_second(self, reg):
        first = FakeBaseDriver(reg)
        view = reg.getBaseDrivers()
        with refused("Driver already registered: TMG-IP."):
            reg.addBaseDriver(FakeBaseDriver.__new__(FakeBaseDriver))
        assert reg.getBaseDriver(FakeBaseDriver) is first
        other = OtherBaseDriver(reg)  # a subclass is a family of its own
        assert list(view) == [first, other]  # live view
        assert reg.checkBaseDriverActive(OtherBaseDriver) and reg.checkBaseDriverActive(FakeBaseDriver)

    def test_debug_line_only_with_api(self, reg, capsys, no_api):
        FakeBaseDriver(reg)
        assert debug_lines(capsys) == []
        from support.api import install_api

        install_api(level=9)
        OtherBaseDriver(reg)
        assert debug_lines(capsys) == ['Opened base driver "Sim".']


class TestMasterDrivers:
    def test_register_lookup_and_live_address_list(self, reg):
        FakeBaseDriver(reg)
        addresses = reg.getDriverAddresses(FakeBaseDriver)
        m1 = FakeMasterDriver(reg, "10.0.0.1")
        m2 = FakeMasterDriver(reg, "10.0.0.2")
        assert addresses == ["10.0.0.1", "10.0.0.2"]
        assert reg.getMasterAddresses() == ["10.0.0.1", "10.0.0.2"]
        assert reg.getMasterDrivers() == [m1, m2]
        assert reg.getMasterDriver("10.0.0.2") is m2 and reg.checkMasterDriver("10.0.0.1")
        with refused("Master already registered for 10.0.0.1."):
            reg.addMasterDriver("10.0.0.1", m2)
        assert reg.getMasterDriver("10.0.0.1") is m1

    def test_family_must_be_registered(self, reg):
        with pytest.raises(KeyError):
            FakeMasterDriver(reg, "10.0.0.1")
        assert not reg.checkMasterDriver("10.0.0.1")


class TestApiMasters:
    def test_register_lookup_remove(self, reg):
        FakeBaseDriver(reg)
        OtherBaseDriver(reg)
        a = apiMaster(FakeMasterDriver(reg, "a"))
        s = apiMaster(OtherMasterDriver(reg, "s"))
        b = apiMaster(FakeMasterDriver(reg, "b"))
        for m in (a, s, b):
            reg.addIoddMaster(m)
        assert reg.getIoddMasters() == [a, b, s]  # family by family
        assert reg.getIoddMaster(FakeBaseDriver, "b") is b
        assert reg.getIoddMaster(OtherBaseDriver, "b") is None
        with refused("Master already registered for a."):
            reg.addIoddMaster(apiMaster(a._master))
        # removal goes by family and address, whatever object is registered there
        reg.removeIoddMaster(apiMaster(a._master))
        assert reg.getIoddMasters() == [b, s]
        with refused("No master registered for a."):
            reg.removeIoddMaster(a)

    def test_family_must_be_registered(self, reg):
        FakeBaseDriver(reg)
        master = apiMaster(OtherMasterDriver.__new__(OtherMasterDriver), address="x")
        with pytest.raises(KeyError):
            reg.addIoddMaster(master)


class TestRename:
    def test_moves_every_entry(self, reg):
        FakeBaseDriver(reg)
        master, devices = connected_master(reg, "/dev/ttyUSB0", ports=(1, 2), iodd=True)
        silent = FakeDeviceDriver(reg, master, 3)
        silent.connect()  # no connected API device object
        other, _ = connected_master(reg, "/dev/ttyUSB1")
        api = apiMaster(master)
        reg.addIoddMaster(api)
        reg.addConnectedDev(("/dev/ttyUSB0", 1), devices[0]._connectediodd)
        reg.addConnectedDev(("/dev/ttyUSB1", 1), "elsewhere")
        ports = reg.getPorts("/dev/ttyUSB0")

        master.address = "/dev/ttyUSB2"
        reg.renameAddress("/dev/ttyUSB0", "/dev/ttyUSB2")

        for dev in devices:
            assert dev._connectediodd._port == ("/dev/ttyUSB2", dev.port)
            assert dev._connectediodd._device._address == "/dev/ttyUSB2"
        assert reg.getMasterDriver("/dev/ttyUSB2") is master
        assert reg.getActiveMasterDriver("/dev/ttyUSB2") is master
        assert reg.getPorts("/dev/ttyUSB2") is ports and list(ports) == [1, 2, 3]
        with refused("No master registered for /dev/ttyUSB0."):
            reg.getMasterDriver("/dev/ttyUSB0")
        assert reg.getIoddMaster(FakeBaseDriver, "/dev/ttyUSB2") is api and api.address == "/dev/ttyUSB0"
        assert reg.getConnectedDevPorts() == [("/dev/ttyUSB1", 1), ("/dev/ttyUSB2", 1)]
        assert reg.getMasterAddresses() == ["/dev/ttyUSB1", "/dev/ttyUSB2"]
        assert reg.getDriverAddresses(FakeBaseDriver) == ["/dev/ttyUSB1", "/dev/ttyUSB2"]
        assert reg.getActiveDriverAddresses(FakeBaseDriver) == ["/dev/ttyUSB1", "/dev/ttyUSB2"]

    def test_inactive_master_is_refused_unchanged(self, reg):
        FakeBaseDriver(reg)
        FakeMasterDriver(reg, "a")
        with pytest.raises(KeyError):
            reg.renameAddress("a", "b")
        assert reg.getMasterAddresses() == ["a"] and reg.getDriverAddresses(FakeBaseDriver) == ["a"]

    def test_rename_to_same_address_keeps_entries(self, reg):
        FakeBaseDriver(reg)
        master, _ = connected_master(reg, "a", ports=(1,))
        reg.renameAddress("a", "a")
        assert reg.getMasterDriver("a") is master and list(reg.getPorts("a")) == [1]

    @pytest.mark.parametrize(
        "before, old, new, after",
        [({"a": 1, "b": 2}, "a", "c", {"b": 2, "c": 1}), ({"a": 1, "b": 2}, "a", "b", {"b": 1}), ({"a": 1}, "x", "y", {"a": 1})],
    )
    def test_rename_key(self, before, old, new, after):
        assert Tarvosk.CommonDriverManager._renameKey(before, old, new) is None
        assert list(before.items()) == list(after.items())


class TestRemoval:
    def test_remove_family_with_inactive_masters(self, reg, api, capsys):
        base = FakeBaseDriver(reg)
        for address in ("a", "b", "c"):
            FakeMasterDriver(reg, address)
        capsys.readouterr()
        reg.removeBaseDriver(FakeBaseDriver)
        assert reg.getMasterAddresses() == [] and not reg.checkBaseDriverActive(FakeBaseDriver)
        for name in ("_drivers", "_addresses", "_openAddresses", "_ioddmasters"):
            assert FakeBaseDriver not in getattr(reg, name)
        assert base.closed == 1 and base._active is False
        assert debug_lines(capsys) == ['TMG-IP master "%s" removed' % a for a in "abc"] + ['Closed base driver "TMG-IP".']
        FakeBaseDriver(reg)  # the family can be opened again

    def test_forced_removal_walks_every_master(self, reg):
        # Each removal shortens the family's address list while the removal walks it.
        base = FakeBaseDriver(reg)
        connected_master(reg, "a", ports=(1,))
        for address in ("b", "c", "d"):
            FakeMasterDriver(reg, address)
        connected_master(reg, "e")
        reg.removeBaseDriver(FakeBaseDriver, force=True)
        assert reg.getMasterAddresses() == [] and reg.getActiveMasterAddresses() == []
        assert not reg.checkBaseDriverActive(FakeBaseDriver) and base.closed == 1

    def test_active_family_needs_force(self, reg):
        base = FakeBaseDriver(reg)
        master, devices = connected_master(reg, "a", ports=(1, 2))
        FakeMasterDriver(reg, "b")
        with refused("Cannot remove active driver TMG-IP."):
            reg.removeBaseDriver(FakeBaseDriver)
        assert reg.getMasterAddresses() == ["a", "b"] and reg.checkActiveMasterDriver("a")
        reg.removeBaseDriver(FakeBaseDriver, force=True)
        assert reg.getMasterAddresses() == [] and reg.getActiveMasterAddresses() == []
        assert [d.connected() for d in devices] == [False, False] and not master.connected()
        assert master.disconnectCalls == [(None, True, True)]
        assert base.closed == 1

    def test_close_removes_family_once(self, reg, api, capsys):
        base = FakeBaseDriver(reg)
        connected_master(reg, "a", ports=(1, 2, 3))
        capsys.readouterr()
        base.close()
        assert base.closed == 1
        assert not reg.checkBaseDriverActive(FakeBaseDriver) and reg.getPorts("a") == {}
        assert debug_lines(capsys)[-1] == 'Closed base driver "TMG-IP".'

    def test_remove_master(self, reg):
        FakeBaseDriver(reg)
        master, _ = connected_master(reg, "a")
        FakeMasterDriver(reg, "b")
        with refused("Cannot remove active master a."):
            reg.removeMasterDriver("a")
        assert reg.checkMasterDriver("a") and reg.checkActiveMasterDriver("a")
        with refused("No master registered for z."):
            reg.removeMasterDriver("z")
        reg.removeMasterDriver("a", True)
        assert reg.getMasterAddresses() == ["b"] and reg.getDriverAddresses(FakeBaseDriver) == ["b"]
        assert not reg.checkActiveMasterDriver("a") and not master.connected()

    def test_connected_master_not_active_is_refused(self, reg):
        FakeBaseDriver(reg)
        master = FakeMasterDriver(reg, "a")
        master._connected = True
        with refused("No active master registered for a."):
            reg.removeMasterDriver("a", True)
        assert reg.checkMasterDriver("a")

    def test_forced_removal_keeps_the_family_of_a_master_it_cannot_remove(self, reg):
        # The other masters go; the one refused stays registered, and so does its family (and
        # its base driver, not closed), until a later removal takes it.
        base = FakeBaseDriver(reg)
        connected_master(reg, "a")
        stuck = FakeMasterDriver(reg, "b")
        stuck._connected = True  # connected, but not active
        FakeMasterDriver(reg, "c")
        with refused("No active master registered for b."):
            reg.removeBaseDriver(FakeBaseDriver, force=True)
        assert reg.getMasterAddresses() == ["b"] and reg.getActiveMasterAddresses() == []
        assert reg.checkBaseDriverActive(FakeBaseDriver) and reg.getDriverAddresses(FakeBaseDriver) == ["b"]
        assert base.closed == 0
        stuck._connected = False
        reg.removeBaseDriver(FakeBaseDriver, force=True)
        assert reg.getMasterAddresses() == [] and not reg.checkBaseDriverActive(FakeBaseDriver)
        assert base.closed == 1

    def test_inactive_addresses_keep_registration_order(self, reg):
        FakeBaseDriver(reg)
        OtherBaseDriver(reg)
        FakeMasterDriver(reg, "a")
        OtherMasterDriver(reg, "b").connect()
        FakeMasterDriver(reg, "c")
        FakeMasterDriver(reg, "d").connect()
        assert reg.getInactiveMasterAddresses() == ["a", "c"]
