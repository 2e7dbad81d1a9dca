// SimCore: the device reset, which rebuilds the parameter store from the device's
// identity (page 1, the built-in identification texts, the Data Storage record and
// its index lists), and the process-data lengths with the process-data reset.
#include <string>
#include "common/number.hpp"
#include <vector>

#include "_Quellin/device/param_bits.hh"
#include "_Quellin/device/sim_device.hpp"

namespace quellin::device {
using namespace pybind11::literals;

namespace {

// Page-1 positions (addresses) that the reset sets.
enum Page1 {
    MasterCycleTime = 1,
    MinCycleTime = 2,
    MSequenceCapability = 3,
    RevisionID = 4,
    ProcessDataIn = 5,
    ProcessDataOut = 6,
    // The vendor id fills positions 7 and 8 and the device id positions 9 to 11, with the highest
    // octet first.
    VendorID1 = 7,
    DeviceID1 = 9,
};

// The identity the device takes from its description, or the built-in one.
struct Identity {
    double minCycleTimeMs = 0;  // 0: none
    bool sio = false;
};

// Writes vendor id, device id and ISDU support to the device, and without a described identity
// also the process-data lengths and the M-sequence capability to iodd. The caller must therefore
// run it before it reads any of these.
Identity takeIdentity(py::handle self, py::handle iodd) {
    Identity id;
    py::object identity = iodd.attr("_identity");
    if (!truthy(identity)) {
        iodd.attr("_pdInLen") = 16;
        iodd.attr("_pdOutLen") = 16;
        iodd.attr("_msequencecap") = 1;
        self.attr("vendorId") = 1557;
        self.attr("deviceId") = 3;
        self.attr("_isduSupport") = true;
        id.minCycleTimeMs = 2.4;
        id.sio = true;
        return id;
    }
    self.attr("vendorId") = identity["vendorId"];
    self.attr("deviceId") = identity["deviceId"];
    py::object mseq = iodd.attr("_msequencecap");
    if (truthy(mseq)) {
        // The lowest bit of the M-sequence capability tells whether ISDU is supported.
        self.attr("_isduSupport") = py::bool_(truthy(mseq.attr("__and__")(1)));
    } else {
        // Without that capability, a description with more than two variables counts as ISDU
        // support.
        self.attr("_isduSupport") = py::bool_(py::len(iodd.attr("_variables")) > 2);
    }
    py::object profile = iodd.attr("_commnetprofile");
    if (truthy(profile)) {
        py::object phy = profile["TransportLayers"]["PhysicalLayer"];
        // The description's number is divided by 1000 to get milliseconds: 2400 gives 2.4.
        id.minCycleTimeMs = kx::toFloat(py::float_(phy["minCycleTime"])) / 1000.0;
        id.sio = truthy(phy["sioSupported"]);
    }
    return id;
}

// One octet of an integer: (value >> 8 * octet) & 0xFF.
py::object octetOf(py::handle value, int octet) {
    // For 1557, which is 0x0615, octet 0 is 0x15 and octet 1 is 0x06.
    return value.attr("__rshift__")(8 * octet).attr("__and__")(0xFF);
}

// Starts from the default record of index 0, overwrites the fields known from the identity by
// name, and stores the whole record in encoded form.
void storePage1(py::handle self, py::handle iodd, py::dict data) {
    py::object page1 = iodd.attr("_getDefaultValue")(0, 0, true, false, false);
    // The Page1 positions are used as indexes into this list, so its order must agree with them.
    py::list names = iodd.attr("getRecordFieldNames")(0, "sort"_a = false);
    auto set = [&](int position, py::handle value) { page1[names[position]] = value; };

    double revision = kx::toFloat(py::float_(iodd.attr("_revision")));
    set(RevisionID, py::int_(pure::revisionByte(revision)));
    // Must precede the lines below, which read the ids, the capability and the lengths that it may
    // set.
    Identity id = takeIdentity(self, iodd);
    py::object vendorId = self.attr("vendorId");
    py::object deviceId = self.attr("deviceId");
    // Octet 0 is the lowest and goes to the last position: vendor id 1557 puts 6 at position 7 and
    // 21 at position 8. The device id is spread in the same way over three positions.
    for (int i = 0; i < 2; ++i) set(VendorID1 + 1 - i, octetOf(vendorId, i));
    for (int i = 0; i < 3; ++i) set(DeviceID1 + 2 - i, octetOf(deviceId, i));
    py::object mseq = iodd.attr("_msequencecap");
    if (truthy(mseq)) set(MSequenceCapability, mseq);
    else set(MSequenceCapability, py::int_(truthy(self.attr("_isduSupport")) ? 1 : 0));
    // Without a known cycle time both cycle fields keep their default values.
    if (id.minCycleTimeMs != 0) {
        py::int_ cycle(pure::encodeCycleTime(id.minCycleTimeMs));
        set(MinCycleTime, cycle);
        set(MasterCycleTime, cycle);
    }
    // Only the length of the input carries the SIO flag; the output length is encoded without it.
    py::object encodePdLength = modAttr("Corvane").attr("encodePdLength");
    set(ProcessDataIn, encodePdLength(iodd.attr("_pdInLen"), id.sio));
    set(ProcessDataOut, encodePdLength(iodd.attr("_pdOutLen")));
    data[py::int_(0)] = encodedOctets(iodd.attr("_getWriteData")(0, 0, page1, true, "doLog"_a = false));
}

// The identification texts of a device without description file, indexes 16 to 24.
void storeIdentification(py::handle self, py::handle iodd, py::dict data) {
    py::object firmware = self.attr("baseDrv").attr("getDriverVersion")();
    const py::object texts[] = {py::str("Kestrix UG"), py::str("Ulmenox"), py::str("IODD-less Simulator"),
                                py::str("simNoIODD"),  py::str("Simulation without IODD"),
                                py::str("12345678"),   py::str("N001"),    firmware,
                                py::str("sim")};
    // The place in the array decides the index: the first text goes to 16, the firmware version,
    // eighth in the array, to 23 and the last to 24. Inserting a text would shift those after it.
    for (int i = 0; i < 9; ++i) {
        data[py::int_(16 + i)] = encodedOctets(iodd.attr("_getWriteData")(16 + i, 0, texts[i], "doLog"_a = false));
    }
}

// Index 3 and the continuation index lists of the Data Storage parameters.
void storeDataStorage(py::handle iodd, py::dict data) {
    std::vector<std::pair<long long, long long>> entries;
    py::object size = py::int_(0);
    for (auto element : iodd.attr("_dsIndexes")) {
        py::tuple pair = unpack(element, 2);
        entries.emplace_back(kx::toInt<long long>(pair[0]), kx::toInt<long long>(pair[1]));
        // The sizes add up to the Data Storage size, which goes into the record of index 3 below.
        size = size.attr("__add__")(iodd.attr("_getSizeBytes")(pair[0], pair[1]));
    }
    std::vector<long long> places;
    for (auto place : iodd.attr("_simDsListIndexes")) places.push_back(kx::toInt<long long>(place));
    std::vector<pure::IndexList> lists;
    try {
        lists = pure::buildIndexLists(entries, places);
    } catch (const pure::IndexListError &e) {
        // The layout code knows nothing of Python, so its error is turned into struct.error for
        // the caller.
        kx::raiseClass(modAttr("struct").attr("error"), py::str(e.what()));
    }
    for (const auto &list : lists) {
        py::bytes octets(reinterpret_cast<const char *>(list.octets.data()), list.octets.size());
        py::object value = octets;
        // Index 3 holds a full record with the list as one of its fields; the other places hold
        // only list octets.
        if (list.index == 3) {
            py::dict record;
            record["DS Command"] = 0;
            record["State Property"] = 0;
            record["Data Storage Size"] = size;
            // The zero only holds the place: coreRead has the checksum worked out when index 3 is
            // read whole or at subindex 4.
            record["Parameter Checksum"] = 0;
            record["Index List"] = octets;
            value = record;
        }
        data[py::int_(list.index)] = encodedOctets(
            iodd.attr("_getWriteData")(list.index, 0, value, "allowUndefinedValues"_a = true, "doLog"_a = false));
    }
}

}  // namespace

// Empties the store and builds it again. Page 1 comes first, because it may set the process-data
// lengths that _setPdLen turns into byte lengths.
void coreReset(py::object self) {
    py::object iodd = self.attr("iodd");
    py::dict data = self.attr("data");
    data.clear();
    // For an existing dict py::dict yields the same object, so this empties the device's own
    // buffer and not a copy.
    py::dict(self.attr("_blockWriteData")).clear();
    self.attr("_dsState") = paramState("INACTIVE");
    self.attr("_blockparamState") = paramState("INACTIVE");
    storePage1(self, iodd, data);
    self.attr("_setPdLen")();
    self.attr("_digitalInput") = 0;
    if (!truthy(iodd.attr("ioddFile"))) storeIdentification(self, iodd, data);
    if (truthy(iodd.attr("_dsIndexes"))) storeDataStorage(iodd, data);
}

// Without a definition the lengths of the description apply. With one, its "in" and "out" entries
// are used, and an empty entry counts as 0 bits.
void coreSetPdLen(py::object self, py::object pdDef) {
    auto bitLen = [&](const char *dir, const char *attr) -> py::object {
        if (!truthy(pdDef)) return self.attr("iodd").attr(attr);
        py::object entry = pdDef[dir];
        return truthy(entry) ? py::object(entry["bitLen"]) : py::object(py::int_(0));
    };
    // Rounds up to whole octets: 12 bits give 2, 16 bits give 2 and 0 bits give 0.
    auto octets = [](py::object bits) { return bits.attr("__add__")(7).attr("__floordiv__")(8); };
    self.attr("pdInByteLength") = octets(bitLen("in", "_pdInLen"));
    self.attr("pdOutByteLength") = octets(bitLen("out", "_pdOutLen"));
    // Comes last, since the reset values are sized by the two lengths set above.
    self.attr("_resetPdValues")();
}

void coreResetPdValues(py::object self) {
    self.attr("pdIndex") = -1;
    py::object inLen = self.attr("pdInByteLength");
    py::object outLen = self.attr("pdOutByteLength");
    py::list pdIn;
    if (truthy(inLen)) pdIn.append(byteArray(inLen));
    py::object pdOut = truthy(outLen) ? byteArray(outLen) : py::object(py::none());
    self.attr("pdIn") = pdIn;
    // The output slot belongs to the master, so it is touched only while the device is plugged in.
    if (truthy(self.attr("pluggedin")())) {
        self.attr("master").attr("core").attr("pdOut")[self.attr("port")] = pdOut;
    }
}

}  // namespace quellin::device
