// Turck over IP: ISDU access through the master's ISDU object (request block written,
// object polled for the result), the device identification object and the port checks
// built on it, and the identification texts of devices.
#include "_Corvane/turck/turck.hpp"
#include "common/failure.hpp"
#include "common/fork_child.hpp"

using namespace pybind11::literals;

namespace corvane::turck::master {
namespace {

// Carries ISDU reads and writes over one object of the master: a request block is written to it,
// then the same object is polled until it holds a result. read and write keep `_commThreadLock`
// across both steps, since another request in between could replace the result being waited for.
// The device identification comes from a separate object and serves as the port check, and
// getDeviceInfo combines port configuration and ISDU reads into one dict per port.
constexpr int kPollReads = 15;
constexpr double kPollPause = 0.02;
// The highest offset readIdent uses is 27, the cycle time byte, so 28 bytes are the least it can
// decode.
constexpr std::size_t kIdentLen = 28;

py::bytes isduGom() { return py::bytes(kGomIsdu, 3); }

// Must not return: readBack indexes into the result right after these calls, relying on the length
// they have ruled out.
[[noreturn]] void notAnswered(py::object port, py::object index, py::object subIdx, py::object reply) {
    kx::raiseTarvosk("DriverException", "Failed to read ISDU port " + kx::toStr(port) + ", index " +
                                            kx::toStr(index) + ", subIdx " + kx::toStr(subIdx) + ": returned " +
                                            reprOf(reply));
}

// Big-endian, first byte highest: 01 2C gives 300. There is no bounds check, so the caller must
// have made sure that `at + width` lies within `x`.
std::size_t be(const std::string &x, std::size_t at, std::size_t width) {
    std::size_t v = 0;
    for (std::size_t i = 0; i < width; ++i) v = (v << 8) | static_cast<std::uint8_t>(x[at + i]);
    return v;
}

// The object operations as the ISDU path calls them: the parameters it leaves out at their
// defaults.
py::object writeGomAsCalled(py::object self, py::object gom, py::object request) {
    return writeGom(self, gom, request, py::none(), py::int_(0));
}

py::object readGomAsCalled(py::object self, py::object gom) {
    // With noLock false each poll takes `_threadLock` for its own exchange, so other traffic can
    // pass between two polls.
    return readGom(self, gom, py::none(), py::int_(0), py::bool_(false), py::bool_(false));
}

}  // namespace

py::bytes rwIdent(py::object port, py::object index, py::object subIdx, py::object id) {
    std::string i = bytesOf(id);
    f::Bytes block;
    try {
        // Ports count from 0 in the API and from 1 on the wire. Reading port 0, index 16, subindex
        // 0 gives 08 01 FE 4A 03 00 10 00.
        block = f::isduBlock(toLong(port) + 1, toLong(index), toLong(subIdx),
                             f::View(reinterpret_cast<const std::uint8_t *>(i.data()), i.size()), {});
    } catch (const std::overflow_error &e) {
        PyErr_SetString(PyExc_OverflowError, e.what());
        throw py::error_already_set();
    }
    return toBytes(block);
}

void setRead(py::object self, py::object gom, py::object port, py::object index, py::object subIdx,
             py::object /*iodd*/) {
    py::bytes request = rwIdent(port, index, subIdx, py::bytes("\x03", 1));
    py::object reply = kx::callOp<"_writeGom", masterClass>(self, writeGomAsCalled, gom, request);
    // A successful write is answered with empty content, so any content here means that the
    // request was refused.
    if (kx::truthy(reply)) kx::raiseTarvosk("DriverException", "Unknown error, please contact support");
}

// Polls the ISDU object for the result of the request (port, index, subIdx). A result
// too short for the fields that decide it counts as no result of this request.
py::object readBack(py::object self, py::object gom, py::object port, py::object index, py::object subIdx,
                    py::object iodd, py::object errNone) {
    py::object reply;
    // An empty object means no result yet. There are at most 15 reads with 14 pauses of 20 ms
    // between them, about 0.28 s plus the exchanges; the last read is not followed by a pause.
    for (int n = 1;; ++n) {
        reply = kx::callOp<"_readGom", masterClass>(self, readGomAsCalled, gom);
        if (kx::truthy(reply) || n == kPollReads) break;
        sleepFor(kPollPause);
    }
    bool quiet = kx::truthy(errNone);
    std::string x = bytesOf(reply);
    auto u = [&](std::size_t i) { return static_cast<std::uint8_t>(x[i]); };
    // The size test comes first, since `u` does not check its index.
    bool form = x.size() >= 4 && u(0) == 0x08 && u(2) == 0xFE && u(3) == 0x4A;
    bool matches = false;
    if (form && x.size() >= 8) {
        std::size_t resultIndex = be(x, 5, 2);
        // The result repeats port and index of its request. Comparing them keeps a result left by
        // another request from being returned as this one's.
        matches = static_cast<long>(u(1)) == toLong(port) + 1 && static_cast<long>(resultIndex) == toLong(index);
        // A failure may also come back without naming its request: port byte 0 and index FFFF with
        // a nonzero status byte. It is taken as the answer to this request, and its error code is
        // at offset 8.
        if (!matches && u(4) != 0 && u(1) == 0 && resultIndex == 0xFFFF && x.size() >= 10) {
            if (quiet) return py::none();
            kx::raiseTarvosk("IOLinkException", py::int_(be(x, 8, 2)), iodd);
        }
    }
    if (!matches) {
        if (quiet) return py::none();
        notAnswered(port, index, subIdx, reply);
    }
    // Byte 4 is the status, zero for success. In a failure that names its request the error code
    // is at offset 10, so 12 bytes are needed: 80 11 there raises 0x8011.
    if (u(4) != 0) {
        if (x.size() < 12) {
            if (quiet) return py::none();
            notAnswered(port, index, subIdx, reply);
        }
        if (quiet) return py::none();
        kx::raiseTarvosk("IOLinkException", py::int_(be(x, 10, 2)), iodd);
    }
    // The subindex is compared after the status, so an error reported by the master takes
    // precedence over a mismatch here.
    if (static_cast<long>(u(7)) != toLong(subIdx)) {
        if (quiet) return py::none();
        kx::raiseTarvosk("IOLinkException", py::int_(0x8012), iodd);
    }
    // A match implies at least 8 bytes, so substr cannot throw; a result of exactly 8 bytes gives
    // empty data.
    return py::bytes(x.substr(8));
}

namespace {
py::object readBackAsCalled(py::object self, py::object gom, py::object port, py::object index, py::object subIdx,
                            py::object iodd) {
    return readBack(self, gom, port, index, subIdx, iodd, py::bool_(false));
}
}  // namespace

py::object read(py::object self, py::object port, py::object index, py::object subIdx, py::object stat,
                py::object iodd, py::object noLock) {
    // Taken before the lock, so the recorded duration includes waiting for other ISDU calls and
    // all polls.
    double t0 = now();
    py::object value;
    kx::refuseParentsMaster(self);  // in a forked child
    {
        HeldLock held(self.attr(name<"_commThreadLock">()));
        // Indexes up to 2 are asked for only when a device is identified: a zero vendor id, device
        // id or cycle time gives None, before any request is written and without feeding the
        // statistics.
        if (index <= py::int_(2)) {
            py::tuple ident = self.attr("readIdent")(port, noLock);
            py::object cycle = ident[2];
            if (!kx::truthy(ident[0]) || !kx::truthy(ident[1]) || !kx::truthy(cycle)) return py::none();
        }
        py::bytes gom = isduGom();
        kx::callOp<"_setRead", masterClass>(self, setRead, gom, port, index, subIdx, iodd);
        value = kx::callOp<"_readBack", masterClass>(self, readBackAsCalled, gom, port, index, subIdx, iodd);
    }
    if (kx::truthy(stat)) stat.attr(name<"sendReceiveDuration">()).attr(name<"add">())(now() - t0);
    return value;
}

py::object write(py::object self, py::object port, py::object index, py::object subIdx, py::object data,
                 py::object stat, py::object iodd) {
    double t0 = now();
    // The block is built without data and the payload appended here. This happens before the lock,
    // so a value outside its field fails without touching the connection.
    py::bytes request = py::bytes(std::string(rwIdent(port, index, subIdx, py::bytes("\x02", 1))) + bytesOf(data));
    kx::refuseParentsMaster(self);  // in a forked child
    {
        HeldLock held(self.attr("_commThreadLock"));
        py::bytes gom = isduGom();
        py::object reply = self.attr("_writeGom")(gom, request);
        if (kx::truthy(reply)) kx::raiseTarvosk("DriverException", "Unknown error, please contact support");
        // The returned data is dropped; the call waits for the master's verdict and raises if the
        // write failed.
        self.attr("_readBack")(gom, port, index, subIdx, iodd);
    }
    if (kx::truthy(stat)) stat.attr("sendReceiveDuration").attr("add")(now() - t0);
    return py::int_(0);
}

py::object readIdent(py::object self, py::object port, py::object /*noLock*/) {
    py::object stat = self.attr("_getStat")(port);
    py::object content = self.attr("_readGom")(py::bytes("\x0E\x00\x3C", 3), stat, port);
    std::string x = bytesOf(content);
    // A short object fails as an index past its end would, without reading there.
    if (x.size() < kIdentLen)
        throw py::index_error("device identification of port " + kx::toStr(port) + " too short (" +
                              std::to_string(x.size()) + " bytes): " + reprOf(content));
    py::object vid = py::int_(be(x, 0, 2));
    py::object did = py::int_(be(x, 3, 3));
    py::object serial = decodeString(py::bytes(x.substr(8, 16)));
    py::object cycle = moduleAttr("Corvane").attr("parseCycleTimeMs")(static_cast<std::uint8_t>(x[27]))[py::int_(0)];
    // Callers pick by position: read tests items 0 to 2, isPortActive uses 1 and 3.
    return py::make_tuple(vid, did, cycle, serial);
}

py::object isPortActive(py::object self, py::object port, py::object /*noLock*/) {
    py::tuple ident = self.attr("readIdent")(port);
    // Item 3 is the serial text; a port counts as active when it is not empty.
    bool active = kx::truthy(ident[3]);
    return py::make_tuple(active, ident[1], active ? "OK" : "not connected");
}

py::object checkAndReactivateIolinkMode(py::object self, py::object port, py::object, py::object, py::object,
                                        py::object, py::object) {
    // The result is unused: the call is made so that a failing identification read raises to the
    // caller.
    self.attr("readIdent")(port);
    return py::int_(0);
}

py::object getDeviceInfo(py::object self, py::object ports, py::object identIndexes, py::object logger) {
    py::list portList = self.attr("_parsePorts")(ports);
    py::object apiObj = registry().attr("iodd");
    if (!kx::truthy(logger)) logger = apiObj.attr("_logger");
    if (!py::hasattr(identIndexes, "__iter__")) identIndexes = py::make_tuple(identIndexes);
    py::list configs = self.attr("getPortConfigs")();
    py::object master = moduleAttr("IoddMasterDriver");
    py::list result;
    for (py::handle port : portList) {
        py::dict info;
        py::object mode = configs[port][py::str("modeCQ")];
        if (!kx::truthy(mode.attr("activated")())) {
            // A deactivated port still adds an empty dict, so the result keeps one entry per port
            // in the order asked for.
            result.append(info);
            continue;
        }
        bool valid = false;
        for (py::handle index : identIndexes) {
            py::object var = apiObj.attr("_getIndexVar")(index);
            if (!kx::truthy(var)) continue;
            py::object name = master.attr("getIdentName")(index, var);
            py::object text = py::none();
            try {
                logger.attr("rw")("reading index %s", index);
                py::object raw = self.attr("read")(port, index, 0, self.attr("_getStat")(port), apiObj);
                // One non-empty answer is enough to keep the port's entry; without any, the names
                // collected with empty or None texts are discarded below.
                if (kx::truthy(raw)) valid = true;
                text = py::bytes(raw).attr("replace")(py::bytes("\x00", 1), py::bytes()).attr("decode")("utf-8");
            } catch (abi::__forced_unwind &) {
                // Thread cancellation unwinds as this exception and must go on; the catch-all
                // below would otherwise swallow it, which ends the process.
                throw;
            } catch (...) {
                py::error_already_set e = kx::anyFailure();
                logApi("debug", "%s, port %s: read device info index %s: %s", self.attr("address"), port, index,
                       e.value());
                long i = toLong(index);
                // A failure at 0x10 or 0x12 ends the reading for this port and keeps what was read
                // before. At other indexes the name gets None and the loop goes on.
                if (i == 0x10 || i == 0x12) break;
                text = py::none();
            }
            info[name] = text;
        }
        if (!valid) info = py::dict();
        result.append(info);
    }
    // A single port not given as a list yields its dict directly; a list of one port still yields
    // a list.
    if (py::len(result) == 1 && !py::isinstance<py::list>(ports)) return result[0];
    return std::move(result);
}

}  // namespace corvane::turck::master
