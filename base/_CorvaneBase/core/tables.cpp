// Class tables of the framework: the ISDU errors that masters generate themselves,
// the names of the identification parameters, and the master event tables.
#include "_CorvaneBase/core/core.hpp"

#include <initializer_list>
#include <utility>

namespace corvanebase {
namespace {

// Turns compile-time C++ tables into Python dicts keyed by integer code and grouped under family
// names such as "STD" or "IFM". The two small builders handle entries of one shape each, and the
// table functions combine their results into an outer dict that is built anew on every call, so a
// caller may change what it gets. The merge at the end is different: it builds nothing and changes
// the tables already attached to the CommonMasterDriver class, so that class has to exist first.
struct IsduError {
    int code;
    const char *name;
    const char *descr;  // nullptr: the entry has no "descr"
};

// Gives each code its own small dict, so changing one entry leaves the others alone. For 0x7E00
// the result holds key 32256 with only a "name"; the "descr" key is absent rather than None, so a
// reader has to test for it. A code listed twice would keep the later entry.
py::dict isduFamily(std::initializer_list<IsduError> entries) {
    py::dict family;
    for (const auto &e : entries) {
        py::dict entry;
        entry["name"] = py::str(e.name);
        if (e.descr) entry["descr"] = py::str(e.descr);
        family[py::int_(e.code)] = entry;
    }
    return family;
}

using Texts = std::initializer_list<std::pair<int, const char *>>;

// Each value is a plain str, with no inner dict as in isduFamily. A repeated code would silently
// keep the last text, so codes must stay unique within one list.
py::dict textTable(Texts entries) {
    py::dict table;
    for (const auto &[code, text] : entries) table[py::int_(code)] = py::str(text);
    return table;
}

}  // namespace

py::dict isduErrorTables() {
    py::dict std_ = isduFamily({
        {0x1000, "Master - communication error",
         "The Master generates a negative service response with this ErrorType if a communication error "
         "occurred during a read or write service, for example the SDCI connection is interrupted"},
        {0x1100, "Master - ISDU error / timeout",
         "The Master generates a negative service response with this ErrorType, if a Read or Write service is "
         "pending longer than the specified I-Service timeout in the Master"},
        {0x5600, "Master - ISDU checksum error",
         "The Master generates a negative service response with this ErrorType, if its data link layer detects "
         "an ISDU checksum error"},
        {0x5700, "Master - ISDU illegal service primitive",
         "The Master generates a negative service response with this ErrorType, if its data link layer detects "
         "an ISDU illegal service primitive"},
    });
    // These entries pass nullptr as the description, so their dicts carry "name" alone.
    py::dict iq2 = isduFamily({
        {0x7E00, "Index and/or subindex discrepancy in start and get ISDU services response", nullptr},
        {0x7F00, "On-request data write access in process", nullptr},
        {0x7F01, "On-request data read access in process", nullptr},
    });
    py::dict tables;
    tables["STD"] = std_;
    tables["IQ2"] = iq2;
    return tables;
}

// The order matters: it follows the IO-Link parameter indexes 16 (Vendor Name) to 24 (Application
// Specific Tag), so position i belongs to index 16 + i. For example "serialNumber" at position 5
// is index 21. Inserting a name in the middle would shift all those after it.
py::tuple identNames() {
    return py::make_tuple("vendorName", "vendorText", "productName", "productId", "productText", "serialNumber",
                          "hardwareRevision", "firmwareRevision", "applicationSpecificTag");
}

// The value type depends on the family: "STD" holds strings, "IFM" holds (name, text) tuples, and
// "TMG" holds strings except for one tuple. Code that reads an entry must therefore check what it
// got before treating it as text.
py::dict masterEventTables() {
    py::dict tmg = textTable({
        {0x02, "a frame with a CRC error has been received"},
    });
    // textTable accepts only plain texts, so this three-part tuple is set by hand. Doing it
    // between the two groups keeps the dict's insertion order ascending by code: 0x02, 0x10, then
    // 0x1A onwards.
    tmg[py::int_(0x10)] = py::make_tuple("Device has been disconnected: ", "line break", "device is in operate");
    // update() adds to the same dict; no code here repeats 0x02 or 0x10, so the entries set before
    // it survive.
    tmg.attr("update")(textTable({
        {0x1A, "a wrong sensor has been detected. Unspecific error. The normal case is code 64-72"},
        {0x1B, "Retries have been detected"},
        {0x1E, "a short circuit has been detected on the C/Q line"},
        {0x1F, "there is an error in the Sensor supply"},
        {0x20, "there is an error in the Actor supply"},
        {0x21, "there is an error in the Power Supply of the IO-Link master"},
        {0x22, "an event is send if a port has been resetted"},
        {0x23, "fallback has been done successful, device is back in SIO state"},
        {0x24, "device has reached the preoperate state"},
        {0x28, "data storage come to the end, but there is no action, because the CRC was correct"},
        {0x29, "the sensor doesnt match the content in the data storage"},
        {0x2A, "the sensor parameters doesnt fit in the memory of the data storage"},
        {0x2B, "error in uploading the data storage"},
        {0x2C, "error in downloading the data storage"},
        {0x2F, "error in data storage function because the device is locked"},
        {0x32, "the parameter download has come to the end"},
        {0x33, "the parameter upload has come to the end"},
        {0x40, "process data input length dont match"},
        {0x41, "process data output length dont match"},
        {0x42, "device revision doesnt match"},
        {0x43, "vendor id is wrong V1.1 sensor"},
        {0x44, "device id is wrong V1.1 sensor"},
        {0x45, "vendor id is wrong V1.0 sensor"},
        {0x46, "device id is wrong V1.0 sensor"},
        {0x47, "serial number is wrong"},
        {0x48, "cycle time not matching"},
    }));

    // Holds only C strings and integers, so the static array owns no Python objects and needs no
    // interpreter until the loop below converts it.
    static constexpr struct {
        int code;
        const char *name;
        const char *text;
    } ifmPairs[] = {
        {0x1600, "Overvoltage US", "US error message"},
        {0x1601, "Overvoltage UA", "UA error message"},
        {0x1800, "No Device", "IO-Link - No device information: no IO-Link device connected - pull/plug deactivated"},
        {0x1801, "Wrong sensor",
         "IO-Link - wrong sensor: connected IO-Link device does not match the set validation value - unspecific - "
         "IO-Link device not recognised"},
        {0x1802, "Incorrect VendorID",
         "IO-Link - incorrect Vendor ID: connected IO-Link device does not match the set Vendor ID (VID)"},
        {0x1803, "Incorrect DeviceID",
         "IO-Link - incorrect device ID: connected IO-Link device does not match the set Device ID (DID)"},
        {0x1804, "Short circuit at C/Q - check wire connection",
         "Short circuit: Port operating mode 'IO-Link' and pin 4 + 3 or pin 1 + 3"},
        {0x1806, "Short circuit at L+ - check wire connection", "Short circuit: pins 1 + 3"},
        {0x1807, "Overcurrent at L+ - check power supply (e.g. L1+)", "Excessive current"},
        {0x180E, "P24 (Class B) missing or undervoltage", "Undervoltage UA"},
        {0x180F, "Short circuit at P24 (Class B) - check wire connection (e.g. L2+)",
         "Short circuit: Port operating mode 'DO' and pin 2 + 5 or Type B supply and pin 2 + 5"},
        {0x1811, "Short circuit at C/Q - check load", "Short circuit: Port operating mode 'DO' and Pin 4 + 3 or Pin 1 + 3"},
        {0x6000, "Invalid cycle time",
         "IO-Link - incorrect cycle time: connected IO-Link device does not match the set cycle time"},
        {0x6001, "Revision fault", "IO-Link - incorrect revision: connected IO-Link device does not match the set revision"},
    };
    py::dict ifm;
    // Code 0x1804 becomes key 6148 with the tuple (name, text). Some codes, such as 0x1800 and
    // 0x6001, also occur in the "STD" table with a different text and a plain string value, so a
    // code can only be looked up together with its family.
    for (const auto &e : ifmPairs) ifm[py::int_(e.code)] = py::make_tuple(e.name, e.text);

    // "\u2013" is the en dash of the standard's texts.
    py::dict std_ = textTable({
        {0x1800, "No Device communication (COMLOST)"},
        {0x1802, "Incorrect VendorID \u2013 Inspection Level mismatch"},
        {0x1803, "Incorrect DeviceID \u2013 Inspection Level mismatch"},
        {0x180A, "Backup inconsistency \u2013 identity fault"},
        {0x180C, "Backup inconsistency \u2013 upload fault"},
        {0x180D, "Parameter inconsistency \u2013 download fault"},
        {0x6001, "Revision fault \u2013 incompatible protocol version"},
        {0xFF22, "No Device communication (COMLOST)"},
        {0xFF27, "Data Storage upload completed and new data object available"},
    });

    // The keys are the family names by which other code selects a table; mergeTmgIntoIfmEvents
    // relies on "TMG" and "IFM" being spelled exactly so.
    py::dict tables;
    tables["TMG"] = tmg;
    tables["IFM"] = ifm;
    tables["STD"] = std_;
    return tables;
}

// Runs after the class statements in moduleBody, because the attribute look-up raises while
// CommonMasterDriver is not yet defined. On a shared code the "TMG" entry would win, but the
// tables built above share none: "TMG" ends at 0x48 and "IFM" starts at 0x1600. Running it twice
// gives the same result.
void mergeTmgIntoIfmEvents() {
    py::object events = moduleAttr("CommonMasterDriver").attr("_masterEvents");
    // This is a reference to the dict held by the class, not a copy, so the update below is seen
    // by everyone who uses that table. The "TMG" table itself stays unchanged.
    py::object ifm = events["IFM"];
    py::object tmg = moduleAttr("CommonMasterDriver").attr("_masterEvents")["TMG"];
    ifm.attr("update")(tmg);
}

}  // namespace corvanebase
