"""BaseMaster: the placeholder master refuses every connection and event request."""
import pytest

import kestrix.base.Tarvosk as Tarvosk
import kestrix.base._CorvaneBase as C



@pytest.fixture
def master_init(monkeypatch):
    """Records the calls of the master driver's constructor (a stand-in that keeps its arguments)."""
    calls = []

    def init(self, baseDrv, address, options=None, connect=False):
        calls.append((baseDrv, address, options, connect))
        self.baseDrv, self.address, self.commands = baseDrv, address, None

    monkeypatch.setattr(C.IoddMasterDriver, "__init__", init, raising=False)
    return calls

REFUSED = [
    ("connect", (), {}), ("connect", (None, True, False), {}),
    ("disconnect", (), {"force": True, "removeDriverOrigin": True, "check": True}),
    ("getEventCallback", (), {}), ("setEventCallback", (1,), {"callback": print, "iodd": None}),
    ("getEventCollectionSize", (2,), {}), ("setEventCollectionSize", (0, 5), {}),
    ("getEventCollection", (), {}), ("clearEventCollection", (), {"port": 1}),
    ("registerWaitEvent", (0, 1, 2, 3, 4, 5, 6), {}), ("getWaitEvent", ([0],), {}), ("popWaitEvent", (0,), {}),
    ("getWaitEventRet", (0,), {}), ("execWaitEventCommand", (0,), {}),
]


@pytest.fixture
def placeholder():
    """A BaseMaster without running the master driver's constructor."""
    return C.BaseMaster.__new__(C.BaseMaster)


@pytest.mark.parametrize("name,args,kwargs", REFUSED, ids=[r[0] for r in REFUSED])
def test_refusals(placeholder, name, args, kwargs):
    with pytest.raises(Tarvosk.NotSupportedError) as err:
        getattr(placeholder, name)(*args, **kwargs)
    assert str(err.value) == "Not supported by this master"


@pytest.mark.parametrize("name", ["setEventCollectionSize", "registerWaitEvent", "getWaitEvent"])
def test_argument_lists_are_checked_first(placeholder, name):
    with pytest.raises(TypeError):
        getattr(placeholder, name)()


def test_event_check_period_property(placeholder):
    with pytest.raises(Tarvosk.NotSupportedError):
        placeholder.eventCheckPeriod
    with pytest.raises(Tarvosk.NotSupportedError):
        placeholder.eventCheckPeriod = 1.0


def test_class_operations_and_bridge(placeholder):
    assert C.BaseMaster.driverName() == "Base" and C.BaseMaster.multiDataCapabilities() == ()
    first, second = placeholder.getIoddMasterBridge(), placeholder.getIoddMasterBridge()
    assert first is not second
    assert [first.address, first.mac, first.serial, first.special, first._base, first._master] == [None] * 6


def test_repr(placeholder):
    placeholder.anything = "state"
    assert repr(placeholder) == '{\n    "BaseMasterDriver": "base master without function"\n}'


def test_inherited_abstracts_stay_abstract(placeholder):
    with pytest.raises(Tarvosk.NotImplementedAbstract):
        placeholder.read(0, 16)


def test_construction_shares_the_empty_commands(master_init):
    master = C.BaseMaster()
    assert master_init == [(None, None, None, False)]
    assert master.commands is C.IoddMasterDriver._emptyCommands
    assert master.address is None and master.baseDrv is None
    assert master.commands.getNames() == () and not master.commands.has("discoveryBlink")


def test_factory_makes_one_placeholder_for_all_families(master_init, monkeypatch):
    monkeypatch.setattr(C.IoddBaseDriver, "_basemaster", None)
    first = C.IoddBaseDriver.getBaseMaster()
    assert isinstance(first, C.BaseMaster) and C.IoddBaseDriver._basemaster is first
    assert C.HttpBaseDriver.getBaseMaster() is first and len(master_init) == 1
