"""A fake driver family on the framework classes of _CorvaneBase: a base driver whose
constructor follows the steps every real family takes (refuse a second driver of its class,
set the version fields, run the framework constructor, take the options, register), a
network-shaped base driver on three framework bases, and an idle master driver that the
registry can hold for the family."""
import kestrix.base.Tarvosk as Tarvosk
import kestrix.base._CorvaneBase as C

registry = C.IoddBaseDriver.commonDrivers


class FakeFamily(C.IoddBaseDriver):
    """One object per process; its getMaster records the call and answers a tuple."""

    def __init__(self, options=None, portNumbering=0, version="1.2.3"):
        self._active = False
        if registry.checkBaseDriverActive(type(self)):
            raise Tarvosk.DriverException(self.driverName() + " already active.")
        self._version, self._build, self._datum = version, "42", "2024/05/01"
        self.masterCalls = []
        C.IoddBaseDriver.__init__(self, None, options, portNumbering)
        self.refreshOptions(options)
        self._active = True
        registry.addBaseDriver(self)

    @staticmethod
    def driverName():
        return "FAKE"

    def getMaster(self, target, options=None, connect=False):
        self.masterCalls.append((target, options, connect))
        return ("master", self._targetToAddress(target), options, connect)


class OtherFamily(FakeFamily):
    @staticmethod
    def driverName():
        return "OTHER"


class FakeNetFamily(C.HttpBaseDriver, C.UdpBaseDriver, C.IpCommDriver):
    """The shape of a vendor network base driver: HTTP and UDP transport plus the IP event mixin."""

    @staticmethod
    def driverName():
        return "FAKE-NET"


class IdleMaster:
    """A registered master driver of a family that is not connected."""

    def __init__(self, family, address):
        self.family = family
        self.address = address
        registry.addMasterDriver(address, self)

    def getBaseDriverType(self):
        return self.family

    def driverName(self):
        return self.family.driverName()

    def connected(self):
        return False


def closeAll():
    """Closes every fake family still registered (test clean-up)."""
    for cls in (FakeFamily, OtherFamily):
        if registry.checkBaseDriverActive(cls):
            registry.getBaseDriver(cls).close()
