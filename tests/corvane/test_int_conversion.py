"""Integers beyond the numbers a driver works with: every operation that takes an integer
answers with the host's own error (OverflowError, or the operation's TypeError or
ValueError), never with the binding layer's RuntimeError "Unable to cast ..."."""
import pytest

import kestrix.base._Corvane as C
import kestrix.base.Tarvosk as Tarvosk

HOST_ERRORS = (OverflowError, TypeError, ValueError)


def never_sent(*args, **kwargs):
    raise AssertionError("nothing may be sent")


def rest_reply(text):
    """A REST transport function that answers every request with `text`."""
    return lambda address, adr, body, stat, auth, noLock, timeout, req=None: text


# name: (operation of the number, the errors it may end in)
OPERATIONS = {
    "ifm request id": (lambda n: C.IfmCommDriver._getTlg("127.0.0.1", never_sent, "/x", None, cid=n), HOST_ERRORS),
    "ifm port of an address": (lambda n: C.IfmMasterDriver._parseAdrPort("/iolinkmaster/port[3]/x", n), ValueError),
    # a number in a master's reply is the master's: the IO-Link error keeps it as it is
    "REST reply error code": (lambda n: C.RestCommDriver._getTlg(
        "127.0.0.1", rest_reply('{"code":9,"iolinkError":{"code":%d}}' % n), "/p", None), Tarvosk.IOLinkException),
    "TMG reply check": (lambda n: C.TmgIpBaseDriver._processTMGmsg(b"\x05\x00\x02\x67\x00", n, None), HOST_ERRORS),
    "TMG process data selection": (lambda n: C.TmgMasterDriver._processPDret([0], b"\x00" * 8, n), HOST_ERRORS),
    "TMG data storage chunks": (lambda n: C.TmgMasterDriver._processDataStorageData(n, {}, False), HOST_ERRORS),
    "Turck ISDU request port": (lambda n: C.TurckIpBaseDriver._isduRequest(n, 16), HOST_ERRORS),
    "IQ2 checksum of byte values": (lambda n: C.Iq2MasterDriver._calc6bitChecksum([n]), HOST_ERRORS),
    "Balluff line search": (lambda n: C.BalluffMasterDriver._findLineData(["a (1)"], "a", n, "(", ")", 4),
                            HOST_ERRORS),
    "framework multi-data function": (lambda n: C.IoddMasterDriver._getMultiDataPort(n, ()), HOST_ERRORS),
}


@pytest.mark.parametrize("number", [2**70, -2**70], ids=["2**70", "-2**70"])
@pytest.mark.parametrize("name", list(OPERATIONS))
def test_oversized_integers_end_in_the_host_errors(name, number):
    operation, expected = OPERATIONS[name]
    with pytest.raises(Exception) as raised:
        operation(number)
    assert not isinstance(raised.value, RuntimeError), raised.value
    assert isinstance(raised.value, expected), raised.value
    if expected is Tarvosk.IOLinkException:
        assert raised.value.code == number
