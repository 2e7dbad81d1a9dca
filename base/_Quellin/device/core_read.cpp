// SimCore: the ISDU read of the simulated device with its Data Storage checksum
// refresh, and SimData, the read-only view of block-written data.
#include <span>
#include "common/number.hpp"

#include "_Quellin/device/param_bits.hh"
#include "_Quellin/device/sim_device.hpp"

namespace quellin::device {
using namespace pybind11::literals;

namespace {

// The span points into the buffer of the bytes object, so that object must outlive it.
std::span<const std::uint8_t> octetSpan(const py::bytes &b) {
    char *buffer = nullptr;
    Py_ssize_t length = 0;
    if (PyBytes_AsStringAndSize(b.ptr(), &buffer, &length) != 0) throw py::error_already_set();
    return {reinterpret_cast<const std::uint8_t *>(buffer), static_cast<std::size_t>(length)};
}

py::bytes fromOctets(const pure::Octets &octets) {
    return py::bytes(reinterpret_cast<const char *>(octets.data()), octets.size());
}

// The octets of item `subIdx` of the stored whole-parameter octets.
py::bytes cutItem(py::handle self, py::handle var, py::handle sub, long long subIdx, py::handle entry) {
    long long bitLenTotal = kx::toInt<long long>(var["bitLen"]);
    std::string type = py::str(var["type"]);
    long long bitOffs = 0, bitLen = 0;
    if (type == "ArrayT") {
        py::object element = var["array"];
        bitLen = kx::toInt<long long>(element["bitLen"]);
        // Element 1 lies at the high end and the last element at bit 0: with four elements of 8
        // bits, subindex 1 gives offset 24 and subindex 4 gives 0. Subindex 5 would give -8 and is
        // refused.
        bitOffs = (kx::toInt<long long>(element["count"]) - subIdx) * bitLen;
        if (bitOffs < 0) isduError(self, "Subindex not available");
    } else if (type == "RecordT") {
        bitOffs = kx::toInt<long long>(sub["bitOffs"]);
        bitLen = kx::toInt<long long>(sub["bitLen"]);
    } else {
        isduError(self, "Subindex not available");  // only records and arrays have items
    }
    py::bytes octets = toBytes(entry);
    return fromOctets(pure::cutItem(octetSpan(octets), bitLenTotal, bitOffs, bitLen));
}

// A mapping (index or subindex to octets), as opposed to octets.
bool isMapping(py::handle value) { return py::isinstance<py::dict>(value) || py::hasattr(value, "keys"); }

// The first device variant of the description (its mapping's own order).
py::object firstVariant(py::handle variants) {
    py::object values = isMapping(variants) ? variants.attr("values")() : py::reinterpret_borrow<py::object>(variants);
    // Returns in the first pass; the loop is only the way to reach the first entry of an iterable,
    // and an empty one falls through to none.
    for (auto v : values) return py::reinterpret_borrow<py::object>(v);
    return py::none();
}

}  // namespace

// Checks index, subindex and access, takes the stored entry or the given data, cuts out the item
// if one is asked for, and falls back to an encoded default if nothing is there. Octets passed as
// data are taken as the content of this very index, while a mapping is searched by index.
py::object coreRead(py::object self, py::object index, py::object subIdx, py::object simAccessRightsCheck,
                    py::object data) {
    self.attr("checkValid")();
    auto start = Clock::now();
    py::object iodd = self.attr("iodd");
    if (iodd.attr("_getIndexVar")(index).is_none()) isduError(self, "Index not available");
    py::object described = iodd.attr("_getVariableEx")(index, subIdx, true);
    py::object var = described[py::int_(0)];
    py::object sub = described[py::int_(1)];
    long long sidx = kx::toInt<long long>(subIdx);
    if (sidx > 0 && !truthy(var["subIdxSupport"])) isduError(self, "Subindex not available");
    if (truthy(simAccessRightsCheck)) {
        py::object rw = var["rw"];
        if (equals(rw, py::str("wo"))) isduError(self, "Access denied");
        // In a read-write parameter a single item can still be write-only, so its own rights are
        // checked as well.
        if (sidx > 0 && equals(rw, py::str("rw")) && equals(dictGet(sub, "rw", py::none()), py::str("wo"))) {
            isduError(self, "Access denied");
        }
    }
    long long idx = kx::toInt<long long>(index);
    // These two reads contain the Data Storage checksum. It must be refreshed before the entry is
    // fetched below, or the read would return the old one.
    if (idx == 3 && (sidx == 0 || sidx == 4)) self.attr("_updateDSchecksum")();

    py::object entry;
    if (data.is_none()) entry = self.attr("data").attr("get")(index);
    else if (isMapping(data)) entry = data.attr("get")(index);
    else entry = data;

    py::object value;
    if (isMapping(entry)) {
        if (sidx == 0) {
            py::list keys(entry.attr("keys")());
            // A mapping that holds only subindex 1 answers a read of the whole parameter with that
            // item. The changed subindex also applies to the default lookup further down.
            if (keys.size() == 1 && equals(keys[0], py::int_(1))) sidx = 1;
        }
        value = entry.attr("get")(sidx);
    } else if (sidx > 0 && !entry.is_none()) {
        value = cutItem(self, var, sub, sidx, entry);
    } else {
        value = entry;
    }

    if (value.is_none() && (truthy(self.attr("readDefaultIfEmpty")) || truthy(self.attr("readZeroIfEmpty")))) {
        // The default is only returned and not put into the store, so a later read works it out
        // again.
        py::object dv = iodd.attr("_getDefaultValue")(index, sidx, self.attr("readZeroIfEmpty"));
        py::object variants = iodd.attr("ioddVariants");
        // For indexes 18 and 19 without a default of their own, the first device variant supplies
        // the name and the product id.
        if (!truthy(dv) && sidx == 0 && truthy(variants) && (idx == 18 || idx == 19)) {
            py::object variant = firstVariant(variants);
            if (!variant.is_none()) dv = variant[idx == 18 ? "name" : "productId"];
        }
        value = encodedOctets(iodd.attr("_getWriteData")(index, sidx, dv, true, "doLog"_a = false));
    }
    addDuration(self, "receiveDuration", start);
    return value;
}

// Joins the values of the Data Storage parameters in the order of _dsIndexes and puts the CRC-32
// of the result into the record of index 3. The order matters, as the same values in another order
// give another checksum.
void coreUpdateDSchecksum(py::object self) {
    py::dict data = self.attr("data");
    py::object bitsType = modAttr("bitstring").attr("Bits");
    py::bytearray content;
    for (auto element : self.attr("iodd").attr("_dsIndexes")) {
        py::tuple pair = unpack(element, 2);
        // Going through read, not the store, lets defaults of parameters never written count in
        // the checksum.
        py::object value = self.attr("read")(pair[0], pair[1]);
        if (value.is_none()) continue;  // nothing to add for a parameter that reads as nothing
        if (py::isinstance(value, bitsType)) value = value.attr("bytes");
        content.attr("extend")(value);
    }
    py::int_ key(3);
    if (!data.contains(key)) return;  // no Data Storage record to refresh
    py::object checksum = modAttr("zlib").attr("crc32")(content).attr("__and__")(0xFFFFFFFFLL);
    py::bytes record = toBytes(data[key]);
    py::bytes crc = checksum.attr("to_bytes")(4, "big");
    // The checksum fills octets 6 to 9 of the record: the six before it and those from 10 on are
    // kept, so the length stays the same.
    py::object head = record[py::slice(0, 6, 1)];
    py::object tail = record[py::slice(10, PY_SSIZE_T_MAX, 1)];
    data[key] = head.attr("__add__")(crc).attr("__add__")(tail);
}

void simDataInit(py::object self, py::object simdrv, py::object blockdata) {
    self.attr("_ioc") = simdrv.attr("iodd");
    self.attr("_blockdata") = blockdata;
}

py::object simDataRead(py::object self, py::object var, py::object subIdx) {
    // The block data go along as the data argument here and in simDataReadRaw, so both name the
    // same source for the lookup.
    return self.attr("_ioc").attr("_readEx")(var, subIdx, self.attr("_blockdata"));
}

py::object simDataReadRaw(py::object self, py::object index, py::object subIdx) {
    return self.attr("_ioc").attr("_readRawEx")(index, subIdx, self.attr("_blockdata"));
}

py::object simDataHelp(py::object self, py::object name, py::object subIdx, py::object doPrint) {
    return self.attr("_ioc").attr("help")(name, subIdx, doPrint);
}

}  // namespace quellin::device
