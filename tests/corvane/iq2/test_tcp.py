"""IQ2 master over TCP: construction with and without connect, the exchange on the
socket (length byte, stray zero bytes, split and late replies, a closed peer, time-outs)
with its connection-error flag, log lines and statistics."""
import socket

import pytest

import kestrix.base.Tarvosk as Tarvosk
import kestrix.base._Corvane as V
from peers.iq2.master import Iq2TcpMaster

from .conftest import ip_options, next_host, registry


class TestConstruction:
    def test_connect_false_identifies_and_leaves_disconnected(self, ipbase, peer, model):
        m = ipbase.getMaster(peer.host, ip_options())
        assert not m.connected() and registry.getMasterDriver(peer.host) is m
        assert not registry.checkActiveMasterDriver(peer.host)
        assert m._masterInfo == {"Address": peer.host, "Vendor ID": None, "Device ID": None, "Vendor Name": "unknown",
                                 "Product Name": None, "Product Code": None, "Firmware Version": None,
                                 "Serial Number": "IQ2-0001", "Stack Version": "2.5"}
        assert model.commands() == [0x12, 0x12]  # identified, ports left alone
        assert (m.port, m.tcpTimeout, m._recvRetries, m.numPorts) == (10001, 0.5, 30, 0)
        assert isinstance(m.commands, V.Iq2MasterDriver.Iq2MasterCommands)

    def test_connect_true_sets_up_the_active_port(self, master, peer, model):
        assert master.connected() and registry.getActiveMasterDriver(peer.host) is master
        assert master.numPorts == 1 and master._portModes == [V.IoddMasterDriver.Mode.OPERATE]
        assert master._status == [0, 0] and len(master._inspLevels) == 1
        assert 0x21 not in model.commands()  # already operating: no mode change

    def test_second_master_for_an_address_is_refused(self, master, ipbase, peer):
        with pytest.raises(Tarvosk.DriverException, match='IQ2-IP master already active for "%s"' % peer.host):
            ipbase.getMaster(peer.host, ip_options())

    def test_unreachable_master_registers_nothing(self, ipbase):
        host = next_host()  # nothing listens there: the connection is refused
        with pytest.raises(ConnectionRefusedError):
            ipbase.getMaster(host, ip_options())
        assert not registry.checkMasterDriver(host)

    def test_silent_master_is_a_could_not_open(self, ipbase, peer, model):
        model.inject(*["silent"] * 3)
        with pytest.raises(Tarvosk.CouldNotOpenMasterException, match="timed out"):
            ipbase.getMaster(peer.host, ip_options(tcpTimeout=0.2))
        assert not registry.checkMasterDriver(peer.host)

    def test_unresolvable_host(self, ipbase, monkeypatch):
        def unresolvable(sock, address):
            raise socket.gaierror(-2, "Name or service not known")

        monkeypatch.setattr(socket.socket, "connect", unresolvable)
        with pytest.raises(Tarvosk.CouldNotOpenMasterException, match="Name or service not known"):
            ipbase.getMaster("iq2-master.invalid", ip_options())

    def test_receive_retries_option(self, ipbase, peer):
        m = ipbase.getMaster(peer.host, ip_options(receiveRetries=1))
        assert m._recvRetries == 1


class TestExchange:
    def test_good_reply_is_returned_whole_and_logged(self, master, capsys):
        capsys.readouterr()
        reply = master._iq2sendRcvLock(bytes.fromhex("03431205"), None)
        assert reply == bytes.fromhex("0a5b92") + b"IQ2-0001"
        out = capsys.readouterr().out
        assert out.count("IQ2-IP %s: recv %r" % (master.address, reply)) == 1

    def test_stray_zero_byte_is_skipped(self, master, model):
        model.inject("stray0")
        assert master._readParam(5, None) == b"IQ2-0001"

    def test_length_byte_one_is_an_invalid_size(self, master, model):
        model.inject("len1")
        with pytest.raises(Tarvosk.DriverException, match="Invalid message size"):
            master._readParam(5, None)
        assert master._readParam(5, None) == b"IQ2-0001"

    def test_lone_zero_byte_waits_for_a_length(self, master, model):
        master.tcpTimeout = 0.1
        master._reconnect()
        model.inject("len0")
        with pytest.raises(socket.timeout):
            master._readParam(5, None)
        assert master._readParam(5, None) == b"IQ2-0001"

    def test_split_reply_is_read_whole(self, master, peer):
        peer.script(("split", 3, 0.1))
        assert master._readParam(5, None) == b"IQ2-0001"

    @pytest.mark.parametrize("fault", [("truncate", 5), None])
    def test_rest_that_never_comes_times_out(self, master, peer, model, fault):
        master.tcpTimeout = 0.1
        master._reconnect()
        if fault:
            peer.script(fault)
        else:
            model.inject("longlen")  # the declared length is never reached on TCP
        with pytest.raises(socket.timeout, match="timed out"):
            master._readParam(5, None)
        assert master._readParam(5, None) == b"IQ2-0001"

    def test_late_reply_never_answers_a_later_request(self, master, peer, model):
        master.tcpTimeout = 0.2
        master._reconnect()
        peer.script(("delay", 0.4))
        with pytest.raises(socket.timeout):
            master._readParam(5, None)
        assert master.hasConnectionError()
        import time
        time.sleep(0.8)  # the late reply is waiting on the socket now
        assert master._readParam(16, None) == b"\x02\x05"
        assert not master.hasConnectionError()

    def test_flag_transitions_logged_once(self, master, model, capsys):
        master.tcpTimeout = 0.1
        master._reconnect()
        model.inject("silent", "silent")
        for _ in range(2):
            with pytest.raises(socket.timeout):
                master._readParam(5, None)
        assert master.hasConnectionError()
        master._readParam(5, None)
        assert not master.hasConnectionError()
        out = capsys.readouterr().out
        assert out.count("IQ2-IP %s: connection error" % master.address) == 1
        assert out.count("IQ2-IP %s: connection back again" % master.address) == 1

    def test_closed_peer(self, master, peer, capsys):
        peer.script("close")
        with pytest.raises(socket.timeout, match="timed out"):
            master._readParam(5, None)
        assert master.hasConnectionError()
        out = capsys.readouterr().out
        assert "IQ2-IP %s: connection error" % master.address in out
        assert "connection back again" not in out

    def test_statistics_of_an_exchange(self, master, model):
        stat = master._getStat(-1)
        stat.receiveRepeats.clear()
        stat.receiveDuration.clear()
        master._readParam(5, stat)
        model.inject("stray0")
        master._readParam(5, stat)
        assert list(stat.receiveRepeats.hist) == [0, 1]
        assert stat.receiveDuration.count == 2 and stat.receiveDuration.min >= 0.01  # the pause before the send

    @pytest.mark.parametrize("fault, pauses", [(None, [0.01]), ("stray0", [0.01, 0.01])])
    def test_reply_is_awaited_on_the_socket(self, master, model, sleeps, fault, pauses):
        """The pause before the send stays; a reply is read as soon as it is there, and only
        a further receive pass (after a stray zero byte) is spaced."""
        if fault:
            model.inject(fault)
        assert master._readParam(5, None) == b"IQ2-0001"
        assert sleeps == pauses

    def test_timeout_records_no_statistics(self, master, model):
        stat = master._getStat(-1)
        stat.receiveRepeats.clear()
        master.tcpTimeout = 0.1
        master._reconnect()
        model.inject("silent")
        with pytest.raises(socket.timeout):
            master._readParam(5, stat)
        assert stat.receiveRepeats.count == 0

    def test_event_checking_switches_do_nothing(self, master, model):
        state = dict(vars(master))
        sent = list(model.commands())
        assert master.disableEventChecking() is None
        assert vars(master) == state
        assert master.enableEventChecking() is None
        assert vars(master) == state and model.commands() == sent

    def test_stream_buffer(self, master):
        master.clearStreamBuffer()
        assert master._hasData() == (0, b"")
        master.getStreamBuffer().put(b"123456")
        assert master._hasData() == (6, b"123456")
        assert master._hasData() == (0, b"")
