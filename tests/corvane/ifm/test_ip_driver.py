"""ifm masters on the network: the base driver's options and HTTP exchange, the master
factory, master connect and disconnect, the device driver with its IO-Link event
subscription, and the callback listener with its wire variants (fake masters on port 80
of 127.0.30.x)."""
import json
import threading
import time

import pytest
import urllib3

import kestrix.base.Tarvosk as Tarvosk
import kestrix.base._CorvaneBase as C
import kestrix.base._Corvane as V
from peers.ifm.bench import registry
from peers.ifm.ip import callback_body, chunked_post, event_payload, send_callback
from peers.ifm.model import IfmMasterModel, tmg_raw_event
from support.descriptors import assert_none_opened_since, open_fds
from support.device_description import DeviceDescription
from support.ifm_listeners import listener, wait_for

SN = "/deviceinfo/serialnumber/getdata"


class TestBaseDriver:
    def test_defaults_singleton_and_options(self, ipBench):
        base = ipBench.base
        assert (base._maxConnections, base._eventListenerMaxConnections, base._discoverRetries) == (10, 20, 3)
        assert base._smobEnabled is True and base._timersEnabled == (1, 2) and base._cbAdr == "/velmira"
        assert base._httpTimeout == 2 and base.getDriverInfo()["version"] == "1.6.13"
        with pytest.raises(Tarvosk.DriverException, match="^ifm-IP already active.$"):
            V.IfmIpBaseDriver()
        pool = base._http
        base.refreshOptions({"maxConnections": 2, "timersEnabled": [1], "smobEnabled": 0})
        assert base._http is pool and base._timersEnabled == (1,) and base._smobEnabled is False
        base.refreshOptions({"timeout": 5})
        assert base._http is not pool and base._httpTimeout == 5

    def test_exchange_states(self, ipBench, capsys):
        peer = ipBench.peer()
        base = ipBench.base
        assert json.loads(base._sendRcv(peer.host, '{"code":"request","cid":1,"adr":"%s"}' % SN))["code"] == 200
        assert base._hasConnErr[peer.host] is False and peer.host in base._masterThreadLocks
        peer.status = 500
        with pytest.raises(Tarvosk.DriverException, match="^Failed to read request for 127.0.30.1: 500$"):
            base._sendRcv(peer.host, "{}")
        peer.status = 200
        gone = "127.0.30.99"  # nothing listens there: the connection is refused
        for _ in range(2):
            with pytest.raises(urllib3.exceptions.ConnectTimeoutError):
                base._sendRcv(gone, "{}", timeout=0.5)
        assert base._hasConnErr[gone] is True
        assert capsys.readouterr().out.count("ifm-IP 127.0.30.99: connection error") == 1

    def test_broken_connection_is_a_driver_error(self, ipBench):
        # a connection that breaks off during the exchange is a transport failure (decided
        # for this driver), not the "Service not found" code 404
        peer = ipBench.peer()
        base = ipBench.base
        request = '{"code":"request","cid":1,"adr":"%s"}' % SN
        assert json.loads(base._sendRcv(peer.host, request, timeout=1))["code"] == 200  # a kept-alive connection
        peer.script("close")  # the master drops it without a reply
        with pytest.raises(Tarvosk.DriverException, match="^\\('Connection aborted\\.'") as info:
            base._sendRcv(peer.host, "{}", timeout=1)
        assert not isinstance(info.value, Tarvosk.RequestException) and base._hasConnErr[peer.host] is False

    def test_one_exchange_per_master_at_a_time(self, ipBench):
        peer = ipBench.peer()
        peer.script(("delay", 0.3))
        base = ipBench.base
        done = []

        def call():
            base._sendRcv(peer.host, '{"code":"request","cid":1,"adr":"%s"}' % SN)
            done.append(time.time())

        threads = [threading.Thread(target=call) for _ in range(2)]
        start = time.time()
        for t in threads:
            t.start()
        for t in threads:
            t.join(5)
        assert len(done) == 2 and max(done) - start >= 0.3

    def test_master_factory_conversions(self, ipBench):
        peer = ipBench.peer()
        peer.raw = b"not json"
        with pytest.raises(Tarvosk.CouldNotOpenMasterException):
            ipBench.base.getMaster(peer.host, {})
        assert not registry.checkMasterDriver(peer.host)


class TestMaster:
    def test_connect_and_disconnect(self, ipBench):
        m = ipBench.master()
        assert m.connected() and m.numPorts == 4 and m._commAddr == "127.0.30.1"
        assert registry.getMasterDriver("127.0.30.1") is m
        infos = m.model.requested("/timer[0]/counter/datachanged/getsubscriptioninfo")
        assert infos and infos[0]["cid"] == 5002  # old SMOB subscription checked at connect
        assert m.model.requested("/timer[2]/counter/datachanged/getsubscriptioninfo")
        with pytest.raises(Tarvosk.DriverException, match="already connected"):
            m.connect()
        m.disconnect()
        assert not m.connected()
        with pytest.raises(Tarvosk.DriverException, match="already disconnected"):
            m.disconnect()

    def test_check_construction(self, ipBench):
        peer = ipBench.peer()
        m = V.IfmIpMasterDriver(ipBench.base, peer.host, {})
        assert not m.connected() and m.numPorts == 0 and registry.getMasterDriver(peer.host) is m

    def test_callback_urls(self, ipBench):
        m = ipBench.master()
        base = "http://%s:%d" % (m._netip, m._netport)
        assert m._getSubscriptionCallback(None) == base + "/velmira"
        assert m._getSubscriptionCallback("") == base
        assert m._getSubscriptionCallback("/x") == base + "/x"
        assert m._getSubscriptionCallback("http://h/p") == "http://h/p"
        assert m._getSubscriptionCallback(("h", 1)) == "http://h:1/velmira"
        assert m._getSubscriptionCallback(("h", 1, "/p")) == "http://h:1/p"

    def test_keep_alive(self, ipBench):
        m = ipBench.master()
        before = len(m.model.requested(SN))
        m._checkMasterComm(None)
        assert len(m.model.requested(SN)) == before
        ipBench.base._lastEventCheckTime[m.address] -= 1.0
        m.disableEventChecking()
        m._checkMasterComm(None)
        assert len(m.model.requested(SN)) == before
        m.enableEventChecking()
        m._checkMasterComm(None)
        assert len(m.model.requested(SN)) == before + 1

    def test_repr(self, ipBench):
        m = ipBench.master()
        data = json.loads(repr(m))["IoddMasterDriver"]
        assert data["address"] == "127.0.30.1" and data["connected"] is True


@pytest.fixture
def device(ipBench):
    m = ipBench.master()
    dev = V.IfmIp(m, 0, DeviceDescription())
    dev.connect()
    yield dev
    if dev.connected():
        dev.disconnect()


MARK = 0x5A5A


def events_before_marker(m, port=0, timeout=5.0):
    """Posts a marker event from the master after what the test sent, and returns the
    events stored for `port` before it. The listener takes one connection after the other,
    so whatever the earlier posts leave behind is stored once the marker is."""
    send_callback(m.address, listener(m), [chunked_post(callback_body(event_payload(port, tmg_raw_event(MARK))))])
    got = []
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        event = m.baseDrv._readEventBuffer(m.address, port)[1]
        if event is None:
            time.sleep(0.01)
        elif event[0] == MARK:
            return got
        else:
            got.append(event)
    pytest.fail("the marker event was not stored within %s s" % timeout)


class TestDeviceAndEvents:
    def test_connect_subscribes_and_disconnect_releases(self, device, ipBench):
        m = device.master
        subs = [s for s in m.model.subscriptions if s[0].endswith("/datachanged/subscribe")]
        assert subs[-1][0] == "/iolinkmaster/port[1]/iolinkdevice/iolinkevent/datachanged/subscribe"
        assert subs[-1][1] == {"callback": "http://%s:%d/velmira" % listener(m), "datatosend": [""]}
        assert m._hasEventListener(0) and ipBench.base._getSubscribedPorts(m.address) == [0]
        m.model.isdu[0][16] = b"ifm"
        assert device.read(16) == b"ifm" and device.write(16, 0, b"x") == 0
        device.disconnect()
        assert not m._hasEventListener(0)
        assert m.model.subscriptions[-1][0].endswith("/datachanged/unsubscribe")
        assert ipBench.base._eventListenerThreads == {}
        with pytest.raises(Tarvosk.NotConnectedException):
            device.read(16)

    def test_refused_subscription_is_logged_and_polled(self, ipBench, capsys):
        m = ipBench.master()
        m.model.codes["/iolinkmaster/port[1]/iolinkdevice/iolinkevent/datachanged/subscribe"] = 500
        dev = V.IfmIp(m, 0, DeviceDescription())
        dev.connect()
        try:
            assert not m._hasEventListener(0) and dev.connected()
            ip, port = listener(m)
            assert ("ifm failed to subscribe IO-Link events at 127.0.30.1 port 0: callback %s:%d: "
                    "Request failed for 127.0.30.1: Internal Server Error (500). Use polling instead..." % (ip, port)
                    in capsys.readouterr().out)
        finally:
            dev.disconnect()

    def test_posted_event_is_read_from_the_listener_store(self, device):
        m = device.master
        raw = tmg_raw_event(0x1812)
        send_callback(m.address, listener(m), [chunked_post(callback_body(event_payload(0, raw)))])
        assert wait_for(lambda: ipBench_has_event(m))
        m._eventTimer = object()  # the store is consulted while the event timer runs
        try:
            port, event, _ = m.readEvent(0)
        finally:
            m._eventTimer = None
        assert port == 0 and event is not None
        assert not m.model.requested("/iolinkmaster/port[1]/iolinkdevice/iolinkevent/getdata")

    @pytest.mark.parametrize("messages, taken", [
        ([chunked_post(callback_body(event_payload(0, tmg_raw_event(1))), chunk=7)], 1),
        ([b"junk\r\n" + chunked_post(callback_body(event_payload(0, tmg_raw_event(1))))], 1),
        ([chunked_post(callback_body(event_payload(0, tmg_raw_event(1)))) +
          chunked_post(callback_body(event_payload(0, tmg_raw_event(2))))], 2),
        ([chunked_post(callback_body(event_payload(0, tmg_raw_event(1))))[:60],
          chunked_post(callback_body(event_payload(0, tmg_raw_event(1))))[60:]], 1),
        ([chunked_post(callback_body(event_payload(0, tmg_raw_event(1)), cid=1))], 0),
        ([chunked_post(callback_body(event_payload(0, tmg_raw_event(1)), adr="/other"))], 0),
        ([chunked_post(callback_body(event_payload(0, tmg_raw_event(1))),
                       headers=["Content-Type: application/json; charset=utf-8", "Transfer-Encoding: chunked"])], 0),
        ([chunked_post(callback_body(event_payload(0, tmg_raw_event(1))))[:-5]], 1),  # no last chunk
        ([b"POST / HTTP/1.1\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nabcdefgh\r\n"], 0),
        ([b"POST / HTTP/1.1\r\n\r\nfffffffff\r\n"], 0),
        ([chunked_post(callback_body(event_payload(0, tmg_raw_event(1), code=503)))], 0),
    ])
    def test_wire_variants(self, device, messages, taken):
        m = device.master
        base = device.master.baseDrv
        send_callback(m.address, listener(m), messages, pause=0.05)
        assert len(events_before_marker(m)) == taken
        assert base._eventListenerThreads[listener(m)].is_alive()

    def test_the_listener_keeps_no_record_of_closed_connections(self, device):
        # The listener notes each connection it takes for the exit stop; the closed ones
        # must not pile up over the master's posts.
        m = device.master
        for code in range(200):
            send_callback(m.address, listener(m), [chunked_post(callback_body(event_payload(0, tmg_raw_event(code))))])
        events_before_marker(m)
        thread = m.baseDrv._eventListenerThreads[listener(m)]
        records = getattr(thread, "_kxSockets", [])
        assert len(records) <= 3, "%d records, %d of them dead" % (len(records), sum(r() is None for r in records))

    def test_refused_wire_texts_are_logged(self, device, capsys):
        m = device.master
        head = b"POST / HTTP/1.1\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
        send_callback(m.address, listener(m), [head + b"5\r\nabcdefgh\r\n"])
        send_callback(m.address, listener(m), [b"POST / HTTP/1.1\r\n\r\nfffffffff\r\n"])
        assert events_before_marker(m) == []
        out = capsys.readouterr().out
        assert "ifm event invalid chunk length: 8 (expected: 5)" in out
        assert "ifm failed to process received event from 127.0.30.1: chunk too long: fffffffff" in out

    def test_post_from_an_address_without_subscription(self, device):
        m = device.master
        send_callback("127.0.30.77", listener(m), [chunked_post(callback_body(event_payload(0, tmg_raw_event(1))))])
        assert events_before_marker(m) == []
        assert m.baseDrv._readEventBuffer("127.0.30.77", 0)[1] is None

    def test_device_repr(self, device, api, monkeypatch):
        monkeypatch.setattr(api, "_getIndexVar", lambda index: None, raising=False)
        data = json.loads(repr(device))["IoddDriver"]
        assert data["port"] == 0 and data["mode"] == "OPERATE" and data["connected"] is True


def ipBench_has_event(m):
    return m.baseDrv._getStatusEventAvailableFromBuffer(m.address, 0, m.numPorts)


class TestStreaming:
    def post_sample(self, m, timer, counter, pdin):
        from peers.ifm.ip import timer_payload

        body = callback_body(timer_payload(timer, counter, pdin), srcurl="00:02:01:00:00:01/timer[%d]/counter" % timer)
        send_callback(m.address, listener(m), [chunked_post(body)])

    def test_timer_stream_start_samples_and_stop(self, ipBench):
        m = ipBench.master()
        model = m.model
        start = len(model.requests)
        assert m.streamProcessDataStartCmd(0, 100) == (0, 100)
        sent = [(r["adr"], r.get("data")) for _, r in model.requests[start:]]
        pdin = "/iolinkmaster/port[1]/iolinkdevice/pdin"
        assert ("/timer[1]/interval/setdata", {"newvalue": 100}) in sent
        assert sent[-1] == ("/timer[1]/counter/datachanged/subscribe",
                            {"callback": "http://%s:%d/velmira" % listener(m), "datatosend": [pdin]})
        assert ipBench.base._getTimerActiveIndexes(m.address) == [1]
        self.post_sample(m, 1, 7, {0: b"\x0a\x1b"})
        assert wait_for(lambda: not m.getStreamBuffer().empty())
        count, sample = m._hasData()
        assert count == 3 and sample[:2] == (1, 7)
        m._pdPort = 0
        assert m.parseStreamProcessDataCmd(sample, False) == b"\x0a\x1b"
        assert m._hasData() == (0, b"") and m.parseStreamProcessDataCmd(b"", True) is None
        m.streamProcessDataStopCmd()
        assert model.requested()[-1]["adr"] == "/timer[1]/counter/datachanged/unsubscribe"
        assert ipBench.base._timerListenerAdrs.get(listener(m)) == [] and ipBench.base._timerListenerDtMs == {}
        assert ipBench.base._eventListenerThreads == {}

    def test_second_port_shares_the_timer(self, ipBench):
        m = ipBench.master()
        assert m._startPdListener([0], 100) == (0, 100)
        assert m._startPdListener([1], 100) == (0, 100)
        subs = m.model.requested("/timer[1]/counter/datachanged/subscribe")
        assert len(subs[-1]["data"]["datatosend"]) == 2
        assert len(m.model.requested("/timer[1]/interval/setdata")) == 1
        assert m._startPdListener([2], 200) == (0, 200)  # timer 1 is busy at 100 ms: timer 2
        assert m.model.requested()[-1]["adr"] == "/timer[2]/counter/datachanged/subscribe"
        m._stopPdListener([0, 1, 2])
        # the stop that ends the listener takes the period of its own timer only
        assert ipBench.base._timerListenerDtMs == {(m.address, 1): 100}

    def test_smob_over_timer_0(self, ipBench):
        m = ipBench.master()
        m.model.points["/iolinkmaster/port[3]/senddatatosmob"] = 1
        assert m.streamProcessDataStartCmd(0, 500) == (0, 500)
        adrs = [r["adr"] for r in m.model.requested()]
        assert "/iotsetup/smobip/setdata" in adrs and "/iotsetup/smobinterval/setdata" in adrs
        assert "/iolinkmaster/port[3]/senddatatosmob/setdata" in adrs  # old SMOB ports switched off
        assert adrs[-1] == "/timer[0]/counter/datachanged/subscribe"
        assert m.model.points["/iotsetup/smobport"] == m._netport
        m._pdPort = 0
        m.streamProcessDataStopCmd()
        assert m.model.requested()[-1]["adr"] == "/timer[0]/counter/datachanged/unsubscribe"

    @pytest.mark.parametrize("knob", ["no timer", "refused subscription"])
    def test_fallback_to_timed_sampling(self, ipBench, capsys, knob):
        m = ipBench.master()
        if knob == "no timer":
            ipBench.base._timersEnabled = (3,)
        else:
            m.model.codes["/timer[1]/counter/datachanged/subscribe"] = 500
        assert m.streamProcessDataStartCmd(0, 100) == (-1, 100.0)
        assert "PD streaming not possible, switch to timed sampling" in capsys.readouterr().out
        assert not ipBench.base._timerListenerDtMs and not ipBench.base._eventListenerThreads
        assert m.streamProcessDataStartCmd(0, 100, True) == (-1, 100.0)

    def test_post_of_an_unregistered_stream_is_dropped(self, device):
        m = device.master
        self.post_sample(m, 1, 1, {0: b"\x01"})
        assert events_before_marker(m) == []
        assert m.address not in m.baseDrv._pdStreamBuffer

    def test_resubscribe_checks(self, ipBench):
        m = ipBench.master()
        m._startPdListener([0], 100)
        pdin = V.IfmMasterDriver._getPdInAdrs([0])[0]
        with pytest.raises(Tarvosk.DriverException, match="already registered for timer 1"):
            m._resubscribeTimer(1, listener(m), add=[pdin])
        with pytest.raises(Tarvosk.DriverException, match="not registered for timer 1"):
            m._resubscribeTimer(1, listener(m), remove=["/x"])
        m._stopPdListener([0])


def test_old_subscriptions_removed_at_connect(ipBench):
    model = IfmMasterModel()
    original = model._answer

    def answer(req):
        if req["adr"] == "/timer[1]/counter/datachanged/getsubscriptioninfo":
            return {"code": 200, "data": {"subscription": True}}
        return original(req)

    model._answer = answer
    m = ipBench.master(model=model)
    assert model.requested("/timer[1]/counter/datachanged/unsubscribe")
    assert not model.requested("/timer[2]/counter/datachanged/unsubscribe")
    assert not model.requested("/timer[0]/counter/datachanged/unsubscribe")


@pytest.mark.parametrize("timers, asked", [
    ((2,), [2]),           # timer 1 missing: timer 2 is still asked
    ((1, 2, 3), [1, 2]),   # only the timers 1 and 2 are cleared
    ((1,), [1]),
], ids=["timer 2 only", "timers 1 to 3", "timer 1 only"])
def test_old_timer_subscriptions_removed_at_connect(ipBench, timers, asked):
    model = IfmMasterModel(timers=timers)
    original = model._answer

    def answer(req):
        if req["adr"].endswith("/counter/datachanged/getsubscriptioninfo") and req["adr"] != \
                "/timer[0]/counter/datachanged/getsubscriptioninfo":
            return {"code": 200, "data": {"subscription": True}}
        return original(req)

    model._answer = answer
    ipBench.master(model=model)

    def timers_of(service):
        return [int(r["adr"][len("/timer["):].split("]")[0]) for r in model.requested()
                if r["adr"].startswith("/timer[") and r["adr"].endswith("/counter/datachanged/" + service)]

    assert [t for t in timers_of("getsubscriptioninfo") if t] == asked
    assert timers_of("unsubscribe") == asked


def unterminated_post(port, code):
    """A callback post of one IO-Link event whose last chunk ("0", blank line) never comes."""
    post = chunked_post(callback_body(event_payload(port, tmg_raw_event(code))))
    assert post.endswith(b"\r\n0\r\n\r\n")
    return post[:-len(b"0\r\n\r\n")]


@pytest.mark.parametrize("close", [False, True], ids=["kept open", "closed"])
def test_post_without_last_chunk_is_dispatched(ipBench, close):
    import socket

    m = ipBench.master()
    base = ipBench.base
    L = listener(m)
    base._startEventListener(m.address, 1, L)
    taken = []

    def event_taken():
        port, event = base._readEventBuffer(m.address, 1)
        if event is not None:
            taken.append((port, event))
        return bool(taken)

    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        s.bind((m.address, 0))
        s.connect(L)
        s.sendall(unterminated_post(1, 0x1812))
        if close:
            s.close()
        assert wait_for(event_taken)
    finally:
        s.close()
        base._stopEventListener(m.address, 1, L)
    assert [(port, event[0]) for port, event in taken] == [(1, 0x1812)]
    assert base._eventListenerThreads == {}


class TestListenerRegistries:
    @pytest.fixture
    def released(self, ipBench):
        """Stops whatever a test leaves registered, so that no listener thread outlives it."""
        yield
        base = ipBench.base
        for L in list(base._eventListenerThreads):
            for adr, port in list(base._smobListenerPorts.get(L) or []):
                base._stopSmobListener(adr, [port], L)
            for adr, tmr, dataAdr in list(base._timerListenerAdrs.get(L) or []):
                base._stopTimerListener(adr, tmr, [dataAdr], L)
            for adr, port in list(base._eventListenerPorts.get(L) or []):
                base._stopEventListener(adr, port, L)

    @pytest.mark.parametrize("kind", ["smob", "timer"])
    def test_period_stays_until_the_listener_ends(self, ipBench, released, kind):
        base = ipBench.base
        L = ("127.0.0.1", ipBench.listenPort)
        A, B = "127.0.30.1", "127.0.30.2"
        if kind == "smob":
            start = lambda adr, dt: base._startSmobListener(adr, [3], dt, L)
            stop = lambda adr: base._stopSmobListener(adr, [3], L)
            period = base._getSmobListenerDtMs
        else:
            start = lambda adr, dt: base._startTimerListener(adr, 1, ["/x"], dt, L)
            stop = lambda adr: base._stopTimerListener(adr, 1, ["/x"], L)
            period = lambda adr: base._getTimerListenerDtMs(1, adr)
        start(A, 100)
        start(B, 200)
        stop(A)
        assert base._eventListenerThreads[L].is_alive()
        assert (period(A), period(B)) == (100, 200)
        stop(B)  # ends the listener: only B's period goes with it
        assert base._eventListenerThreads == {}
        assert (period(A), period(B)) == (100, 0)

    @pytest.mark.parametrize("refused, written", [
        (None, [2, 3]),
        (3, [2, 3]),  # the listed port refuses: its entry is gone all the same
        (2, [2]),     # a refusal ends the switch-off
    ])
    def test_stop_pd_listener_unregisters_then_disables_every_port(self, ipBench, released, refused, written):
        m = ipBench.master()
        base = ipBench.base
        L = listener(m)
        base._startSmobListener(m.address, [2], 500, L)  # only port 2 (port[3]) is listed
        if refused:
            m.model.codes["/iolinkmaster/port[%d]/senddatatosmob/setdata" % refused] = 503
        sent = len(m.model.requests)
        if refused:
            with pytest.raises(Tarvosk.VelmiraException):
                m._stopPdListener([1, 2])
        else:
            m._stopPdListener([1, 2])
        assert base._getSmobListenerAddrPorts(L) == [] and base._eventListenerThreads == {}
        writes = [r["adr"] for _, r in m.model.requests[sent:] if r["adr"].endswith("/senddatatosmob/setdata")]
        assert writes == ["/iolinkmaster/port[%d]/senddatatosmob/setdata" % n for n in written]

    @pytest.mark.parametrize("value, error", [(0, TypeError), (0.0, TypeError), ([], TypeError), (5, AttributeError)])
    def test_callback_url_of_a_value_that_is_no_text(self, ipBench, value, error):
        m = ipBench.master()
        with pytest.raises(error):
            m._getSubscriptionCallback(value)

    @pytest.mark.parametrize("call, missing", [
        (lambda m: m.disableEventChecking(), "_eventCheckDisabled"),
        (lambda m: m.enableEventChecking(), "_eventCheckDisabled"),
        (lambda m: m._checkMasterComm(None), "_eventCheckDisabled"),
        (lambda m: m._checkMasterComm(None), "_lastEventCheckTime"),
    ], ids=["disable", "enable", "check", "check without stamp"])
    def test_event_check_of_an_address_without_entries(self, ipBench, call, missing):
        m = ipBench.master()
        m.disconnect()
        getattr(ipBench.base, missing).pop(m.address)
        sent = len(m.model.requested(SN))
        with pytest.raises(KeyError):
            call(m)
        assert m.address not in getattr(ipBench.base, missing) and len(m.model.requested(SN)) == sent


class TestDiscoveryAndIdentity:
    def test_discover_one_address_and_blink(self, ipBench):
        peer = ipBench.peer()
        record = ipBench.base.discover(peer.host)
        assert record.address == peer.host and record.productName == "AL1060"
        ipBench.base.discoveryBlink(peer.host)
        assert peer.model.requested()[-1]["adr"] == "firmware/signal"
        info = ipBench.base.getMasterInfo(peer.host, None)
        assert info["Serial Number"] == "000123" and len(peer.model.requested("gettree")) == 1

    def test_address_scan_asks_only_hosts_with_the_ifm_mac_prefix(self, ipBench, monkeypatch):
        ifm, other = ipBench.peer(2), ipBench.peer(3)
        alive = {ifm.host, other.host}
        macs = {ifm.host: "00:02:01:00:00:02", other.host: "00:02:02:00:00:03"}
        monkeypatch.setattr(C.icmplib, "ping",
                            lambda address, **kw: type("Host", (), {"is_alive": address in alive})())
        monkeypatch.setattr(C.getmac, "get_mac_address", lambda ip=None, **kw: macs.get(ip))
        ipBench.base.refreshOptions({"interfaces": [{"addr": "127.0.30.1", "netmask": "/29"}]})
        C.IoddBaseDriver.clearMasterIps()
        try:
            found = ipBench.base.discover()
        finally:
            C.IoddBaseDriver.clearMasterIps()
        assert [(r.address, r.productName) for r in found] == [(ifm.host, "AL1060")]
        assert ifm.model.requested("gettree") and other.model.requested() == []

    def test_event_availability(self, device):
        m = device.master
        from peers.ifm.model import tmg_raw_event as ev

        assert m.getStatusEventAvailable(0) is None  # subscribed, but no event timer runs
        m.model.points["/iolinkmaster/port[2]/iolinkdevice/iolinkevent"] = ev(0x1812).hex()
        dev2 = V.IfmIp(m, 1, DeviceDescription())
        dev2.connect()
        try:
            # port 1 is subscribed as well now; no port is asked directly
            assert m.getStatusEventAvailable() is None
        finally:
            dev2.disconnect()
        m.baseDrv._eventListenPort = 0  # a device without subscription is asked directly
        dev2 = V.IfmIp(m, 1, DeviceDescription())
        try:
            dev2.connect()
            registry.addConnectedDev((m.address, 1), dev2)  # as the outside API registers it
            assert not m._hasEventListener(1)
            assert m.getStatusEventAvailable(1) is True
            assert m.getStatusEventAvailable() == [False, True, False, False]
        finally:
            registry.removeConnectedDev((m.address, 1))
            dev2.disconnect()
            m.baseDrv._eventListenPort = m._netport


class TestRegistries:
    def test_timer_registry_and_second_event_start(self, ipBench):
        m = ipBench.master()
        base = ipBench.base
        L = listener(m)
        base._startTimerListener(m.address, 2, ["x", "y"], 50, L)
        try:
            assert base._getTimerListenerAddrAdrs(L) == [(m.address, 2, "x"), (m.address, 2, "y")]
            assert base._getTimerListenerDtMs(2, m.address) == 50
            assert base._hasTimerSubscribedPort(m.address, "x") and not base._hasTimerSubscribedPort(m.address, 2)
            base._startEventListener(m.address, 0, L)
            base._startEventListener(m.address, 0, L)
            assert base._getEventListenerAddrPorts(L) == [(m.address, 0)]
            base._stopEventListener(m.address, 0, L)
            assert base._eventListenerThreads[L].is_alive()  # still used by the timer
        finally:
            base._stopTimerListener(m.address, 2, ["x", "y"], L)
        assert base._eventListenerThreads == {} and base._getTimerListenerDtMs(2, m.address) == 0

    def test_silent_connection_does_not_block_the_listener(self, device):
        import socket

        m = device.master
        silent = socket.create_connection(listener(m))
        try:
            send_callback(m.address, listener(m), [chunked_post(callback_body(event_payload(0, tmg_raw_event(5))))])
            assert wait_for(lambda: ipBench_has_event(m), 3.0)
        finally:
            silent.close()

    def test_update_timeout(self, device):
        base = device.master.baseDrv
        pool = base._http
        device._updateTimeout(1)
        assert base._http is pool
        device._updateTimeout(30)
        assert base._httpTimeout == 30 and base._http is not pool

    def test_refused_and_forced_disconnect(self, device):
        m = device.master
        registry.addConnectedDev((m.address, 0), device)
        try:
            with pytest.raises(Tarvosk.VelmiraException, match="Master has active connections to devices"):
                m.disconnect()
            assert m.connected()
        finally:
            registry.removeConnectedDev((m.address, 0))
        device.disconnect()
        m.disconnect(force=True)
        assert not m.connected()


EVENTS_OF_PORT1 = "/iolinkmaster/port[1]/iolinkdevice/iolinkevent/datachanged/"


@pytest.mark.parametrize("disconnect", [
    pytest.param(lambda dev: dev.master.disconnect(None, True), id="master's forced disconnect"),
    pytest.param(lambda dev: dev.disconnect(), id="device's disconnect"),
    pytest.param(lambda dev: dev.master.baseDrv.close(), id="base driver's close"),
])
@pytest.mark.parametrize("check", [0, 0.2], ids=["event check off", "event check on"])
def test_a_device_that_disconnects_unsubscribes_its_port(ipBench, check, disconnect):
    """An ordinary disconnect that takes a device with it: the device is disconnected first
    and the master is told to post the port's IO-Link events no more, with the callback
    address it was given at the subscription; the callback listener ends."""
    m = ipBench.master(options={"eventCheckPeriod": check})
    dev = V.IfmIp(m, 0, DeviceDescription())
    dev.connect()
    subscribed = m.model.requested(EVENTS_OF_PORT1 + "subscribe")
    assert len(subscribed) == 1
    seen = len(m.model.requests)
    disconnect(dev)
    after = [r for _, r in m.model.requests[seen:]]
    assert [r["data"] for r in after if r["adr"] == EVENTS_OF_PORT1 + "unsubscribe"] == \
        [{"callback": subscribed[0]["data"]["callback"]}]
    assert not dev.connected() and not m._hasEventListener(0)
    assert ipBench.base._eventListenerThreads == {}


@pytest.mark.parametrize("stream", [False, True], ids=["device", "device and stream"])
def test_close_closes_every_connection_it_made(ifmNet, api, stream):
    """An ordinary close() with a device connected (and a stream running): what the masters'
    disconnects say to the masters goes over connections that the close closes too; the
    callback listener ends. Counted from before the base driver was made to after the fake
    masters closed their ends."""
    from peers.ifm.bench import IfmIpBench

    before = open_fds()
    bench = IfmIpBench()
    try:
        m = bench.master()
        V.IfmIp(m, 0, DeviceDescription()).connect()
        if stream:
            m.streamProcessDataStart(0, sampleTimeMs=100)
        bench.base.close()
        assert not m.connected() and bench.base._eventListenerThreads == {}
        assert m.model.subscriptions[-1][0].endswith("/datachanged/unsubscribe")
    finally:
        bench.close()
    assert_none_opened_since(before)


@pytest.mark.parametrize("sampleTimeMs, timer", [(100, 1), (500, 0)])
def test_hardware_stream_reaches_the_stream_table(ipBench, sampleTimeMs, timer):
    from peers.ifm.ip import timer_payload

    m = ipBench.master()
    stop = threading.Event()

    def master_posts():
        counter = 0
        while not stop.is_set() and counter < 20:
            counter += 1
            body = callback_body(timer_payload(timer, counter, {0: bytes([counter, 0xAA])}),
                                 srcurl="00:02:01:00:00:01/timer[%d]/counter" % timer)
            try:
                send_callback(m.address, listener(m), [chunked_post(body)])
            except OSError:
                pass
            stop.wait(0.05)

    m.streamProcessDataStart(0, sampleTimeMs=sampleTimeMs)
    sender = threading.Thread(target=master_posts)
    sender.start()
    try:
        table = m.streamProcessDataStop(maxNumber=3)
    finally:
        stop.set()
        sender.join(5)
    assert len(table.rows) == 3 and all(b"\xaa" in bytes(row[-1]) for row in table.rows)
    assert m.model.requested()[-1]["adr"] == "/timer[%d]/counter/datachanged/unsubscribe" % timer
    assert ipBench.base._eventListenerThreads == {}
