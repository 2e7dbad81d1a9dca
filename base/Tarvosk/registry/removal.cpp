// Removal of whole driver families and of single registered master drivers, and
// the renaming of a master address (a USB master found again under another
// serial-port name keeps all its entries).
#include "common/interop.hpp"
#include "common/exchange_mark.hpp"
#include "common/exit_stop.hpp"
#include "Tarvosk/registry/registry.hpp"

namespace tarvosk::registry {
using namespace pybind11::literals;

namespace {

// ---- removal ------------------------------------------------------------------------

void removeMasterDriver(py::object self, py::object address, py::object force) {
    py::object drv = self.attr("getMasterDriver")(address);
    RemovalSteps steps(force);
    if (py::bool_(drv.attr("connected")())) {
        // A master that says it is connected but is not active is refused, and stays. In the
        // forced removal of a close it is a master whose connect is in progress (a TCP master
        // counts as connected once its socket exists, before it is registered as active):
        // that connect is cut off by the close (it sends nothing more and registers nothing,
        // kx::closedMeanwhile) and undoes its own connection, so the master is forgotten.
        if (py::bool_(self.attr("checkActiveMasterDriver")(address)))
            steps.run([&] { self.attr("removeActiveMasterDriver")(address, force); });
        else if (!py::bool_(force) || !kx::closingHere())
            self.attr("removeActiveMasterDriver")(address, force);
    }
    table(self, "_masters").attr("pop")(address);
    table(self, "_addresses")[drv.attr("getBaseDriverType")()].attr("remove")(address);
    debugLine("%s master \"%s\" removed", drv.attr("driverName")(), address);
    steps.finish();
}

void removeBaseDriver(py::object self, py::object drvType, py::object force) {
    py::object drv = self.attr("getBaseDriver")(drvType);
    py::object addresses = self.attr("getDriverAddresses")(drvType);
    py::object active = self.attr("getActiveDriverAddresses")(drvType);
    if (py::bool_(active) && !py::bool_(force)) refuse("Cannot remove active driver ", drv.attr("driverName")());
    // removeMasterDriver shortens the family's list, so walk a copy. With force every master
    // is removed, and the base driver unregistered, whatever one of them met (RemovalSteps).
    RemovalSteps steps(force);
    for (auto address : kx::listCopy(addresses)) steps.run([&] { self.attr("removeMasterDriver")(address, force); });
    // A master made on another thread meanwhile may be active before it is registered as a
    // master (its construction connects it first): with force it goes too.
    if (py::bool_(force)) {
        for (auto address : kx::listCopy(active)) {
            steps.run([&] {
                if (py::bool_(self.attr("checkActiveMasterDriver")(address)))
                    self.attr("removeActiveMasterDriver")(address, force);
            });
        }
    }
    // A master that could not be removed keeps its family registered (its base driver with
    // it), so that the registry never keeps a master whose base driver is gone; a later
    // removal (a second close) takes it then.
    if (py::bool_(addresses) || py::bool_(active)) steps.finish();
    for (const char *name : {"_addresses", "_openAddresses", "_ioddmasters", "_drivers"}) {
        table(self, name).attr("pop")(drvType);
    }
    if (py::bool_(drv.attr("_active"))) steps.run([&] { kx::callOverridable(drv, "close"); });
    debugLine("Closed base driver \"%s\".", drv.attr("driverName")());
    steps.finish();
}

py::list getInactiveMasterAddresses(py::object self) {
    py::object active = self.attr("getActiveMasterAddresses")();
    py::list result;
    for (auto address : self.attr("getMasterAddresses")()) {
        if (!active.contains(address)) result.append(address);
    }
    return result;
}

// ---- address renaming ------------------------------------------------------------------

void renameKey(py::object adict, py::object old, py::object newKey) {
    // Renaming a key to itself moves nothing (and must not drop the entry).
    if (!adict.contains(old) || old.equal(newKey)) return;
    adict[newKey] = adict[old];
    adict.attr("__delitem__")(old);
}

void renameInLists(py::dict lists, py::handle oldAddr, py::handle newAddr) {
    for (auto item : lists) {
        py::object addresses = py::reinterpret_borrow<py::object>(item.second);
        if (!addresses.contains(oldAddr)) continue;
        addresses.attr("remove")(oldAddr);
        if (!addresses.contains(newAddr)) addresses.attr("append")(newAddr);
    }
}

void renameAddress(py::object self, py::object oldAddr, py::object newAddr) {
    py::object portTable = table(self, "_ports")[oldAddr];  // KeyError: master not active
    if (oldAddr.equal(newAddr)) return;
    for (auto item : py::reinterpret_borrow<py::dict>(portTable)) {
        py::object dev = item.second.attr("_connectediodd");
        if (!py::bool_(dev)) continue;
        dev.attr("_port") = py::make_tuple(newAddr, dev.attr("_port")[py::int_(1)]);
        dev.attr("_device").attr("_address") = newAddr;
    }
    py::object rename = self.attr("_renameKey");
    for (const char *name : {"_masters", "_openMasters", "_ports"}) rename(table(self, name), oldAddr, newAddr);
    for (auto item : table(self, "_ioddmasters")) rename(item.second, oldAddr, newAddr);
    py::dict devs = table(self, "_openDevs");
    for (auto key : py::list(devs.attr("keys")())) {
        if (py::object(key[py::int_(0)]).equal(oldAddr)) rename(devs, key, py::make_tuple(newAddr, key[py::int_(1)]));
    }
    renameInLists(table(self, "_addresses"), oldAddr, newAddr);
    renameInLists(table(self, "_openAddresses"), oldAddr, newAddr);
}

}  // namespace

void addRenameOps(kx::ClassStatement &c) {
    c.method("renameAddress", &renameAddress, "Rename master address", "oldAddr"_a, "newAddr"_a);
    c.staticmethod("_renameKey", &renameKey, "adict"_a, "old"_a, "new"_a);
}

void addRemovalOps(kx::ClassStatement &c) {
    c.method("removeBaseDriver", &removeBaseDriver, "drvType"_a, "force"_a = false);
    c.method("removeMasterDriver", &removeMasterDriver, "address"_a, "force"_a = false);
    c.method("getInactiveMasterAddresses", &getInactiveMasterAddresses);
}

}  // namespace tarvosk::registry
