"""A stream stop that always meets a tick of the stream timer in its read."""
import threading


def stopDuringATick(master, monkeypatch, replyCode):
    """Once the stop telegram of `master` is out, the stop waits until a tick of the stream
    timer has read the master's reply to it (a telegram with code `replyCode`), so that the
    stop runs during a tick's read every time. Returns the event that the tick's read sets."""
    taken = threading.Event()
    recv, stop = master._recvTMG, master.streamProcessDataStopCmd

    def recvTMG(stat, readStream=False):
        telegram = recv(stat, readStream=readStream)
        if threading.current_thread() is master._pdTimer and telegram[3] == replyCode:
            taken.set()
        return telegram

    def stopCmd():
        stop()
        assert taken.wait(5), "no tick read the stop reply"

    monkeypatch.setattr(master, "_recvTMG", recvTMG, raising=False)
    monkeypatch.setattr(master, "streamProcessDataStopCmd", stopCmd, raising=False)
    return taken
