// The identity of an ifm master: "deviceinfo" and "devicetag" read with one
// multi-address read each and given the shared master-information keys.
#include "_Corvane/assembly/vendor.hpp"
#include "_Corvane/ifm/ifm.hpp"

using namespace pybind11::literals;

namespace corvane::ifm {

namespace {
// Paired by position with kInfoKeys, 12 entries each: index 2 turns "swrevision" into "Firmware
// Version". Insert or remove entries in both arrays together, or later names shift to the wrong
// key.
constexpr const char *kServiceNames[] = {"productcode", "serialnumber", "swrevision", "bootloaderrevision",
                                         "fieldbustype", "hwrevision", "vendor", "devicefamily",
                                         "applicationtag", "applicationgroup", "machinecode", "tenant"};
constexpr const char *kInfoKeys[] = {"Product Code", "Serial Number", "Firmware Version", "Bootloader Revision",
                                     "Fieldbus Type", "Hardware Revision", "Vendor Name", "Device Family",
                                     "Application Tag", "Application Group", "Machine Code", "Tenant"};
}  // namespace

// Removing the "/devicetag/" prefix leaves short names such as "applicationtag", which
// getMasterInfo needs to match kServiceNames.
py::object getTagInfo(py::object address, py::object tree, py::object sendRcvFnc, py::object stat, py::object noLock) {
    py::object cls = commDriver();
    py::object adrs = cls.attr("_getServices")(tree, "devicetag", "getdata");
    return cls.attr("_getTlgMulti")(address, sendRcvFnc, adrs, stat, "strip"_a = "/devicetag/", "noLock"_a = noLock);
}

py::object getMasterInfo(py::object address, py::object tree, py::object /*options*/, py::object sendRcvFnc,
                         py::object stat, py::object noLock) {
    py::object cls = commDriver();
    py::object adrs = cls.attr("_getServices")(tree, "deviceinfo", "stripGetSetData"_a = true);
    py::dict values = cls.attr("_getTlgMulti")(address, sendRcvFnc, adrs, stat, "strip"_a = "/deviceinfo/",
                                               "noLock"_a = noLock);
    py::dict info;
    info["Address"] = address;
    // The product code is copied before the renaming, so it appears as both "Product Name" and
    // "Product Code". A reply without it raises KeyError here.
    info["Product Name"] = values[py::str("productcode")];
    py::dict tags = cls.attr("_getTagInfo")(address, tree, sendRcvFnc, stat, noLock);
    // Tags are merged before the renaming because their names are in the same table. On an equal
    // name the tag value replaces the deviceinfo value.
    for (auto [key, value] : tags) values[key] = value;
    py::list old, names;
    for (const char *n : kServiceNames) old.append(n);
    for (const char *n : kInfoKeys) names.append(n);
    py::dict renamed = kx::tarvosk().attr("dictRename")(values, old, names);
    for (auto [key, value] : renamed) info[key] = value;
    py::object fieldbus = info[py::str("Fieldbus Type")];
    py::object list = cls.attr("_getTreeValueList")(tree, "deviceinfo/fieldbustype", "Fieldbus Type");
    // The raw fieldbus value is replaced by its entry in the tree's value list. Without a list, or
    // with a value it does not contain, the raw value stays.
    if (!list.is_none() && py::reinterpret_borrow<py::dict>(list).contains(fieldbus)) info["Fieldbus Type"] = list[fieldbus];
    return info;
}

}  // namespace corvane::ifm
