// SimMasterCore: parameter access (ISDU), the event interface, the data-storage
// copy of each port, process data and the digital (pin 2) and SIO (pin 4) pins.
// Inputs come from the simulated device at a port; outputs are kept by the core.
#include "_Quellin/master/sim_master.hpp"
#include "common/number.hpp"

namespace quellin {
using namespace pybind11::literals;

namespace {

// Implements the data path between Python callers and the simulated ports, bound to the class by
// addCoreAccessOps. Port arguments go through _parsePorts, one result per port is collected in
// that order, and portResult unwraps a single one. Reads ask the device object found by
// _getSimDev, while written process data and pin outputs rest in the core's pdOut and
// _digitalOutput, which unplugging a device resets for its port. Methods reach each other through
// Python attributes of self, so keyword names and defaults given at registration matter inside
// this code too.
py::object tarvoskFn(const char *name) { return modAttr("Tarvosk").attr(name); }

// ret[0] when one port number gave one entry, else the list.
py::object portResult(py::handle self, py::list ret, py::handle ports) {
    if (truthy(self.attr("isSinglePortRet")(ret, ports))) return ret[0];
    return ret;
}

// Asks for the ports without a connection filter, so a filled slot counts even when its device
// reports itself disconnected.
bool hasDevice(py::handle self, py::handle port) { return self.attr("getSimDevicePorts")().contains(port); }

// ---- ISDU -----------------------------------------------------------------------------

void checkIolink(py::handle self, py::handle port, py::handle iodd) {
    self.attr("checkValid")();
    // hasIolink gives -1 for a port without device and otherwise the IO-Link state of the port
    // mode, so an empty port and a port in another mode both end in the same IOLinkException.
    if (kx::toInt<long long>(self.attr("hasIolink")(port)) <= 0) kx::raiseTarvosk("IOLinkException", 1, iodd);
}

py::object read(py::object self, py::object port, py::object index, py::object subIdx, py::object stat,
                py::object iodd, py::object noLock) {
    checkIolink(self, port, iodd);
    // _getSimDev would raise DriverException for an empty slot, but checkIolink has already
    // rejected that case, so callers meet the IO-Link error instead.
    return self.attr("_getSimDev")(port).attr("read")(index, subIdx);
}

py::object write(py::object self, py::object port, py::object index, py::object subIdx, py::object data,
                 py::object stat, py::object iodd) {
    checkIolink(self, port, iodd);
    return self.attr("_getSimDev")(port).attr("write")(index, subIdx, data);
}

// ---- events -----------------------------------------------------------------------------

// The events of a simulated master are queued and read in its master driver.
void readEvent(py::object self, py::object port, py::object timeout) {
    kx::raiseTarvosk("NotSupportedBySimDeviceException");
}

py::object getStatusEventAvailable(py::object self, py::object port) {
    // None asks for every port: the method calls itself through self once per port and returns a
    // list whose index is the port number.
    if (port.is_none()) {
        py::list flags;
        long long n = kx::toInt<long long>(self.attr("numPorts"));
        for (long long p = 0; p < n; ++p) flags.append(self.attr("getStatusEventAvailable")(p));
        return flags;
    }
    return self.attr("evPdOutStatus")[port][py::int_(0)];
}

// ---- data storage ---------------------------------------------------------------------------

py::object getDataStorage(py::object self, py::object port, py::object iodd) {
    self.attr("checkValid")();
    py::object content = self.attr("_dataStorage")[port];
    // The placeholder has the same six fields, in the same order, as the tuple setDataStorage
    // stores, so callers can unpack either. It is not written back: the slot stays empty, and
    // isDsInvalid still sees that no copy exists. A stored tuple is never empty, so it is returned
    // even if all its fields are 0.
    if (!truthy(content)) return py::make_tuple(0, 0, 0, py::list(), py::dict(), 0);
    return content;
}

void setDataStorage(py::object self, py::object port, py::object vid, py::object did, py::object chksum,
                    py::object indexList, py::object dsdata, py::object ds0, py::object iodd) {
    self.attr("checkValid")();
    // The whole record is replaced at once. Its field order is what getDataStorage hands out, so
    // both must change together.
    self.attr("_dataStorage")[port] = py::make_tuple(vid, did, chksum, indexList, dsdata, ds0);
}

// ---- process data ---------------------------------------------------------------------------

py::object readProcessData(py::object self, py::object ports, py::object stat, py::object noLock) {
    self.attr("checkValid")();
    py::list ret;
    for (auto port : self.attr("_parsePorts")(ports)) {
        // An empty port yields a placeholder rather than an exception, which keeps one entry per
        // requested port. The stream generator also reads through this method, and there an
        // exception would end the stream.
        if (!hasDevice(self, port)) ret.append(zeroByte());
        else ret.append(self.attr("_getSimDev")(port).attr("readProcessData")());
    }
    return portResult(self, ret, ports);
}

// slice(None, n): the first n items.
py::object firstItems(py::handle n) {
    // Null start and step stand for None. PySlice_New returns a new reference, which is why the
    // result is stolen and not borrowed; a null result means a Python error is already set.
    PyObject *s = PySlice_New(nullptr, n.ptr(), nullptr);
    if (!s) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(s);
}

// A bytes value is neither, so the write methods treat it as one value meant for every port and do
// not pick single bytes out of it.
bool isListOrTuple(py::handle value) { return py::isinstance<py::list>(value) || py::isinstance<py::tuple>(value); }

// Only stores the values in pdOut and needs no device at the port; getWriteProcessData reads them
// back. Each port reports 0.
py::object writeProcessData(py::object self, py::object ports, py::object pdOut, py::object stat) {
    self.attr("checkValid")();
    bool islist = isListOrTuple(pdOut);
    py::object store = self.attr("pdOut");
    py::list ret;
    Py_ssize_t i = 0;
    for (auto port : self.attr("_parsePorts")(ports, pdOut)) {
        // List values pair with ports by position: ports [2, 5] with values [a, b] store a at 2
        // and b at 5. If the list runs out here, the index error comes after earlier ports were
        // already stored.
        store[port] = islist ? py::object(pdOut[py::int_(i)]) : pdOut;
        ret.append(0);
        ++i;
    }
    return portResult(self, ret, ports);
}

// Unlike writeProcessData, this hands the value straight to the device and returns the device's
// answer. It does not itself store anything in pdOut.
py::object transferProcessData(py::object self, py::object ports, py::object pdOut, py::object stat) {
    self.attr("checkValid")();
    bool islist = isListOrTuple(pdOut);
    py::list ret;
    Py_ssize_t i = 0;
    for (auto port : self.attr("_parsePorts")(ports, pdOut)) {
        if (!hasDevice(self, port)) {
            ret.append(zeroByte());
        } else {
            py::object value = islist ? py::object(pdOut[py::int_(i)]) : pdOut;
            ret.append(self.attr("_getSimDev")(port).attr("transferProcessData")(value));
        }
        ++i;  // for every port, so list values stay aligned with the port list
    }
    return portResult(self, ret, ports);
}

py::object getWriteProcessData(py::object self, py::object ports, py::object stat) {
    self.attr("checkValid")();
    py::object mode = masterBase().attr("Mode");
    py::list ret;
    for (auto port : self.attr("_parsePorts")(ports)) {
        py::object value = self.attr("pdOut")[port];
        py::object portMode = self.attr("_cfgPortMode")[port];
        py::object nout;
        // The number of output bytes follows the port mode: none as SIO input, one as SIO output,
        // otherwise the configured output length, which setPortConfig takes from the device when
        // it activates a port.
        if (portMode.equal(mode.attr("SIO_INPUT"))) nout = py::int_(0);
        else if (portMode.equal(mode.attr("SIO_OUTPUT"))) nout = py::int_(1);
        else nout = self.attr("_cfgPdOutBytes")[port];
        // With a length of 2, a stored b"\x01\x02\x03" is returned as b"\x01\x02"; a shorter value
        // comes back as it is, without padding. Length 0 gives one zero byte instead of empty
        // bytes, and the explicit size is needed because a C string would end at that zero.
        if (truthy(nout)) ret.append(value[firstItems(nout)]);
        else ret.append(py::bytes("\x00", 1));
    }
    return portResult(self, ret, ports);
}

// The i-th value of a per-device list, the last one for every further device.
py::object spread(py::handle values, bool islist, Py_ssize_t i, Py_ssize_t last) {
    if (!islist) return py::reinterpret_borrow<py::object>(values);
    // Values [5, 7] for four devices give 5, 7, 7, 7. For an empty list last is -1, so the lookup
    // raises an index error at the first device.
    return values[py::int_(std::min(i, last))];
}

void setReadProcessData(py::object self, py::object ports, py::object pdIn, py::object invalid) {
    self.attr("checkValid")();
    // unlist=false keeps the result a list even for one port, as the loop needs. A requested port
    // without device raises here, before any device has been changed.
    py::list simdevs = self.attr("getSimDevices")(ports, "unlist"_a = false);
    bool plist = truthy(tarvoskFn("is_list_none")(ports));
    // A list that passes is_int_list counts as one data value and goes whole to each device; other
    // lists are spread over the devices.
    bool islist = plist && truthy(tarvoskFn("is_list")(pdIn)) && !truthy(tarvoskFn("is_int_list")(pdIn));
    // Judged separately from pdIn, so one flag can serve a list of data values and the other way
    // round.
    bool islist2 = plist && truthy(tarvoskFn("is_list")(invalid));
    Py_ssize_t last = islist ? static_cast<Py_ssize_t>(py::len(pdIn)) - 1 : 0;
    Py_ssize_t last2 = islist2 ? static_cast<Py_ssize_t>(py::len(invalid)) - 1 : 0;
    Py_ssize_t i = 0;
    for (auto simdev : simdevs) {
        simdev.attr("_dev").attr("setReadProcessData")(spread(pdIn, islist, i, last), spread(invalid, islist2, i, last2));
        ++i;
    }
}

py::object getStatusPdInvalid(py::object self, py::object port) {
    // A port without device is reported as invalid instead of raising.
    if (!hasDevice(self, port)) return py::bool_(true);
    return self.attr("_getSimDev")(port).attr("getStatusPdInvalid")();
}

py::object intVal(py::object val) {
    // The exact check lets only plain int objects through unchanged; bool and other int subclasses
    // are converted by pyInt.
    if (PyLong_CheckExact(val.ptr())) return val;
    return pyInt(val);
}

// One byte holds 0 to 255: 5 becomes b"\x05", while 256 or a negative number raises OverflowError.
py::object intBytesVal(py::object val) { return pyInt(val).attr("to_bytes")(1, "big"); }

// ---- pins -------------------------------------------------------------------------------

int writeOutput(py::object self, py::object ports, py::object value, py::object stat, py::object sio) {
    self.attr("checkValid")();
    bool islist = truthy(tarvoskFn("is_list")(value));
    bool toPdOut = truthy(sio);
    py::object buf = self.attr(toPdOut ? "pdOut" : "_digitalOutput");
    Py_ssize_t k = 0;
    for (auto port : self.attr("_parsePorts")(ports)) {
        py::object val = pyInt(islist ? py::object(value[py::int_(k)]) : value);
        // pdOut holds bytes, so the pin value is stored as two big-endian bytes: 1 becomes
        // b"\x00\x01". Values below 0 or above 65535 raise OverflowError.
        if (toPdOut) val = val.attr("to_bytes")(2, "big");
        buf[port] = val;
        ++k;
    }
    return 0;
}

py::object getWriteOutput(py::object self, py::object ports, py::object stat, py::object sio) {
    self.attr("checkValid")();
    bool fromPdOut = truthy(sio);
    py::object buf = self.attr(fromPdOut ? "pdOut" : "_digitalOutput");
    py::object fromBytes = py::module_::import("builtins").attr("int").attr("from_bytes");
    py::list ret;
    for (auto port : self.attr("_parsePorts")(ports)) {
        py::object entry = buf[port];
        // Reverses the encoding of writeOutput. pdOut is shared with writeProcessData, so the
        // whole stored value is decoded whatever its length: b"\x01\x02" reads as 258.
        ret.append(fromPdOut ? fromBytes(entry, "big") : entry);
    }
    return portResult(self, ret, ports);
}

// deviceOp names the device method to call, which lets both input pins share this loop. A port
// without device reads as 0.
py::object readInput(py::handle self, py::handle ports, const char *deviceOp) {
    self.attr("checkValid")();
    py::list ret;
    for (auto port : self.attr("_parsePorts")(ports)) {
        if (hasDevice(self, port)) ret.append(self.attr("_getSimDev")(port).attr(deviceOp)());
        else ret.append(0);
    }
    return portResult(self, ret, ports);
}

void setInput(py::handle self, py::handle ports, py::handle value, const char *deviceOp) {
    self.attr("checkValid")();
    py::list simdevs = self.attr("getSimDevices")(ports, "unlist"_a = false);
    // Unlike in setReadProcessData, a list of integers is spread here, since each pin takes a
    // single value: [1, 0] on three devices sets 1, 0, 0.
    bool islist = truthy(tarvoskFn("is_list_none")(ports)) && truthy(tarvoskFn("is_list")(value));
    Py_ssize_t last = islist ? static_cast<Py_ssize_t>(py::len(value)) - 1 : 0;
    Py_ssize_t i = 0;
    for (auto simdev : simdevs) {
        simdev.attr("_dev").attr(deviceOp)(spread(value, islist, i, last));
        ++i;
    }
}

int writeDigitalOutput(py::object self, py::object ports, py::object value, py::object stat) {
    return kx::toInt<int>(self.attr("_writeDigitalOutput")(ports, value, stat));
}
// Differs from writeDigitalOutput only in the sio flag, which makes the shared method write to
// pdOut.
int writeSioOutput(py::object self, py::object ports, py::object value, py::object stat) {
    return kx::toInt<int>(self.attr("_writeDigitalOutput")(ports, value, stat, "sio"_a = true));
}
py::object getWriteDigitalOutput(py::object self, py::object ports, py::object stat) {
    return self.attr("_getWriteDigitalOutput")(ports, stat);
}
py::object getWriteSioOutput(py::object self, py::object ports, py::object stat) {
    return self.attr("_getWriteDigitalOutput")(ports, stat, "sio"_a = true);
}
py::object readDigitalInput(py::object self, py::object ports, py::object stat) {
    return readInput(self, ports, "readDigitalInput");
}
py::object readSioInput(py::object self, py::object ports, py::object stat) {
    return readInput(self, ports, "readSioInput");
}
void setReadDigitalInput(py::object self, py::object ports, py::object value) {
    setInput(self, ports, value, "setReadDigitalInput");
}
void setReadSioInput(py::object self, py::object ports, py::object value) {
    setInput(self, ports, value, "setReadSioInput");
}

}  // namespace

void addCoreAccessOps(ClassStatement &c) {
    c.method("read", &read, "port"_a, "index"_a, "subIdx"_a = 0, "stat"_a = py::none(), "iodd"_a = py::none(),
             "noLock"_a = false);
    c.method("write", &write, "port"_a, "index"_a, "subIdx"_a, "data"_a, "stat"_a, "iodd"_a = py::none());
    // stat has no default, so callers must pass it; the stream callback passes None for it.
    c.method("readProcessData", &readProcessData, "ports"_a, "stat"_a, "noLock"_a = false);
    c.method("writeProcessData", &writeProcessData, "ports"_a, "pdOut"_a, "stat"_a);
    c.method("transferProcessData", &transferProcessData, "ports"_a, "pdOut"_a, "stat"_a);
    c.method("getWriteProcessData", &getWriteProcessData, "ports"_a, "stat"_a);
    c.method("readSioInput", &readSioInput, "ports"_a, "stat"_a);
    c.method("readDigitalInput", &readDigitalInput, "ports"_a, "stat"_a);
    c.method("writeDigitalOutput", &writeDigitalOutput, "ports"_a, "value"_a, "stat"_a);
    c.method("getWriteDigitalOutput", &getWriteDigitalOutput, "ports"_a, "stat"_a);
    c.method("writeSioOutput", &writeSioOutput, "ports"_a, "value"_a, "stat"_a);
    c.method("getWriteSioOutput", &getWriteSioOutput, "ports"_a, "stat"_a);
    c.method("setReadProcessData", &setReadProcessData, "ports"_a, "pdIn"_a, "invalid"_a = false);
    c.method("setReadDigitalInput", &setReadDigitalInput, "ports"_a, "value"_a);
    c.method("setReadSioInput", &setReadSioInput, "ports"_a, "value"_a);
    c.method("readEvent", &readEvent, "port"_a = py::none(), "timeout"_a = 0);
    c.method("getStatusEventAvailable", &getStatusEventAvailable, "port"_a = py::none());
    c.method("getStatusPdInvalid", &getStatusPdInvalid, "port"_a);
    c.method("getDataStorage", &getDataStorage, "port"_a, "iodd"_a = py::none());
    c.method("setDataStorage", &setDataStorage, "port"_a, "vid"_a, "did"_a, "chksum"_a, "indexList"_a, "dsdata"_a,
             "ds0"_a, "iodd"_a = py::none());
    c.staticmethod("_intVal", &intVal, "val"_a);
    c.staticmethod("_intBytesVal", &intBytesVal, "val"_a);
    // The SIO wrappers pass "sio" by keyword, so this name must stay in step with them. Without it
    // the call works on _digitalOutput.
    c.method("_writeDigitalOutput", &writeOutput, "ports"_a, "value"_a, "stat"_a, "sio"_a = false);
    c.method("_getWriteDigitalOutput", &getWriteOutput, "ports"_a, "stat"_a, "sio"_a = false);
}

}  // namespace quellin
