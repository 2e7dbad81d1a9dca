"""Fake base, master and device drivers that call the driver registry the way the real
drivers do: base drivers register at the end of their constructor and remove their family
on close(), master drivers register by address and (un)register as active on connect and
disconnect, device drivers register their port on connect and unregister it themselves
while disconnecting.
"""
import re
from types import SimpleNamespace

import pytest

import kestrix.base.Tarvosk as Tarvosk


class FakeBaseDriver:
    name = "TMG-IP"

    def __init__(self, registry):
        if registry.checkBaseDriverActive(type(self)):
            raise Tarvosk.DriverException("base driver already open")
        self.registry = registry
        self.closed = 0
        self._active = True
        registry.addBaseDriver(self)

    @classmethod
    def driverName(cls):
        return cls.name

    def close(self):
        self.closed += 1
        self._active = False
        if self.registry.checkBaseDriverActive(type(self)):
            self.registry.removeBaseDriver(type(self), force=True)


class OtherBaseDriver(FakeBaseDriver):
    name = "Sim"


class FakeMasterDriver:
    baseType = FakeBaseDriver

    def __init__(self, registry, address, info=None):
        if registry.checkMasterDriver(address):
            raise Tarvosk.DriverException("address in use")
        self.registry = registry
        self.address = address
        self._masterInfo = info
        self._connected = False
        self.disconnectCalls = []
        registry.addMasterDriver(address, self)

    def getBaseDriverType(self):
        return self.baseType

    def driverName(self):
        return self.baseType.driverName()

    def getMasterInfo(self):
        self._masterInfo = {"Product Name": "FakeMaster"}
        return self._masterInfo

    def connected(self):
        return self._connected

    def connect(self):
        self._connected = True
        self.registry.addActiveMasterDriver(self.address, self)

    def disconnect(self, options=None, force=False, removeDriverOrigin=False, check=False):
        self.disconnectCalls.append((options, force, removeDriverOrigin))
        ports = self.registry.getPorts(self.address)
        if ports and not force:
            raise Tarvosk.VelmiraException("Master has active connections to devices")
        for drv in list(ports.values()):
            drv.disconnect()
        self._connected = False
        if not removeDriverOrigin:
            self.registry.removeActiveMasterDriver(self.address, force)


class OtherMasterDriver(FakeMasterDriver):
    baseType = OtherBaseDriver


class FakeDeviceDriver:
    def __init__(self, registry, master, port):
        self.registry = registry
        self.master = master
        self.port = port
        self._connected = False
        self._connectediodd = None
        self.disconnects = 0

    def connected(self):
        return self._connected

    def connect(self, options=None, iodd=None):
        self.registry.addPort(self.master.address, self.port, self)
        self._connected = True
        self._connectediodd = iodd

    def disconnect(self, options=None, iodd=None):
        self.disconnects += 1
        self.registry.removePort(self.master.address, self.port, None)
        self._connected = False
        self._connectediodd = None


def apiMaster(masterDrv, address=None):
    """An outside API master object: the registry reads its `_master` and `address`."""
    return SimpleNamespace(_master=masterDrv, address=masterDrv.address if address is None else address)


def apiDevice(address, port):
    """An outside API device object: the registry rewrites `_port` and `_device._address`."""
    return SimpleNamespace(_port=(address, port), _device=SimpleNamespace(_address=address))


def refused(text):
    """Expects a DriverException whose message is exactly `text`."""
    return pytest.raises(Tarvosk.DriverException, match="^%s$" % re.escape(text))


def debug_lines(capsys):
    """The messages of the DEBUG lines written to standard output since the last read."""
    return [line.split("DEBUG: ", 1)[1] for line in capsys.readouterr().out.splitlines() if "DEBUG: " in line]
