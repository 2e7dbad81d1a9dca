// Turck over IP: the frame codec as static operations of TurckIpBaseDriver (request
// builders, reply checks, text decoders, CRC), converting at the boundary to frame.hh.
#include "_Corvane/turck/turck.hpp"

#include <stdexcept>

using namespace pybind11::literals;

namespace corvane::turck {
namespace {

// Translates between Python values and the byte frames of frame.hh. Builders collect their content
// in a std::string and end in frameOf or build, where an overflow becomes a Python exception.
// Replies pass through decodeTcp, which has the frame checked before it cuts out the content;
// decodeIsduRead and decodeTcpString build on it. The views passed to frame.hh only borrow their
// string, which must outlive them.
f::View viewOf(const std::string &s) { return {reinterpret_cast<const std::uint8_t *>(s.data()), s.size()}; }

[[noreturn]] void overflow(const char *what) {
    // The Python error must be set first, because error_already_set picks up the pending one when
    // it is constructed.
    PyErr_SetString(PyExc_OverflowError, what);
    throw py::error_already_set();
}

std::uint8_t byteArg(py::handle v, const char *what) {
    long n = toLong(v);
    // Checked before the cast, which would otherwise turn 256 into 0 without an error.
    if (n < 0 || n > 255) overflow(what);
    return static_cast<std::uint8_t>(n);
}

// Runs a builder of frame.hh, turning its overflow into the interpreter's OverflowError.
template <typename Build>
py::bytes build(Build &&b) {
    f::Bytes out;
    try {
        out = b();
    } catch (const std::overflow_error &e) {
        overflow(e.what());
    }
    return toBytes(out);
}

py::bytes frameOf(std::uint8_t idx, const std::string &gom, std::uint8_t port, const std::string &data) {
    return build([&] { return f::request(idx, viewOf(gom), port, viewOf(data)); });
}

py::bytes isduFrame(py::object port, py::object index, py::object subIdx, const char *id, py::object data) {
    std::string block;
    std::string payload = data.is_none() ? std::string() : bytesOf(data);
    block = build([&] {
        // The port is stored one higher than the caller's number: port 0 goes out as 1, and
        // decodeIsduRead subtracts the one again. The id is a single byte, 0x03 from isduRequest
        // and 0x02 from isduWrite.
        return f::isduBlock(toLong(port) + 1, toLong(index), toLong(subIdx), viewOf(std::string(id, 1)), viewOf(payload));
    });
    // The port already travels inside the block, so the frame's own port field is 0.
    return frameOf(f::kWriteIdx, std::string(kGomIsdu, 3), 0, block);
}

py::bytes pdWrite(py::object port, py::object data) {
    std::string payload("\x01", 1);
    std::string d = bytesOf(data);
    payload += d;
    // Short data is filled with zeros to 20 bytes behind the leading 0x01: 4 data bytes give a
    // payload of 21. Longer data goes on uncut.
    if (d.size() < 20) payload.append(20 - d.size(), '\0');
    // The explicit length 3 keeps the zero byte in the middle; without it the string would end
    // after its first byte.
    return frameOf(f::kWriteIdx, std::string("\x08\x00\x3C", 3), byteArg(port, "port does not fit in one byte"),
                   payload);
}

py::bytes pdRead(py::object port) {
    return frameOf(f::kReadIdx, std::string("\x07\x00\x3C", 3), byteArg(port, "port does not fit in one byte"), "");
}

py::bytes setName(py::object name) {
    std::string data = py::bytes(name.attr("encode")("utf-8"));
    // The name ends in a zero byte after encoding, so "AB" is sent as 41 42 00.
    data.push_back('\0');
    return frameOf(f::kWriteIdx, std::string("\x01\x00\x2D", 3), 0, data);
}

py::bytes isduRequest(py::object port, py::object index, py::object subIdx) {
    return isduFrame(port, index, subIdx, "\x03", py::none());
}

// Names no port or index; those went out with isduRequest. The caller can match the reply by the
// numbers that decodeIsduRead returns.
py::bytes isduRead() { return frameOf(f::kReadIdx, std::string(kGomIsdu, 3), 0, ""); }

py::bytes isduWrite(py::object port, py::object index, py::object subIdx, py::object data) {
    return isduFrame(port, index, subIdx, "\x02", data);
}

py::tuple decodeIsduRead(py::object data) {
    std::string content = bytesOf(decodeTcp(py::int_(f::kReadIdx), data, py::bool_(true), py::bool_(false)));
    // Empty content is no error. The three None values tell it apart from an empty value, which
    // comes with its port, index and subindex.
    if (content.empty()) return py::make_tuple(py::bytes(), py::none(), py::none(), py::none());
    // Where char is signed, 0xFE would read as -2 and fail the comparison below, hence the cast.
    auto u = [&](std::size_t i) { return static_cast<std::uint8_t>(content[i]); };
    // Must come before the fixed bytes are compared, since bytes up to position 7 are read from
    // here on.
    if (content.size() < 8) kx::raiseTarvosk("CommException", "Content length underrrun: " + reprOf(data));
    if (u(0) != 0x08 || u(2) != 0xFE || u(3) != 0x4A || u(4) != 0x00)
        kx::raiseTarvosk("CommException", "Invalid content: " + reprOf(data));
    // Content 08 02 FE 4A 00 00 12 00 41 gives the data byte 41, port 1, index 18 and subindex 0.
    // The index is stored high byte first.
    return py::make_tuple(py::bytes(content.substr(8)), py::int_(u(1) - 1), py::int_((u(5) << 8) | u(6)),
                          py::int_(u(7)));
}

py::object decodeTcpString(py::object idx, py::object data, py::object hasGom) {
    return decodeTcp(idx, data, hasGom, py::bool_(true));
}

py::bytes reqHttp(py::object gom, py::object data, py::object write) {
    std::string g = bytesOf(gom), d = bytesOf(data);
    // A bool becomes 1 or 0; other values keep their number and are handed to httpRequest as they
    // are.
    long w = PyBool_Check(write.ptr()) ? (write.ptr() == Py_True ? 1 : 0) : toLong(write);
    return build([&] { return f::httpRequest(viewOf(g), viewOf(d), w); });
}

py::int_ crc(py::object data) {
    std::string d = bytesOf(data);
    return py::int_(f::crc16(viewOf(d)));
}

// The low `width` bits of `value`, in reverse order: its binary digits padded with
// zeros in front, the last `width` of them, read backwards.
py::int_ reflectbitorder(py::object width, py::object value) {
    py::object builtins = py::module_::import("builtins");
    long w = toLong(width);
    if (w < 1) throw py::value_error("bit width must be at least 1, not " + std::to_string(w));
    // A negative value would put a minus sign among the binary digits.
    if (value < py::int_(0)) throw py::value_error("value to reflect must not be negative");
    std::string digits = py::str(builtins.attr("format")(value, "b"));
    // With `width` zeros in front there are enough digits for the cut, even for value 0. Width 4
    // and value 19: 10011 becomes 000010011, cut to 0011, reversed to 1100, which is 12.
    digits = std::string(static_cast<std::size_t>(w), '0') + digits;
    digits = digits.substr(digits.size() - static_cast<std::size_t>(w));
    std::string reversed(digits.rbegin(), digits.rend());
    return builtins.attr("int")(reversed, 2);
}

}  // namespace

py::bytes reqTcp(py::object idx, py::object gom, py::object port, py::object data) {
    std::uint8_t i = byteArg(idx, "idx does not fit in one byte");
    std::string g = bytesOf(gom);
    // Without a gom, port and data are not looked at: the port is not range-checked and the frame
    // carries port 0 and no data.
    if (g.empty()) return frameOf(i, g, 0, "");
    return frameOf(i, g, byteArg(port, "port does not fit in one byte"), bytesOf(data));
}

py::object decodeTcp(py::object idx, py::object data, py::object hasGom, py::object retString) {
    std::string d = bytesOf(data);
    // The idx is reduced to its low byte, so 263 is checked as 7, whereas reqTcp raises an
    // OverflowError for it.
    f::Reply r = f::checkReply(static_cast<std::uint8_t>(toLong(idx) & 0xFF), viewOf(d), kx::truthy(hasGom));
    switch (r.error) {
    case f::ReplyError::Underrun:
        kx::raiseTarvosk("CommException", "Data length underrrun: " + reprOf(data));
    case f::ReplyError::Head:
        kx::raiseTarvosk("CommException", "Invalid data: " + reprOf(data));
    case f::ReplyError::Length:
        kx::raiseTarvosk("CommException", "Invalid data length: " + reprOf(data));
    case f::ReplyError::Crc:
        kx::raiseTarvosk("CommException", "Invalid checksum: " + reprOf(data) + " (expected " +
                                              reprOf(toBytes(f::View(r.expectedCrc))) + ")");
    case f::ReplyError::None:
        break;
    }
    // `contentLen` is used only after the reply passed the check. The content starts at offset 5,
    // whatever `hasGom` says.
    f::View content = viewOf(d).subspan(5, r.contentLen);
    // As text, the content stops at the first zero byte; as bytes, it is returned whole, zeros
    // included.
    if (kx::truthy(retString)) return decodeUtf8(f::untilZero(content));
    return toBytes(content);
}

py::str decodeString(py::object data) {
    std::string d = bytesOf(data);
    return decodeUtf8(f::untilZero(viewOf(d)));
}

py::str decodeIp(py::object data) {
    std::string d = bytesOf(data);
    return py::str(f::dottedReverse(viewOf(d)));
}

py::tuple reflectTableTuple() {
    const auto &t = f::reflectTable();
    py::tuple out(t.size());
    for (std::size_t i = 0; i < t.size(); ++i) out[i] = py::int_(t[i]);
    return out;
}

// Builders of Part order: _pdWrite ... _isduWrite, then _reqTcp and _decodeIsduRead.
void addCodecOps(ClassStatement &cls) {
    py::bytes empty("");
    cls.staticmethod("_pdWrite", &pdWrite, "port"_a, "data"_a);
    cls.staticmethod("_pdRead", &pdRead, "port"_a);
    cls.staticmethod("_setName", &setName, "name"_a);
    cls.staticmethod("_isduRequest", &isduRequest, "port"_a, "index"_a, "subIdx"_a = 0);
    cls.staticmethod("_isduRead", &isduRead);
    cls.staticmethod("_isduWrite", &isduWrite, "port"_a, "index"_a, "subIdx"_a, "data"_a);
    // With `gom` left empty, reqTcp takes its short path, so a given port or data has no effect.
    cls.staticmethod("_reqTcp", &reqTcp, "idx"_a, "gom"_a = empty, "port"_a = 0, "data"_a = empty);
    cls.staticmethod("_decodeIsduRead", &decodeIsduRead, "data"_a);
}

void addCodecTailOps(ClassStatement &cls) {
    py::bytes empty("");
    cls.staticmethod("_decodeIp", &decodeIp, "data"_a);
    cls.staticmethod("_decodeTcp", &decodeTcp, "idx"_a, "data"_a, "hasGom"_a = true, "retString"_a = false);
    cls.staticmethod("_decodeTcpString", &decodeTcpString, "idx"_a, "data"_a, "hasGom"_a = true);
    cls.staticmethod("_decodeString", &decodeString, "data"_a);
    cls.staticmethod("_reqHttp", &reqHttp, "gom"_a, "data"_a = empty, "write"_a = true);
    cls.staticmethod("_crc", &crc, "data"_a);
    cls.staticmethod("_reflectbitorder", &reflectbitorder,
                     "Reflects the bit order of the given value according to the given bit width.", "width"_a,
                     "value"_a);
}

}  // namespace corvane::turck
