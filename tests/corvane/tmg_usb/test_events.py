"""Events and master information: the poll with the master-information request when the
line has been quiet, events filed on the way and read per port with the DIO mapping,
the lost-device flag, and the decoded master information."""
import time

import pytest

import kestrix.base.Tarvosk as Tarvosk
from peers.tmg_usb.master import event, telegram


@pytest.fixture
def master(bench):
    master = bench.master(connect=True)
    master.peer.requests.clear()
    return master


def quiet(master):
    master._lastEventCheckTime = time.time() - 2


def test_poll_only_after_a_quiet_second(master):
    master.peer.before = event(1, 0x1800)
    assert master.readEvent() == (None, None, False)  # the line was busy just now
    assert master.peer.requests == []
    quiet(master)
    port, ev, dio = master.readEvent()
    assert master.peer.codes() == [0x67] and (port, dio) == (1, False) and ev[0] == 0x1800
    assert master.readEvent() == (None, None, False) and master.peer.codes() == [0x67]


def test_no_poll_while_suspended(master):
    quiet(master)
    master.disableEventChecking()
    master.disableEventChecking()
    master.enableEventChecking()
    assert master.getStatusEventAvailable() == [False, False] and master.peer.requests == []
    master.enableEventChecking()
    assert master.getStatusEventAvailable() == [False, False] and master.peer.codes() == [0x67]


def test_events_per_port_and_dio_channels(master):
    quiet(master)
    n = master.numPorts
    master.peer.before = event(0, 0x4000) + event(n + 1, 0x1801) + event(n, 0x1802) + event(2 * n, 0x1803)
    assert master.getStatusEventAvailable(0) is True  # the poll filed them
    assert master.getStatusEventAvailable() == [True, False]
    assert master.readEvent(0)[::2] == (0, False)
    port, ev, dio = master.readEvent()
    assert (port, dio, ev[0]) == (1, True, 0x1801)  # the DIO pin of port 1
    port, ev, dio = master.readEvent()
    assert (port, dio, ev[0]) == (0, True, 0x1802)  # the DIO pin of port 0
    assert master.readEvent() == (None, None, False)  # channel 2*numPorts: no port


def test_lost_device_flag(master):
    assert master.getLostDeviceInfo(1) is False
    quiet(master)
    master.peer.before = event(1, 16, fromMaster=True)  # master event: device lost (appeared)
    master.readEvent()
    assert master.getLostDeviceInfo(1) is True and master.getLostDeviceInfo(0) is False
    quiet(master)
    master.peer.before = event(1, 16, mode=0x80, fromMaster=True)  # ... and gone again
    master.readEvent()
    assert master.getLostDeviceInfo(1) is False


def test_poll_failure_reaches_the_caller(master):
    quiet(master)
    master.peer.silent = 1
    with pytest.raises(Exception, match="timed out"):
        master.readEvent()
    assert master.readEvent() == (None, None, False)


@pytest.mark.parametrize("firmware, text", [("1.2.3", "1.2.3"), ("3.A.0", "3.A.0")])
def test_master_information(bench, firmware, text):
    master = bench.line(bench.peer(firmware=firmware))
    info = master.getMasterInfo()
    assert info == {"Address": master.address, "Vendor ID": 1, "Device ID": 0x203, "Vendor Name": info["Vendor Name"],
                    "Product Name": info["Product Name"], "Product Code": info["Product Code"],
                    "Firmware Version": text, "Stack Version": "1.1.2"}
    assert master.peer.requests == [bytes.fromhex("0500026700")]


def test_closed_master_is_not_polled(bench):
    master = bench.master()
    master._lastEventCheckTime = 0
    assert master.readEvent() == (None, None, False)
    assert master.peer.codes() == [0x67]  # from construction only


def test_master_information_of_a_closed_master(bench):
    master = bench.master()
    assert master.getMasterInfo() is None and master.peer.codes() == [0x67]  # from construction only


def test_short_master_information(bench):
    master = bench.line()
    master.peer.script.append(telegram(0x67, 0, b"320"))
    with pytest.raises(Tarvosk.MasterException, match=r"^Master Error \(%s\): 33\.32\.30$" % master.address):
        master.getMasterInfo()
