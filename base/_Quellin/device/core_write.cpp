// SimCore: the ISDU write of the simulated device: access, length and value checks,
// the merge of record items and array elements into the whole parameter, the
// block-parameterisation buffer, the commands of indexes 2 and 3, the process-data
// selection, and the write callbacks.
#include <string>
#include "common/exit_stop.hpp"
#include "common/foreign_call.hpp"
#include "common/failure.hpp"
#include "common/number.hpp"
#include <vector>

#include "_Quellin/device/param_bits.hh"
#include "_Quellin/device/sim_device.hpp"

namespace quellin::device {
using namespace pybind11::literals;

namespace {

pure::Bits bitsOf(py::handle octets) {
    py::bytes b = toBytes(octets);
    std::string s = b;
    return pure::Bits::fromOctets(std::span(reinterpret_cast<const std::uint8_t *>(s.data()), s.size()));
}

py::bytes padded(py::handle data, long long length) {
    std::string s = toBytes(data);
    // A longer text would be cut here, so the callers pad only what is shorter than the target
    // length.
    s.resize(static_cast<std::size_t>(length), '\0');
    return py::bytes(s);
}

// Rounds up, so a 12-bit value takes 2 octets.
long long octetCount(long long bits) { return (bits + 7) / 8; }

// The item a write addresses: its position and type.
struct Item {
    long long offs = 0;
    long long len = 0;
    std::string type;
};

// Carries one write through its steps: run fills the members in turn, and the helpers rely on
// those set before them. An object serves for a single run, since subIndexes_ and the lengths are
// not reset.
class Write {
public:
    Write(py::object self, py::object index, py::object subIdx)
        : self_(std::move(self)), iodd_(self_.attr("iodd")), index_(std::move(index)), subIdxObj_(std::move(subIdx)),
          subIdx_(kx::toInt<long long>(subIdxObj_)) {}

    int run(py::object data, py::object rightsCheck, py::object valueCheck);

private:
    void checkAccess(py::handle rightsCheck);
    Item item(long long s);
    py::bytes merge(py::bytes data);
    void checkValue(py::handle dataIn);
    void runEffects(py::handle stored, py::handle dataIn);
    void callCallbacks(py::handle stored);

    // The order of declaration matters: the constructor fills iodd_ from self_ and subIdx_ from
    // subIdxObj_, after the arguments have been moved away.
    py::object self_, iodd_, index_, subIdxObj_;
    long long subIdx_;
    py::object var_, sub_;
    bool isRw_ = false;
    // True for a write of a whole read-write record of which only the writable items are taken
    // over.
    bool partial_ = false;
    std::vector<long long> subIndexes_;
    long long bitLenTotal_ = 0;
    // Length of the written data in octets, counted after a short text has been padded.
    long long dataLen_ = 0;
    long long itemLen_ = 0;  // bit length of the item of an item write
    std::string type_;
};

void Write::checkAccess(py::handle rightsCheck) {
    py::object rw = var_["rw"];
    isRw_ = equals(rw, py::str("rw"));
    py::object itemRw = dictGet(sub_, "rw", py::none());
    // The return stands below the assignment of isRw_ because run needs that value even when
    // rights are not checked.
    if (!truthy(rightsCheck)) return;
    if (equals(rw, py::str("ro"))) isduError(self_, "Access denied");
    if (subIdx_ > 0 && isRw_ && equals(itemRw, py::str("ro"))) isduError(self_, "Access denied");
}

Item Write::item(long long s) {
    Item it;
    if (type_ == "ArrayT") {
        py::object element = var_["array"];
        it.type = py::str(element["type"]);
        it.len = kx::toInt<long long>(element["bitLen"]);
        // Counts from the low end, as the read does: with three elements of 16 bits, element 1 has
        // offset 32 and element 3 has offset 0.
        it.offs = (kx::toInt<long long>(element["count"]) - s) * it.len;
        if (it.offs < 0) isduError(self_, "Subindex not available");
    } else if (type_ == "RecordT") {
        py::object desc = sub_;
        // In a partial write sub_ does not describe the single item, so each one is looked up by
        // its subindex.
        if (partial_) desc = var_["record"][iodd_.attr("_getRecSubName")(var_, s)];
        it.type = py::str(desc["type"]);
        it.len = kx::toInt<long long>(desc["bitLen"]);
        it.offs = kx::toInt<long long>(desc["bitOffs"]);
    } else {
        isduError(self_, "Subindex not available");  // only records and arrays have items
    }
    return it;
}

// Puts the addressed items into the current octets of the whole parameter and returns these, so
// that the bits of the other items are kept.
py::bytes Write::merge(py::bytes data) {
    // Data waiting in the block buffer go before the store; otherwise a second item write within
    // one block would lose the first.
    py::object base = py::dict(self_.attr("_blockWriteData")).attr("get")(index_);
    if (base.is_none()) base = py::dict(self_.attr("data")).attr("get")(index_);
    pure::Bits bits;
    if (base.is_none()) {
        if (!truthy(self_.attr("readZeroIfEmpty"))) {
            fail("DriverException", "Cannot write sub index of empty record or array");
        }
        bits = pure::Bits::zeros(bitLenTotal_);
    } else {
        bits = bitsOf(base);
    }
    for (long long s : subIndexes_) {
        Item it = item(s);
        // Only texts are filled up with zero octets. Other types keep their length, and run then
        // refuses them if they are too short.
        if (dataLen_ < octetCount(it.len) && it.type == "StringT") {
            data = padded(data, octetCount(it.len));
            dataLen_ = octetCount(it.len);
        }
        pure::Bits source = bitsOf(data);
        // Offsets count from the low end, but the bits are addressed from the front: with 32 bits
        // in total, offset 8 and length 8, the item starts at bit 16.
        long long start = bitLenTotal_ - it.offs - it.len;
        // Here the data are the whole record, so the item is taken from the same place: bits 16 up
        // to 24 in the example above.
        if (partial_) source = source.slice(start, bitLenTotal_ - it.offs);
        bits.assignTail(start, it.len, source);
        itemLen_ = it.len;
    }
    pure::Octets octets = bits.toOctets();
    return py::bytes(reinterpret_cast<const char *>(octets.data()), octets.size());
}

// Decodes the written data and encodes the value again with undefined values forbidden. The result
// is dropped; the check lies in the error that a bad value raises on the way.
void Write::checkValue(py::handle dataIn) {
    py::object recSubName = py::none();
    if (subIdx_ > 0 && type_ == "RecordT") recSubName = iodd_.attr("_getRecSubName")(var_, subIdx_);
    py::object value =
        iodd_.attr("_parseIoddData")(bitArray(dataIn), var_, py::none(), subIdxObj_, recSubName, false, false);
    iodd_.attr("_getWriteData")(index_, subIdxObj_, value, "allowUndefinedValues"_a = false, "doLog"_a = false);
}

// The integer value of a single-octet command.
py::object commandOf(py::handle octets) {
    return py::module_::import("builtins").attr("int").attr("from_bytes")(toBytes(octets), "big");
}

// Runs after the data are stored, so commands and the process-data selection act on the new state.
void Write::runEffects(py::handle stored, py::handle dataIn) {
    long long idx = kx::toInt<long long>(index_);
    if (idx == 2) self_.attr("_execSysCmd")(commandOf(stored));
    py::object selIndex = iodd_.attr("_pdSelIndex");
    py::object selSub = iodd_.attr("_pdSelSubIndex");
    // The selection counts as written when the whole parameter or exactly the selecting item was
    // addressed.
    if (equals(index_, selIndex) && (subIdx_ == 0 || equals(subIdxObj_, selSub))) {
        bool direct = equals(selSub, py::int_(0));
        py::object subMode = modAttr("SubAccMode").attr(direct ? "NONE" : "INDIRECT_RECORD");
        py::object val = iodd_.attr("_parseIoddData")(bitArray(stored), iodd_.attr("_getVar")(index_), subMode, selSub,
                                                      py::none(), false, false);
        // An unknown selection value is only logged: the write itself stands and the process data
        // in use are kept.
        if (!iodd_.attr("_pdCondValues").contains(val)) {
            iodd_.attr("_logger").attr("warning")("Simulator process data selection variable set to invalid value: %s",
                                                   val);
        } else {
            iodd_.attr("selectProcessData")();
        }
    }
    // The command is taken from the written data, because the stored octets are the whole merged
    // record and not the single command octet.
    if (idx == 3 && truthy(iodd_.attr("_dsIndexes")) && subIdx_ == 1) self_.attr("_execDsCmd")(commandOf(dataIn));
}

// The write is complete by now, so a failing callback is only logged and does not undo it. It does
// end the sequence, and the callbacks after it are not called.
void Write::callCallbacks(py::handle stored) {
    try {
        py::dict callbacks = self_.attr("_writeCallback");
        py::object master = self_.attr("master");
        py::object address = master.is_none() ? py::object(py::none()) : master.attr("address");
        py::object port = self_.attr("port");
        kx::CallOut running;  // the callbacks of the simulated device's user
        auto call = [&](py::object key) {
            if (callbacks.contains(key))
                kx::callForeignWith(py::object(callbacks[key]), address, port, index_, subIdxObj_, stored);
        };
        // Goes from the narrow key to the wide one: a write to index 64, subindex 2 tries (64, 2),
        // then (64, 0), then (-1, 0).
        call(py::make_tuple(index_, subIdxObj_));
        // With subindex 0 the first key is already (index, 0), so the condition prevents a second
        // call.
        if (subIdx_ > 0) call(py::make_tuple(index_, 0));
        call(py::make_tuple(-1, 0));
    } catch (abi::__forced_unwind &) {
        throw;
    } catch (...) {
        py::error_already_set e = kx::anyFailure();
        iodd_.attr("_logger").attr("error")("Simulator write callback error: %s", e.value());
    }
}

// Raises on wrong access, length or value before anything is stored; then come the store, the
// effects and the callbacks, in this order.
int Write::run(py::object data, py::object rightsCheck, py::object valueCheck) {
    self_.attr("checkValid")();
    auto start = Clock::now();
    if (iodd_.attr("_getIndexVar")(index_).is_none()) isduError(self_, "Index not available");
    py::object described = iodd_.attr("_getVariableEx")(index_, subIdxObj_, true);
    var_ = described[py::int_(0)];
    sub_ = described[py::int_(1)];
    bool subDefined = truthy(described[py::int_(2)]);
    if (subIdx_ > 0 && (!truthy(var_["subIdxSupport"]) || !subDefined)) isduError(self_, "Subindex not available");
    checkAccess(rightsCheck);

    // Data of none skip the checks and effects below: none is stored for the index, and the
    // callbacks still run with it.
    py::object stored = py::none();
    py::object dataIn = data;
    if (!data.is_none()) {
        py::bytes octets = toBytes(data);
        dataLen_ = static_cast<long long>(py::len(octets));
        type_ = py::str(var_["type"]);
        bitLenTotal_ = kx::toInt<long long>(var_["bitLen"]);
        if (dataLen_ < octetCount(bitLenTotal_) && type_ == "StringT") {
            octets = padded(octets, octetCount(bitLenTotal_));
            dataLen_ = octetCount(bitLenTotal_);
        }
        // A whole write to a read-write record must not change its read-only items, so the
        // writable ones are gathered and merged one by one.
        if (subIdx_ == 0 && type_ == "RecordT" && isRw_) {
            for (auto entry : py::dict(var_["record"])) {
                py::object rw = dictGet(entry.second, "rw", py::none());
                // An item without rights of its own is not gathered. If no item is, the record is
                // stored as a whole.
                if (truthy(rw) && !equals(rw, py::str("ro"))) subIndexes_.push_back(kx::toInt<long long>(entry.second["subIdx"]));
            }
            partial_ = !subIndexes_.empty();
        }
        if (!partial_) subIndexes_ = {subIdx_};
        // From here on the octets are the whole parameter, whichever part was addressed.
        if (subIdx_ > 0 || partial_) octets = merge(octets);
        // The length is compared with what the caller addressed, the item or the whole, and not
        // with the merged octets.
        long long expected = octetCount(subIdx_ == 0 ? bitLenTotal_ : itemLen_);
        if (dataLen_ < expected) isduError(self_, "Parameter length underrun");
        if (dataLen_ > expected) isduError(self_, "Parameter length overrun");
        if (truthy(valueCheck)) checkValue(dataIn);
        stored = octets;
    }

    long long idx = kx::toInt<long long>(index_);
    // During a block download the data wait in the buffer. Indexes 2 and 3 go straight to the
    // store, as they carry the commands that runEffects acts on.
    bool buffered = equals(self_.attr("_blockparamState"), paramState("DOWNLOAD")) && idx != 2 && idx != 3;
    self_.attr(buffered ? "_blockWriteData" : "data")[index_] = stored;
    if (!stored.is_none()) runEffects(stored, dataIn);
    addDuration(self_, "receiveDuration", start);
    callCallbacks(stored);
    return 0;
}

}  // namespace

int coreWrite(py::object self, py::object index, py::object subIdx, py::object data, py::object simAccessRightsCheck,
              py::object simWriteValueCheck) {
    return Write(self, index, subIdx).run(data, simAccessRightsCheck, simWriteValueCheck);
}

}  // namespace quellin::device
