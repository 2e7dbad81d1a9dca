// RestMasterDriver: process data, digital I/O and the SIO pin through the device's
// processdata resources, with a read-once cache per port and kind.
#include "_Corvane/rest/master_ops.hpp"
#include "common/number.hpp"
#include "common/bytes_like.hpp"

using namespace pybind11::literals;

namespace corvane::rest {
namespace {

// A cached value older than this is not served (a level read once must not come back
// stale much later).
constexpr double kCacheLifetime = 1.0;

// Bytes and bytearrays do not count as sequences, so a value such as b"\x01\x02" is one port's
// data and is not spread over two ports.
bool isSeq(py::handle v) { return py::isinstance<py::list>(v) || py::isinstance<py::tuple>(v); }

// A single value applies to every port, while a list or tuple must have an entry for each port
// position.
py::object itemAt(py::object v, size_t i) { return isSeq(v) ? py::object(v[py::int_(i)]) : v; }

// The integer of a pin member as the interpreter converts it; 0 when missing or null.
py::object intOr0(py::object reply, const char *key) {
    py::object v = reply.attr("get")(key);
    return v.is_none() ? py::object(py::int_(0)) : py::object(kx::pyInt(v));
}

// The request times of the cache entries, per cache ("in"/"out") and port.
py::list stamps(py::object self, bool wr, size_t numPorts) {
    // The stamps are kept on the driver object and created at first use, so they outlive the
    // single call.
    py::object all = py::getattr(self, "_cqIqStamps", py::none());
    if (all.is_none()) {
        all = py::dict();
        self.attr("_cqIqStamps") = all;
    }
    const char *key = wr ? "out" : "in";
    py::object lst = all.attr("get")(key);
    if (lst.is_none() || py::len(lst) < numPorts) {
        py::list fresh;
        // A stamp of 0.0 lies far more than the cache lifetime in the past, so a new or enlarged
        // list forces a request before anything is served.
        for (size_t i = 0; i < numPorts; ++i) fresh.append(0.0);
        all[key] = fresh;
        lst = fresh;
    }
    return lst;
}

// Common read behind all read and getWrite methods. Mode 0 selects the process data, 1 the digital
// value and 2 the valid flag, and a negative mode returns all three. One reply holds all three
// kinds, so the kinds not asked for are cached for the next call.
py::object readPd(py::object self, py::object ports, py::object /*stat*/, py::object modeObj, py::object wrObj,
                  py::object sioObj) {
    py::object master = moduleAttr("RestMasterDriver");
    py::list portList = kx::listCopy(self.attr("_parsePorts")(ports));
    bool single = kx::truthy(self.attr("isSinglePortRet")(portList, ports));
    bool wr = kx::truthy(wrObj), sio = kx::truthy(sioObj);
    int mode = kx::toInt<int>(kx::pyInt(modeObj));
    // Inputs and written outputs have separate caches, each a sequence of three lists indexed by
    // kind and then by port.
    py::object cache = self.attr(wr ? "_cqIqOutStates" : "_cqIqInStates");
    size_t numPorts = cache.is_none() ? 0 : py::len(cache[py::int_(0)]);
    py::list times = stamps(self, wr, numPorts);
    double now = wallClock();
    // SIO reads always ask the master (they check the port's use each time).
    if (mode >= 0 && mode <= 2 && !sio && !cache.is_none()) {
        py::list lst = cache[py::int_(mode)];
        // The cache answers only if every requested port has a fresh entry. One missing or old
        // entry makes the loop below ask the master for all of them.
        bool all = portList.size() > 0;
        for (auto p : portList) {
            size_t i = kx::toInt<size_t>(p);
            if (lst[i].is_none() || now - kx::toFloat(times[i]) > kCacheLifetime) all = false;
        }
        if (all) {
            py::list out;
            for (auto p : portList) {
                out.append(lst[p]);
                // A value is handed out once. A second read of the same kind finds None and goes
                // to the master.
                lst[p] = py::none();
            }
            return single ? py::object(out[0]) : py::object(out);
        }
    }
    py::list pds, iqs, valids;
    for (auto pH : portList) {
        py::object p = py::reinterpret_borrow<py::object>(pH);
        // "setdata" is what was last written to the device, "getdata" is what it delivers.
        py::str adr(str(master.attr("_getDevAdr")(p)) + "processdata/" + (wr ? "setdata" : "getdata") + "/value" +
                    str(moduleAttr("RestCommDriver").attr("FORMAT")));
        py::object reply = valueReply(self.attr("_commAddr"), self.attr("_getTlg")(adr, self.attr("_getStat")(p)));
        py::object iolink = reply.attr("get")("iolink");
        py::object pd, valid = py::none();
        // A reply with an "iolink" member comes from a port in IO-Link communication, where the
        // pin cannot be read as SIO. Otherwise the CQ level is the data and the valid flag stays
        // None.
        if (kx::truthy(iolink)) {
            if (sio)
                kx::raiseTarvosk("DriverException",
                                 py::str(str(self.attr("address")) + " port " + str(p) + ": Not in SIO mode"));
            valid = iolink[py::str("valid")];
            pd = replyBytes(iolink[py::str("value")], true);
        } else {
            py::object cq = intOr0(reply, "cqValue");
            // SIO reads return the level as an integer; process data reads return it as one byte,
            // so cqValue 1 becomes bytearray(b"\x01").
            pd = sio ? cq : py::object(cq.attr("to_bytes")(1, "big"));
            if (!sio) pd = py::module_::import("builtins").attr("bytearray")(pd);
        }
        py::object iq = intOr0(reply, "iqValue");
        pds.append(pd);
        iqs.append(iq);
        valids.append(valid);
        if (!cache.is_none()) {
            size_t i = kx::toInt<size_t>(p);
            cache[py::int_(0)][p] = pd;
            cache[py::int_(1)][p] = iq;
            cache[py::int_(2)][p] = valid;
            // Stamped after the reply has arrived, so the age of an entry does not include the
            // time of the request.
            times[i] = wallClock();
            // The kind returned now counts as consumed. After readProcessData, a readDigitalInput
            // within one second is served from the cache, but another readProcessData sends a
            // request.
            if (mode >= 0 && mode <= 2) cache[py::int_(mode)][p] = py::none();
        }
    }
    py::object pdR = pds, iqR = iqs, vR = valids;
    if (single) {
        pdR = pds[0];
        iqR = iqs[0];
        vR = valids[0];
    }
    if (mode < 0) return py::make_tuple(pdR, iqR, vR);
    return mode == 0 ? pdR : mode == 1 ? iqR : vR;
}

// Common write behind the process data, digital and SIO outputs. A None for pdOut or dOut leaves
// that member out of the body, so the other output is not touched.
py::object writePd(py::object self, py::object ports, py::object pdOut, py::object dOut, py::object valid,
                   py::object /*stat*/, py::object sio) {
    py::object master = moduleAttr("RestMasterDriver");
    py::object getBool = moduleAttr("IoddMasterDriver").attr("getBoolValue");
    size_t i = 0;
    py::object outCache = self.attr("_cqIqOutStates");
    // The bodies of all ports are made before the first one is sent: data that is not
    // bytes-like leaves with nothing sent. None marks an inactive port.
    py::list targets, bodies;
    py::object portList = self.attr("_parsePorts")(ports, pdOut);
    kx::PortValues pdValues(pdOut, isSeq(pdOut));
    for (auto pH : portList) {
        py::object p = py::reinterpret_borrow<py::object>(pH);
        targets.append(p);
        py::object mode = self.attr("_portModes")[p];
        if (kx::truthy(mode.attr("inactive")())) {
            bodies.append(py::none());
            // The index advances for inactive ports too, so that the remaining values stay with
            // their ports.
            ++i;
            continue;
        }
        py::dict body;
        if (!pdOut.is_none()) {
            py::object entry = pdValues.at(i);
            // An explicit sio decides the form of the data: False gives "iolink" and True gives
            // "cqValue". With None the mode of the port decides.
            bool iolink = (!sio.is_none() && sio.equal(py::bool_(false))) ||
                          (sio.is_none() && kx::truthy(mode.attr("activated")()));
            if (iolink) {
                py::dict io;
                io["valid"] = py::bool_(kx::truthy(itemAt(valid, i)));
                // JSON has no byte type, so the data goes out as a list of numbers: b"\x01\x02"
                // becomes [1, 2].
                io["value"] = kx::listCopy(kx::bytesLike(entry));
                body["iolink"] = io;
            } else {
                body["cqValue"] = getBool(entry);
            }
            if (!outCache.is_none()) {
                // What was cached of the written output is out of date once new data is sent. The
                // digital entry is kept here because it is cleared only when dOut is given.
                outCache[py::int_(0)][p] = py::none();
                outCache[py::int_(2)][p] = py::none();
            }
        }
        if (!dOut.is_none()) {
            body["iqValue"] = getBool(itemAt(dOut, i));  // like cqValue: the byte 00 switches off
            if (!outCache.is_none()) outCache[py::int_(1)][p] = py::none();
        }
        bodies.append(body);
        ++i;
    }
    py::list results;
    // Ports are written one after the other. If a request raises, the ports before it are already
    // written and the later ones are not sent.
    for (size_t k = 0; k < targets.size(); ++k) {
        py::object p = targets[k], body = bodies[k];
        if (body.is_none()) {
            // An inactive port gets the result 503 and no request; a port whose request returned
            // gets 0.
            results.append(503);
            continue;
        }
        self.attr("_getTlg")(py::str(str(master.attr("_getDevAdr")(p)) + "processdata/value"), self.attr("_getStat")(p),
                             body);
        results.append(0);
    }
    if (kx::truthy(self.attr("isSinglePortRet")(results, ports))) return results[0];
    return results;
}

py::object readProcessData(py::object self, py::object ports, py::object stat, py::object) {
    return self.attr("_readProcessData")(ports, stat, 0);
}
py::object getWriteProcessData(py::object self, py::object ports, py::object stat) {
    return self.attr("_readProcessData")(ports, stat, 0, "wr"_a = true);
}
py::object readDigitalInput(py::object self, py::object ports, py::object stat) {
    return self.attr("_readProcessData")(ports, stat, 1);
}
py::object getWriteDigitalOutput(py::object self, py::object ports, py::object stat) {
    return self.attr("_readProcessData")(ports, stat, 1, "wr"_a = true);
}
py::object readSioInput(py::object self, py::object ports, py::object stat) {
    return self.attr("_readProcessData")(ports, stat, 0, "sio"_a = true);
}
py::object getWriteSioOutput(py::object self, py::object ports, py::object stat) {
    return self.attr("_readProcessData")(ports, stat, 0, "wr"_a = true, "sio"_a = true);
}
// Returns None while there is a connection error, because validity is unknown then. A port without
// IO-Link data has no valid flag, and that None counts as invalid.
py::object getStatusPdInvalid(py::object self, py::object port) {
    if (kx::truthy(self.attr("hasConnectionError")())) return py::none();
    return py::bool_(!kx::truthy(self.attr("_readProcessData")(port, py::none(), 2)));
}
py::object writeProcessData(py::object self, py::object ports, py::object pdOut, py::object stat) {
    return self.attr("_writeProcessData")(ports, pdOut, py::none(), self.attr("_pdOutValid"), stat);
}
py::object writeDigitalOutput(py::object self, py::object ports, py::object value, py::object stat) {
    return self.attr("_writeProcessData")(ports, py::none(), value, py::none(), stat);
}
// Sends the value as "cqValue" whatever mode the port is in, because sio=true overrides the check
// of the mode.
py::object writeSioOutput(py::object self, py::object ports, py::object value, py::object stat) {
    return self.attr("_writeProcessData")(ports, value, py::none(), self.attr("_pdOutValid"), stat, "sio"_a = true);
}
py::object transferProcessData(py::object self, py::object ports, py::object pdOut, py::object stat) {
    // The inputs are read before the write, so the result shows their state before the new
    // outputs. If the read raises, nothing is written.
    py::object in = self.attr("readProcessData")(ports, stat);
    self.attr("writeProcessData")(ports, pdOut, stat);
    return in;
}

}  // namespace

void addProcessDataOps(kx::ClassStatement &cls) {
    py::object none = py::none();
    cls.method("getStatusPdInvalid", &getStatusPdInvalid, "port"_a);
    cls.method("readProcessData", &readProcessData, "ports"_a, "stat"_a, "noLock"_a = false);
    cls.method("writeProcessData", &writeProcessData, "ports"_a, "pdOut"_a, "stat"_a);
    cls.method("transferProcessData", &transferProcessData, "ports"_a, "pdOut"_a, "stat"_a);
    cls.method("getWriteProcessData", &getWriteProcessData, "ports"_a, "stat"_a);
    cls.method("readDigitalInput", &readDigitalInput, "ports"_a, "stat"_a);
    cls.method("writeDigitalOutput", &writeDigitalOutput, "ports"_a, "value"_a, "stat"_a);
    cls.method("getWriteDigitalOutput", &getWriteDigitalOutput, "ports"_a, "stat"_a);
    cls.method("readSioInput", &readSioInput, "ports"_a, "stat"_a);
    cls.method("writeSioOutput", &writeSioOutput, "ports"_a, "value"_a, "stat"_a);
    cls.method("getWriteSioOutput", &getWriteSioOutput, "ports"_a, "stat"_a);
}

void addProcessDataInternalOps(kx::ClassStatement &cls) {
    py::object none = py::none();
    // The wrappers pass wr and sio by keyword, so these argument names must match the calls above.
    // Without a mode the default -1 returns all three kinds.
    cls.method("_readProcessData", &readPd, "ports"_a, "stat"_a, "mode"_a = -1, "wr"_a = false, "sio"_a = false);
    cls.method("_writeProcessData", &writePd, "ports"_a, "pdOut"_a, "dOut"_a, "valid"_a, "stat"_a, "sio"_a = none);
}

}  // namespace corvane::rest
