// IoddMasterBridge: the discovery record of one master, read-only once built and
// printed as indented JSON.
#include "_CorvaneBase/core/core.hpp"

using namespace pybind11::literals;

namespace corvanebase {
namespace {

// Constructor arguments in order with the attribute each is stored in.
constexpr std::pair<const char *, const char *> fields[] = {
    {"baseDrv", "_base"},       {"address", "_address"},         {"mac", "_mac"},
    {"vendorId", "_vendorId"},  {"deviceId", "_deviceId"},       {"name", "_name"},
    {"vendor", "_vendor"},      {"productName", "_productName"}, {"productCode", "_productCode"},
    {"fwVersion", "_fwVersion"}, {"serialNumber", "_serialNumber"}, {"special", "_special"},
    {"masterDrv", "_master"}};

// Printed entries in order: JSON key and stored attribute.
constexpr std::pair<const char *, const char *> printed[] = {
    {"address", "_address"},           {"MAC address", "_mac"},        {"vendor ID", "_vendorId"},
    {"device ID", "_deviceId"},        {"name", "_name"},              {"vendor", "_vendor"},
    {"product name", "_productName"},  {"product code", "_productCode"}, {"firmware version", "_fwVersion"},
    {"serial number", "_serialNumber"}, {"special", "_special"}};

// Takes its arguments in the order of fields and stores each under the attribute named there, so
// the parameter list, values and fields must change together.
void init(py::object self, py::object baseDrv, py::object address, py::object mac, py::object vendorId,
          py::object deviceId, py::object name, py::object vendor, py::object productName, py::object productCode,
          py::object fwVersion, py::object serialNumber, py::object special, py::object masterDrv) {
    py::object values[] = {baseDrv,     address,     mac,       vendorId,     deviceId, name,     vendor,
                           productName, productCode, fwVersion, serialNumber, special,  masterDrv};
    // Pairs the two arrays by position: index 0 stores baseDrv as _base, index 12 stores masterDrv
    // as _master. The count comes from fields, so values must not be the shorter one.
    for (size_t i = 0; i < std::size(fields); ++i) self.attr(fields[i].second) = values[i];
}

// Reads one stored field; one type for all the read-only properties.
struct FieldGetter {
    // Keeps the pointer, not the text; the strings must outlive the class, which the literals in
    // the properties table do.
    const char *field;
    py::object operator()(py::object self) const { return self.attr(field); }
};

py::str repr(py::object self) {
    // Python dicts keep insertion order, so the output follows printed, where _base and _master
    // are left out.
    py::dict record;
    for (const auto &[key, field] : printed) record[key] = self.attr(field);
    py::dict out;
    out["IoddMasterBridge"] = record;
    return jsonText(out);
}

}  // namespace

void defineIoddMasterBridge(py::module_ &m) {
    ClassStatement c(m, "IoddMasterBridge", py::tuple(), "IODD master bridge class.");
    // The argument names must follow the parameter order of init, since the two are paired by
    // position. special and masterDrv may be omitted and are then None.
    c.init(&init, "baseDrv"_a, "address"_a, "mac"_a, "vendorId"_a, "deviceId"_a, "name"_a, "vendor"_a,
           "productName"_a, "productCode"_a, "fwVersion"_a, "serialNumber"_a, "special"_a = py::none(),
           "masterDrv"_a = py::none());
    // _serialNumber is exposed as serial, unlike the constructor argument serialNumber. The driver
    // entries _base and _master get no property and are reached through the attributes themselves.
    static constexpr std::pair<const char *, const char *> properties[] = {
        {"address", "_address"},         {"mac", "_mac"},           {"vendorId", "_vendorId"},
        {"deviceId", "_deviceId"},       {"name", "_name"},         {"vendor", "_vendor"},
        {"productName", "_productName"}, {"productCode", "_productCode"}, {"fwVersion", "_fwVersion"},
        {"serial", "_serialNumber"},     {"special", "_special"}};
    for (const auto &[name, field] : properties) c.property(name, FieldGetter{field});
    c.method("__repr__", &repr);
    orderAsDefined(c);
    c.create();
}

}  // namespace corvanebase
