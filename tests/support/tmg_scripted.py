"""Scripted transports for the TMG protocol core.

`ScriptedTmg` (a `TmgMasterDriver`, as over USB) and `ScriptedTmgIp` (a `TmgIpMasterDriver`)
supply the nine transport hooks from a script: `reply(...)` queues the telegrams the master
sends back, `sent` records every telegram written (as spaced hex) and `noLocks` the `noLock`
of each exchange. The telegram check and the refusal rules here are this file's own code.
"""
import collections
import queue

import kestrix.base._Corvane as C

Tarvosk = C.Tarvosk
Master = C.IoddMasterDriver
TIMEOUT = object()  # a scripted reply: nothing arrives


def tg(text):
    """Bytes of spaced hex text ("05 00 02 0A 01")."""
    return bytes.fromhex(text)


def hexs(data):
    return " ".join("%02X" % b for b in data)


def frame(code, port, payload=b""):
    """A telegram: length, 0x02, code, port, payload."""
    n = 5 + len(payload)
    return bytes([n & 0xFF, n >> 8, 2, code, port]) + bytes(payload)


class ScriptedHooks:
    """The nine transport hooks over a script of replies."""

    def _setupScript(self):
        self.replies = collections.deque()
        self.sent = []
        self.noLocks = []
        self.events = []
        self.streamBuffer = queue.Queue()
        self.chunkCalls = []

    @staticmethod
    def driverName():
        return "ScriptedTMG"

    def reply(self, *telegrams):
        for t in telegrams:
            self.replies.append(tg(t) if isinstance(t, str) else t)

    # -- transport hooks --------------------------------------------------------------
    def clearStreamBuffer(self):
        self.streamBuffer = queue.Queue()

    def getStreamBuffer(self):
        return self.streamBuffer

    def _processTMGmsg(self, ret, confCode, retPort=None):
        if ret[2] != 2:
            raise Tarvosk.DriverException("Invalid data format: %s" % ".".join("%02X" % b for b in ret))
        n = ret[0] + 256 * ret[1]
        if len(ret) < n:
            raise Tarvosk.DriverException("Wrong data length: %d/%d Bytes" % (len(ret), n))
        if ret[3] != confCode:
            return None, ret[3:], None
        if retPort:
            return ret[5:], ret[3], ret[4]
        return ret[4:], ret[3], None

    def _sendTMGdata(self, data, wait=0):
        if isinstance(data, str):
            data = bytes.fromhex(data)
        self.sent.append(hexs(data))

    def _recvTMG(self, stat, readStream=False):
        while True:
            if not self.replies:
                raise Tarvosk.DriverException("no reply (script ended)")
            t = self.replies.popleft()
            if t is TIMEOUT:
                raise Tarvosk.DriverException("timeout")
            if isinstance(t, BaseException):
                raise t
            if len(t) > 3 and t[3] == 0x04:
                self.events.append(t)
                continue
            if len(t) > 3 and t[3] == 0x20 and not readStream:
                self.streamBuffer.put(t)
                continue
            return t

    def _processTMG(self, data, stat, confCode=None, wait=0.001, raiseErr=True, errStr=None, iodd=None,
                    retPort=None, noLock=False):
        if isinstance(data, str):
            data = bytes.fromhex(data)
        if confCode is None:
            confCode = data[3]
        elif isinstance(confCode, str):
            confCode = bytes.fromhex(confCode)[0]
        self.noLocks.append(noLock)
        self._sendTMGdata(data, wait)
        ret = self._recvTMG(stat)
        result = self._processTMGmsg(ret, confCode, retPort)
        if result[0] is None and raiseErr:
            e = result[1]
            if errStr:
                raise Tarvosk.DriverException(errStr)
            if len(e) == 3 and e[0] == 2 and e[1] == data[4]:
                raise Tarvosk.DriverException("Unexpected master error code %s: %d" % (self.address, e[2]))
            if len(e) < 4:
                raise Tarvosk.DriverException("Unexpected response %s: %s" % (self.address, ".".join("%02X" % b for b in e)))
            raise Tarvosk.IOLinkException((e[2], e[3]), iodd)
        return result

    def _setDataStorageChunk(self, port, cnt, data, stat, iodd=None):
        self.chunkCalls.append((port, cnt, bytes(data)))
        return self._processTMG(C.TmgMasterDriver._genDataStorageChunk(port, cnt, data), stat, iodd=iodd,
                                noLock=True)[0]

    def getDataStorage(self, port, iodd=None):
        numChunks, chunks = self._readDataStorage(port, iodd)
        return C.TmgMasterDriver._processDataStorageData(numChunks, chunks, self.isV3)

    def setDataStorage(self, port, vid, did, chksum, indexList, dsdata, ds0, iodd=None):
        image = C.TmgMasterDriver._genDataStorageData(vid, did, chksum, indexList, dsdata, ds0, self.isV3)
        self._writeDataStorage(port, image, iodd)

    # -- test helpers ------------------------------------------------------------------
    def size(self, n):
        """Port tables as port-count detection leaves them for n ports."""
        self.numPorts = n
        self._portsActivated = [False] * n
        self._portModes = [None] * n
        self._dioModes = [None] * n
        self._status = [0] * (2 * n)
        self._inspLevels = [None] * n
        return self


class ScriptedBase:
    """Stands in for the base driver: only its name is asked for (statistics)."""

    def __init__(self, name):
        self.name = name

    def driverName(self):
        return self.name


class ScriptedTmg(ScriptedHooks, C.TmgMasterDriver):
    isV3 = False

    def __init__(self, address="ttyTMG0", options=None, numPorts=4):
        self._setupScript()
        C.TmgMasterDriver.__init__(self, ScriptedBase("ScriptedTMG"), address, options, False, 0)
        if numPorts:
            self.size(numPorts)


class ScriptedTmgIp(ScriptedHooks, C.TmgIpMasterDriver):
    isV3 = False

    def __init__(self, address="127.0.10.5", options=None, numPorts=4):
        self._setupScript()
        C.TmgMasterDriver.__init__(self, ScriptedBase("ScriptedTMG"), address, options, False, 0)
        if numPorts:
            self.size(numPorts)
