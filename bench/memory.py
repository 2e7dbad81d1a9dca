"""Memory check (not a test): resident memory stays flat while many events pass.

- polled master: a simulated master whose event timer (its callback, called once per
  event) collects the events a simulated device raises;
- pushed master: a TMG-IP master that receives the events its fake master sends unasked
  over UDP, read by readEvent (the fake keeps no log of the driver's requests, which would
  grow with the run: the figures are the driver's);
- flooding peer: junk datagrams from an address that is no master's, at the TMG-IP base
  driver's port, while the master's events go on;
- ifm listener: an ifm-IP master posts its events to the driver's callback listener, one
  connection per post, read from the listener's store.

For each it prints the resident memory after the warm-up (the first tenth of the events)
and at the end, and the growth per 1000 events after the warm-up; "flat" when the growth
stays under 1 KiB per 1000 events (the figure it is judged by). The TMG-IP and ifm parts
need a network namespace of their own (root on Linux); without one they are skipped.

    python bench/memory.py [events per part, default 100000]
"""
import os
import socket
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests"))  # fakes and stand-ins

import psutil  # noqa: E402

import kestrix.base.Tarvosk as Tarvosk  # noqa: E402
import kestrix.base._Corvane as C  # noqa: E402
from kestrix.base import _Quellin  # noqa: E402
from support.api import install_api  # noqa: E402
from support.device_description import sample_device  # noqa: E402

FLAT_KIB_PER_1000 = 1.0


def rss():
    return psutil.Process().memory_info().rss


def report(name, count, step, delivered=None):
    """Runs step(i) for i in range(count); prints the memory figures and, when given, how
    many events delivered() says reached the reader."""
    warm = max(1, count // 10)
    for i in range(warm):
        step(i)
    start = rss()
    t0 = time.perf_counter()
    for i in range(warm, count):
        step(i)
    seconds = time.perf_counter() - t0
    end = rss()
    per1000 = (end - start) / 1024 / ((count - warm) / 1000)
    verdict = "flat" if per1000 < FLAT_KIB_PER_1000 else "GROWS"
    print("%-16s %7d events in %5.1f s: RSS %7.1f MiB after warm-up, %7.1f MiB at the end, "
          "%+6.2f KiB per 1000 events (%s)%s" % (name, count, seconds, start / 2**20, end / 2**20, per1000, verdict,
                                                 "" if delivered is None else ", %d read" % delivered()))


def polled(count):
    api = install_api(1)
    if _Quellin.IoddBaseDriver.globalStat is None:
        _Quellin.IoddBaseDriver.globalStat = Tarvosk.Statistics([_Quellin.Sim])
    base = _Quellin.SimBaseDriver(options={"eventCheckPeriod": 0})
    try:
        master = base.getSimMasterDrivers("sim")
        master.connect()
        drv = sample_device(api=api).createSim(master, 1)
        drv.connect({})
        kind = (0x8C10, drv.EventType.WARNING, drv.EventMode.APPEARED, drv.EventSource.DEVICE)
        read = [0]

        def step(i):
            drv.triggerEvent(*kind)
            master._eventTimerCallback()
            if drv.getEventCollection():
                read[0] += 1
                drv.clearEventCollection()

        report("polled master", count, step, lambda: read[0])
        drv.disconnect()
        master.disconnect()
    finally:
        base.close()


def pushed(count):
    from peers.tmg import netns
    from peers.tmg.fake_master import FakeTmgMaster, event_telegram

    if not netns.available():
        print("pushed master    skipped: no network namespace of its own (needs root on Linux)")
        return
    install_api(1)
    with netns.NetNamespace():
        C.IoddBaseDriver.clearMasterIps()
        base = C.TmgIpBaseDriver(options={"timeout": 0.2, "interfaces": [{"addr": "127.0.0.1",
                                                                          "netmask": "255.0.0.0"}]})
        try:
            with FakeTmgMaster("127.0.10.1", record=False) as fake, \
                    FakeTmgMaster("127.0.10.9", record=False) as stranger:
                master = C.TmgIpMasterDriver(base, fake.host, {"timeout": 0.2, "eventCheckPeriod": 0}, connect=True)
                events = [event_telegram(1 + i % 4, code=0x1800 + i % 16) for i in range(16)]
                read = [0]

                def step(i):
                    fake.send(events[i % 16])
                    if i % 64 == 63:  # read what came, as the event timer would
                        time.sleep(0.002)
                        base._lastEventCheckTime = time.time() - 2  # due: no poll request of its own
                        while master.readEvent()[0] is not None:
                            read[0] += 1

                report("pushed master", count, step, lambda: read[0])

                stop = threading.Event()

                def flood():
                    junk = b"\xff" * 1400
                    while not stop.is_set():
                        stranger.send(junk)

                flooder = threading.Thread(target=flood, daemon=True)
                flooder.start()
                try:
                    read[0] = 0
                    report("flooding peer", count, step, lambda: read[0])
                finally:
                    stop.set()
                    flooder.join(5)
                master.disconnect()
                C.IoddBaseDriver.commonDrivers.removeMasterDriver(fake.host, True)
        finally:
            base.close()
            C.IoddBaseDriver.clearMasterIps()


def ifm_listener(count):
    from peers import netns
    from peers.ifm.ip import IfmHttpPeer, callback_body, chunked_post, event_payload
    from peers.ifm.model import IfmMasterModel, tmg_raw_event
    from support.device_description import DeviceDescription

    if not netns.available():
        print("ifm listener     skipped: no network namespace of its own (needs root on Linux)")
        return
    install_api(1)
    with netns.NetNamespace():
        netns.add_address("lo:1", "127.0.30.254", "255.255.255.0")
        peer = IfmHttpPeer(IfmMasterModel(), "127.0.30.1")
        base = C.IfmIpBaseDriver(None, {"eventListenerPort": 8080, "timeout": 2})
        try:
            master = base.getMaster(peer.host, {"ifm-IP": {"eventCheckPeriod": 0}}, True)
            dev = C.IfmIp(master, 0, DeviceDescription())
            dev.connect()
            address = (master._netip, master._netport)
            posts = [chunked_post(callback_body(event_payload(0, tmg_raw_event(0x1800 + i)))) for i in range(16)]
            read = [0]

            def step(i):
                # One post at a time, read as it arrives (as the event timer would): a flood
                # would only fill the listener's backlog and measure the kernel's retries. The
                # post's connection is closed once its event is read, after the listener closed
                # its side, so 10^5 posts leave no TIME_WAIT behind that would use up the
                # master address's ports.
                s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                try:
                    s.bind((peer.host, 0))
                    s.connect(address)
                    s.sendall(posts[i % 16])
                    deadline = time.monotonic() + 2.0
                    while base._readEventBuffer(master.address, 0)[1] is None:
                        if time.monotonic() > deadline:
                            return
                        time.sleep(0.0002)
                    read[0] += 1
                    s.settimeout(2.0)
                    s.recv(1)  # the listener's close
                finally:
                    s.close()

            report("ifm listener", count, step, lambda: read[0])
            dev.disconnect()
            master.disconnect()
        finally:
            base.close()
            peer.close()


def main(argv):
    count = int(argv[1]) if len(argv) > 1 else 100000
    polled(count)
    pushed(count)
    ifm_listener(count)


if __name__ == "__main__":
    main(sys.argv)
