// Turck over IP: process data and the digital pins through the PD-in and PD-out images of
// all ports (one exchange serves every port) and the per-port PD objects; multi data.
#include "_Corvane/turck/turck.hpp"
#include "common/bytes_like.hpp"
#include "common/stream_lock.hpp"

using namespace pybind11::literals;

namespace corvane::turck::master {
namespace {

// Each port has a fixed slot of this many bytes in an image, behind a pin byte with two bits per
// port. readAllPDin cuts the slots out of an image, and writeAllPDout builds a new output image
// from the last known one under _outputLock, so that settings not named in a call survive. The
// single-purpose readers and writers and the multi data functions go through these two;
// readProcessData can also read port by port.
constexpr std::size_t kSlot = 32;
constexpr long kPinPorts = 4;  // the pin byte of an image holds ports 0 to 3
constexpr double kWritePause = 0.01;

py::object builtins() { return py::module_::import("builtins"); }

// The one-byte code of an image or port object, given as bytes or as text.
std::uint8_t codeOf(py::handle idx) {
    // Text is taken by its first UTF-8 byte, so a character up to 0x7F gives its own value. Empty
    // text throws from at(0), as empty bytes do below.
    if (PyUnicode_Check(idx.ptr())) return static_cast<std::uint8_t>(py::str(idx).cast<std::string>().at(0));
    std::string s = bytesOf(idx);
    if (s.empty()) throw py::value_error("empty object code");
    return static_cast<std::uint8_t>(s[0]);
}

bool isSeq(py::handle v) { return py::isinstance<py::list>(v) || py::isinstance<py::tuple>(v); }

// Lets a caller that asked for one port get the bare value instead of a list; isSinglePortRet
// decides from the ports as they were passed in.
py::object single(py::object self, py::list result, py::object ports) {
    if (kx::truthy(moduleAttr("IoddMasterDriver").attr("isSinglePortRet")(result, ports))) return result[0];
    return std::move(result);
}

// PD-out bytes as a slot: pairs swapped, a last single byte preceded by 00, zeros to 32.
std::string slotOf(const std::string &pd, long port) {
    // Checked before the padding, because resize() would silently cut longer data. An odd length
    // still fits: 31 bytes become 30 swapped ones plus a 00 and the last byte.
    if (pd.size() > kSlot)
        throw py::value_error("process data out of port " + std::to_string(port) + " longer than " +
                              std::to_string(kSlot) + " bytes");
    std::string slot;
    // The bytes 01 02 03 become 02 01 00 03, followed by 28 zeros.
    for (std::size_t k = 0; k < pd.size(); k += 2) {
        if (k + 1 < pd.size()) {
            slot.push_back(pd[k + 1]);
            slot.push_back(pd[k]);
        } else {
            slot.push_back('\0');
            slot.push_back(pd[k]);
        }
    }
    slot.resize(kSlot, '\0');
    return slot;
}

bool member(py::handle set, long p) { return set.attr("__contains__")(p).cast<bool>(); }

}  // namespace

// Reads the image of all ports selected by the object code. For the output image, code 0x38, it
// also refreshes _outputCache, the base on which writeAllPDout builds its next image.
py::object readAllPdData(py::object self, py::object idx) {
    std::uint8_t code = codeOf(idx);
    std::string gom{static_cast<char>(code), '\x10', '\x44'};
    py::object content = self.attr("_readGom")(py::bytes(gom));
    if (code == 0x38) self.attr("_outputCache") = content;
    return content;
}

// Takes process data, pin 4 bits and pin 2 bits of the selected ports from one image and returns
// them as three values in that order. Process data is filled in only for the ports in pdPorts;
// other entries stay empty bytes. Results follow ascending port numbers, not the order in which
// the ports were given.
py::object readAllPDin(py::object self, py::object ports, py::object stat, py::object pdPorts, py::object idx) {
    double t0 = now();
    py::object image = self.attr("_readAllPdData")(idx);
    if (kx::truthy(stat)) stat.attr("sendReceiveDuration").attr("add")(now() - t0);
    std::string img = bytesOf(image);
    if (img.empty()) kx::raiseTarvosk("DriverException", "Process data image without pin byte: " + reprOf(image));
    py::list selected = self.attr("_parsePorts")(ports);
    std::size_t n = py::len(selected);
    py::list pd, cq, di;
    for (std::size_t i = 0; i < n; ++i) {
        pd.append(py::bytes());
        cq.append(0);
        di.append(0);
    }
    // Code 0x37 has four bytes ahead of the slots and the others two, so port 2 starts at 4 + 64 =
    // 68 or at 2 + 64 = 66.
    std::size_t head = codeOf(idx) == 0x37 ? 4 : 2;
    unsigned b = static_cast<std::uint8_t>(img[0]);
    std::size_t i = 0;
    long numPorts = toLong(self.attr("numPorts"));
    bool wantPd = kx::truthy(pdPorts);
    for (long p = 0; p < numPorts; ++p) {
        std::size_t s = head + kSlot * static_cast<std::size_t>(p);
        // i is the position of the current port among the selected ones, so pdPorts has to lie
        // within the selection for the bytes to land in the port's own entry.
        if (wantPd && member(pdPorts, p) && i < n) {
            py::object len = self.attr("pdInLen")[py::int_(p)];
            // An unknown length is fetched by readPage1, which also stores it in pdInLen for later
            // reads. If it is still None, the whole slot is returned.
            if (len.is_none()) len = py::tuple(self.attr("readPage1")(p, py::none(), true))[1];
            std::size_t take = len.is_none() ? kSlot : static_cast<std::size_t>(toLong(len));
            // An image that ends before this slot gives empty bytes, since substr would throw.
            pd[i] = s < img.size() ? py::bytes(img.substr(s, take)) : py::bytes();
        }
        if (i < n && member(selected, p)) {
            // With a pin byte of 0x09, port 0 has the pair 01 and gives cq 1, di 0; port 1 has 10
            // and gives cq 0, di 1.
            cq[i] = py::int_(b & 1);
            di[i] = py::int_((b >> 1) & 1);
            ++i;
        }
        // Shifted for unselected ports too, so that the lowest pair belongs to the next port.
        // After four ports nothing is left and further ports read 0.
        b >>= 2;
    }
    py::object ret = moduleAttr("IoddMasterDriver").attr("isSinglePortRet");
    if (kx::truthy(ret(pd, ports))) return py::make_tuple(pd[0], cq[0], di[0]);
    return py::make_tuple(pd, cq, di);
}

// Read-modify-write of the PD-out image, one step per master under `_outputLock`: two
// threads that set outputs of different ports both take effect.
py::object writeAllPDout(py::object self, py::object portsPd, py::object pdOut, py::object portsDo, py::object sout,
                         py::object dout, py::object stat) {
    double t0 = now();
    py::list pdPorts = self.attr("_parsePorts")(portsPd, pdOut);
    py::list pinPorts = self.attr("_parsePorts")(portsDo, dout);
    long numPorts = toLong(self.attr("numPorts"));
    bool pdList = isSeq(pdOut), soutList = isSeq(sout), doutList = isSeq(dout);
    // Pins of the ports past the pin byte cannot be set: refused before anything is sent.
    {
        // k counts only the ports whose pins are addressed, so a list must hold its values in
        // ascending port order. A single value applies to each addressed port.
        std::size_t k = 0;
        for (long p = 0; p < numPorts; ++p) {
            if (!member(pinPorts, p)) continue;
            py::object s = sout.is_none() ? py::object(py::bool_(false)) : soutList ? py::object(sout[py::int_(k)]) : sout;
            py::object d = dout.is_none() ? py::object(py::bool_(false)) : doutList ? py::object(dout[py::int_(k)]) : dout;
            if (p >= kPinPorts && (kx::truthy(s) || kx::truthy(d)))
                kx::raiseTarvosk("NotSupportedError", "Turck: pin outputs not supported on port " + std::to_string(p));
            ++k;
        }
    }
    // The process data out of the ports, converted before the image is read or anything is
    // sent: data that is no byte data leaves with nothing sent.
    std::vector<std::string> pdData;
    if (!pdOut.is_none()) {
        kx::PortValues values(pdOut, pdList);
        std::size_t k = 0;
        // Conversion follows the same ascending order as the image loop, which is what lets kPd
        // pick the matching entry later.
        for (long p = 0; p < numPorts; ++p)
            if (member(pdPorts, p)) pdData.push_back(bytesOf(values.at(k++)));
    }
    // Taken only after the checks and conversions above and held to the end of the function, so
    // reading the base, writing the image and updating the cache form one step.
    HeldLock held(self.attr("_outputLock"));
    py::object cache = self.attr("_outputCache");
    // The last image written or read serves as base and saves an exchange; None or an empty cache
    // forces a read from the master.
    std::string base = kx::truthy(cache) ? bytesOf(cache) : bytesOf(self.attr("_readAllPdData")(py::bytes("\x38", 1)));
    if (base.empty()) kx::raiseTarvosk("DriverException", "Process data out image without pin byte");
    unsigned b = static_cast<std::uint8_t>(base[0]);
    unsigned v = 0;
    std::string slots;
    std::size_t kPd = 0, kPin = 0;
    for (long p = 0; p < numPorts; ++p) {
        std::size_t at = 2 + kSlot * static_cast<std::size_t>(p);
        std::string baseSlot = at < base.size() ? base.substr(at, kSlot) : std::string();
        if (member(pinPorts, p)) {
            // None for one pin keeps its bit from the base, so setting pin 4 does not disturb pin
            // 2. With port 1 at pair 10 and sout true, the pair becomes 11 and enters v as 3 << 2
            // = 0x0C.
            bool d = dout.is_none() ? ((b >> 1) & 1) : kx::truthy(doutList ? py::object(dout[py::int_(kPin)]) : dout);
            bool s = sout.is_none() ? (b & 1) : kx::truthy(soutList ? py::object(sout[py::int_(kPin)]) : sout);
            if (p < kPinPorts) v |= ((s ? 1u : 0u) + (d ? 2u : 0u)) << (2 * p);
            ++kPin;
        } else if (p < kPinPorts) {
            // Ports that were not addressed keep both bits; without this branch a write for one
            // port would switch off the outputs of the others.
            v |= (b & 3u) << (2 * p);
        }
        std::string slot = baseSlot;
        if (member(pdPorts, p)) {
            // Without pdOut the slot keeps the base data, even for ports named in portsPd.
            if (!pdOut.is_none()) slot = slotOf(pdData[kPd], p);
            ++kPd;
        }
        slots += slot;
        b >>= 2;
    }
    std::string image;
    // The image starts with the new pin byte and a zero byte, which together make up the offset of
    // 2 used for the slots above.
    image.push_back(static_cast<char>(v & 0xFF));
    image.push_back('\0');
    image += slots;
    py::bytes written(image);
    py::object reply = self.attr("_writeGom")(py::bytes("\x38\x10\x44", 3), written);
    // Reached only if _writeGom did not throw, so a failed exchange leaves the previous image as
    // the base for the next write.
    self.attr("_outputCache") = written;
    if (kx::truthy(stat)) stat.attr("sendReceiveDuration").attr("add")(now() - t0);
    // The lock is still held during this pause, so it also spaces out writes from other threads.
    sleepFor(kWritePause);
    return py::int_(kx::truthy(reply) ? 1 : 0);
}

// `noLock` matters to a sample of the stream timer only (see kx::StreamSampleLock); other
// callers read under the master's lock as always.
py::object readProcessData(py::object self, py::object ports, py::object stat, py::object noLock,
                           py::object idx) {
    py::list selected = self.attr("_parsePorts")(ports);
    std::uint8_t code = codeOf(idx);
    // Several ports are served by one exchange of the whole image, but only for code 0x07. With
    // another code, such as the 0x08 of getWriteProcessData, each port is read on its own.
    if (py::len(selected) > 1 && code == 0x07)
        return py::tuple(self.attr("readAllPDin")(selected, stat, selected))[0];
    kx::StreamSampleLock sample(self, kx::truthy(noLock));
    py::list out;
    // Built from single characters because the middle byte is zero and would end a C string early.
    std::string gom{static_cast<char>(code), '\x00', '\x3C'};
    for (py::handle port : selected) {
        // An inactive port gets empty bytes without an exchange, which keeps the result in step
        // with the list of ports.
        if (kx::truthy(self.attr("_portModes")[port].attr("inactive")())) {
            out.append(py::bytes());
            continue;
        }
        std::string content = bytesOf(self.attr("_readGom")(py::bytes(gom), self.attr("_getStat")(port), port,
                                                             "noLock"_a = sample.held()));
        // The first byte of a reply is not process data and is cut off; an empty reply stays empty
        // because substr(1) would throw.
        out.append(py::bytes(content.empty() ? std::string() : content.substr(1)));
    }
    return single(self, out, ports);
}

// Calls the base method and keeps element 1 of its result as the port's input length, on which
// readAllPDin relies to cut slots. The class is passed in because super() without arguments works
// only inside a Python class body.
py::object readPage1(py::object cls, py::object self, py::object port, py::object iodd, py::object noneIfException,
                     py::object noLock) {
    py::object next = builtins().attr("super")(cls, self);
    py::object result = next.attr("readPage1")(port, iodd, noneIfException, noLock);
    py::object lens = self.attr("pdInLen");
    // Before getNumPorts has run there may be no list yet, and then the length is not stored.
    if (py::isinstance<py::list>(lens)) lens[port] = py::tuple(result)[1];
    return result;
}

// Fetches missing lengths ahead of a bulk read. Lengths already known cause no exchange;
// prepareMultiData uses this so that readMultiData need not stop for page reads.
void checkPdInLen(py::object self, py::object ports) {
    for (py::handle port : ports)
        if (self.attr("pdInLen")[port].is_none()) self.attr("readPage1")(port, py::none(), true);
}

// Passing None for both pins makes writeAllPDout keep the pin byte of the base image. The result
// is 0 whatever writeAllPDout returned; a failure shows only as an exception.
py::object writeProcessData(py::object self, py::object ports, py::object pdOut, py::object stat) {
    self.attr("writeAllPDout")(ports, pdOut, py::list(), py::none(), py::none(), stat);
    return py::int_(0);
}

// Reads before it writes, so the returned input is from before the new output. The two exchanges
// are separate steps, and another thread may write in between.
py::object transferProcessData(py::object self, py::object ports, py::object pdOut, py::object stat) {
    py::object pdIn = self.attr("readProcessData")(ports, stat);
    self.attr("writeProcessData")(ports, pdOut, stat);
    return pdIn;
}

py::object getWriteProcessData(py::object self, py::object ports, py::object stat) {
    return self.attr("readProcessData")(ports, stat, "idx"_a = py::bytes("\x08", 1));
}

py::object readDigitalInput(py::object self, py::object ports, py::object stat) {
    return py::tuple(self.attr("readAllPDin")(ports, stat))[2];
}

py::object readSioInput(py::object self, py::object ports, py::object stat) {
    return py::tuple(self.attr("readAllPDin")(ports, stat))[1];
}

// Sets pin 2 only: None for the other pin and for the process data leaves both as they are in the
// base image.
py::object writeDigitalOutput(py::object self, py::object ports, py::object value, py::object stat) {
    return self.attr("writeAllPDout")(py::list(), py::none(), ports, py::none(), value, stat);
}

// The counterpart for pin 4, with the value in the place of sout.
py::object writeSioOutput(py::object self, py::object ports, py::object value, py::object stat) {
    return self.attr("writeAllPDout")(py::list(), py::none(), ports, value, py::none(), stat);
}

// Reads the pins back from the output image instead of the inputs. Code 0x38 makes this read
// refresh _outputCache as well.
py::object getWriteDigitalOutput(py::object self, py::object ports, py::object stat) {
    return py::tuple(self.attr("readAllPDin")(ports, stat, "idx"_a = py::bytes("\x38", 1)))[2];
}

py::object getWriteSioOutput(py::object self, py::object ports, py::object stat) {
    return py::tuple(self.attr("readAllPDin")(ports, stat, "idx"_a = py::bytes("\x38", 1)))[1];
}

// Registers one multi data request: its ports are added to the set for process data (index 0) or
// digital I/O (index 2), which readMultiData and writeMultiData later serve with one exchange. The
// caller passes the returned globalColl into the next call so that the sets grow; sets also merge
// ports named twice.
py::object prepareMultiData(py::object self, py::object func, py::object globalColl, py::args args) {
    py::object mdf = moduleAttr("MultiDataFunc");
    long fn = toLong(func);
    long pdBit = toLong(mdf.attr("PROCESS_DATA")), dioBit = toLong(mdf.attr("DIGITAL_IO"));
    if (!(fn & pdBit) && !(fn & dioBit))
        kx::raiseTarvosk("DriverException", "Function not supported for multi data by this master");
    long funcRw = fn & toLong(mdf.attr("RW_MASK"));
    py::object selection;
    // For a DEVICE request the argument is a device object, and its port number is element 1 of
    // its `port`.
    if (fn & toLong(mdf.attr("DEVICE"))) {
        py::list one;
        one.append(args[0].attr("port")[py::int_(1)]);
        selection = one;
    } else {
        selection = args[0];
    }
    py::list ports = self.attr("_parsePorts")(selection);
    // Done now because the lengths may need exchanges of their own, which would otherwise fall
    // into the bulk read.
    if (funcRw == toLong(mdf.attr("READ_PROCESS_DATA"))) self.attr("_checkPdInLen")(ports);
    if (globalColl.is_none()) globalColl = py::make_tuple(py::set(), py::set(), py::set());
    py::object target = globalColl[py::int_((fn & pdBit) ? 0 : 2)];
    for (py::handle p : ports) target.attr("add")(p);
    return py::make_tuple(py::list(), globalColl);
}

namespace {

// Element 2 of an entry is the target: a device object when the DEVICE bit is set, otherwise a
// port selection. This mirrors the choice made in prepareMultiData.
py::list entryPorts(py::object self, py::object entry, long fn, long deviceBit) {
    py::object target = entry[py::int_(2)];
    if (fn & deviceBit) {
        py::list one;
        one.append(target.attr("port")[py::int_(1)]);
        return one;
    }
    return self.attr("_parsePorts")(target);
}

void appendUnder(py::dict result, const char *name, py::object data) {
    if (!result.contains(name)) result[name] = py::list();
    // py::list around an existing list refers to the same object, so the append reaches the list
    // stored in the dict.
    py::list(result[name]).append(data);
}

// A name with one collected value gives that value, and one with several keeps the list. Keys are
// neither added nor removed, so the iteration over the dict stays valid.
void unwrapSingles(py::dict result) {
    for (auto item : result) {
        py::list l = py::reinterpret_borrow<py::list>(item.second);
        if (py::len(l) == 1) result[item.first] = l[0];
    }
}

}  // namespace

// Reads the images of all ports once and hands each entry of `coll` its share, with results
// grouped by name in the order of the entries.
py::object readMultiData(py::object self, py::object coll, py::object globalColl) {
    py::object mdf = moduleAttr("MultiDataFunc");
    long rw = toLong(mdf.attr("RW_MASK")), device = toLong(mdf.attr("DEVICE")), rawBit = toLong(mdf.attr("RAW"));
    long readPd = toLong(mdf.attr("READ_PROCESS_DATA")), readDi = toLong(mdf.attr("READ_DIGITAL_INPUT"));
    py::object stat = self.attr("_getStat")(-1);
    // None is passed for the ports because pd and di are indexed by port number below; with a
    // subset the positions would no longer match. Process data is cut out only for the ports that
    // prepareMultiData collected.
    py::tuple images = self.attr("readAllPDin")(py::none(), stat, globalColl[py::int_(0)]);
    py::list pd = images[0], di = images[2];
    py::dict result;
    for (py::handle eh : coll) {
        py::object entry = py::reinterpret_borrow<py::object>(eh);
        long fn = toLong(entry[py::int_(0)]);
        long funcRw = fn & rw;
        py::list ports = entryPorts(self, entry, fn, device);
        py::list data;
        const char *name;
        if (funcRw == readPd) {
            name = "processData";
            for (py::handle p : ports) data.append(pd[p]);
        } else if (funcRw == readDi) {
            name = "digitalInput";
            for (py::handle p : ports) data.append(di[p]);
        } else {
            kx::raiseTarvosk("NotImplementedYet");
        }
        py::object value = data;
        // A device entry gets its data interpreted by the device object unless RAW is set; port
        // entries receive the bytes as read.
        if ((fn & device) && !(fn & rawBit) && funcRw == readPd)
            value = entry[py::int_(2)].attr("_readProcessData")("data"_a = data);
        appendUnder(result, name, value);
    }
    unwrapSingles(result);
    return std::move(result);
}

// Goes through the entries to convert device values and build the result, then sends everything in
// one write. An unsupported function raises inside the loop, before anything is sent.
py::object writeMultiData(py::object self, py::object coll, py::object globalColl, py::object values,
                          py::object /*mode*/) {
    py::object mdf = moduleAttr("MultiDataFunc");
    long rw = toLong(mdf.attr("RW_MASK")), device = toLong(mdf.attr("DEVICE")), rawBit = toLong(mdf.attr("RAW"));
    long writePd = toLong(mdf.attr("WRITE_PROCESS_DATA")), writeDo = toLong(mdf.attr("WRITE_DIGITAL_OUTPUT"));
    py::object stat = self.attr("_getStat")(-1);
    py::list portsPd = builtins().attr("sorted")(globalColl[py::int_(0)]);
    py::list portsDo = builtins().attr("sorted")(globalColl[py::int_(2)]);
    py::object pdOut = values.attr("get")("processData");
    // A single value is wrapped because the loop addresses pdOut by index.
    if (kx::truthy(pdOut) && !kx::truthy(kx::tarvosk().attr("is_list")(pdOut))) {
        py::list one;
        one.append(pdOut);
        pdOut = one;
    }
    py::object dOut = values.attr("get")("digitalOutput");
    py::dict result;
    long ipd = 0;
    for (py::handle eh : coll) {
        py::object entry = py::reinterpret_borrow<py::object>(eh);
        long fn = toLong(entry[py::int_(0)]);
        long funcRw = fn & rw;
        const char *name;
        if (funcRw == writePd) {
            name = "processData";
            if ((fn & device) && !(fn & rawBit)) {
                py::object iodd = entry[py::int_(2)];
                if (!kx::truthy(iodd.attr("getProcessDataSelection")())) iodd.attr("selectProcessData")();
                // The converted value replaces the original in place; if the caller supplied a
                // list, it is that list which changes.
                pdOut[py::int_(ipd)] = iodd.attr("_parseProcessDataOut")(pdOut[py::int_(ipd)]);
            }
            // ipd is the position in the flat value list and moves on by the entry's number of
            // ports: after an entry with 2 ports the next one starts at 2. writeAllPDout assigns
            // the same values to ascending ports, so the entries have to come in that order too.
            ipd += static_cast<long>(py::len(entryPorts(self, entry, fn, device)));
        } else if (funcRw == writeDo) {
            name = "digitalOutput";
        } else {
            kx::raiseTarvosk("NotImplementedYet");
        }
        // The 0 stands for an accepted entry; a failing write below throws, so these results are
        // then never returned.
        appendUnder(result, name, py::int_(0));
    }
    self.attr("writeAllPDout")(portsPd, pdOut, portsDo, py::none(), dOut, stat);
    unwrapSingles(result);
    return std::move(result);
}

// Matches the functions handled by readMultiData and writeMultiData; a new branch there needs its
// capability added here.
py::tuple multiDataCapabilities() {
    py::object caps = moduleAttr("IoddMasterDriver").attr("MultiDataCapabilities");
    return py::make_tuple(caps.attr("READ_PROCESSDATA"), caps.attr("READ_DIGITAL_INPUT"),
                          caps.attr("WRITE_PROCESSDATA"), caps.attr("WRITE_DIGITAL_OUTPUT"),
                          caps.attr("MULTI_PORT"));
}

}  // namespace corvane::turck::master
