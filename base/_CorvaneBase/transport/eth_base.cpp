// Ethernet base driver: the host's IPv4 interfaces, from the option "interfaces" or
// from the operating system.
#include "_CorvaneBase/core/contrib.hpp"
#include "_CorvaneBase/core/core.hpp"
#include "_CorvaneBase/transport/transport.hpp"

using namespace pybind11::literals;

namespace corvanebase {
namespace {

void ethInit(py::object self) { self.attr("_addresses") = py::list(); }

// The host's IPv4 interfaces other than 127.0.0.1, one record per broadcast address.
py::list hostInterfaces() {
    py::list found;
    // A dict used as a set of the broadcast addresses already recorded.
    py::dict seen;
    py::dict ifaces = moduleAttr("psutil").attr("net_if_addrs")();
    for (auto item : ifaces) {
        for (py::handle entry : item.second) {
            py::object family = entry.attr("family");
            // Where the family is a plain value without a name, its text is compared instead, and
            // anything but "AF_INET" is skipped.
            py::object familyName = py::getattr(family, "name", py::str(family));
            if (net::str(familyName) != "AF_INET") continue;
            py::object addr = entry.attr("address");
            if (net::str(addr) == "127.0.0.1") continue;
            py::object netmask = entry.attr("netmask");
            py::object bcast = entry.attr("broadcast");
            if (netmask.is_none() || net::str(netmask).empty()) continue;  // no network to scan or answer from
            // Some interfaces report no broadcast address, so it is derived from the address and
            // netmask. This has to come before the duplicate check, which uses it as the key.
            if (bcast.is_none() || net::str(bcast).empty()) bcast = net::broadcastIP(addr, netmask);
            // Two adapters on the same network share a broadcast address; the first one listed is
            // kept.
            if (seen.contains(bcast)) continue;
            seen[bcast] = true;
            found.append(py::dict("addr"_a = addr, "netmask"_a = netmask, "broadcast"_a = bcast));
        }
    }
    return found;
}

// Reports a host without interfaces through the returned tuple, with False and an error text,
// whereas ethRefreshOptions() treats that case as a driver error.
py::tuple ethExist(py::object /*searchPaths*/) {
    py::list found = hostInterfaces();
    py::object error = found.empty() ? py::object(py::str("no network interfaces found or specified")) : py::none();
    return py::make_tuple(found, py::bool_(!found.empty()), py::none(), error);
}

// Records for the configured "interfaces": texts take the option "netmask".
py::list configuredInterfaces(py::object options, py::object configured) {
    // Applies to entries given as text. An entry given as a mapping must bring its own "addr" and
    // "netmask", or the lookups below raise KeyError.
    py::object defaultNetmask = net::option(options, "netmask", py::str("/24"));
    // A single text or mapping is wrapped, so the loop can treat it as a list of one.
    if (!py::isinstance<py::list>(configured) && !py::isinstance<py::tuple>(configured))
        configured = py::make_tuple(configured);
    py::list records;
    for (py::handle entry : configured) {
        py::dict rec;
        if (py::isinstance<py::str>(entry)) {
            rec["addr"] = entry;
            rec["netmask"] = defaultNetmask;
        } else {
            rec = py::dict(py::reinterpret_borrow<py::object>(entry));
        }
        py::object addr = rec[py::str("addr")];
        py::object netmask = rec[py::str("netmask")];
        // Set for both kinds of entry, replacing any "broadcast" that a mapping already holds.
        rec["broadcast"] = net::broadcastIP(addr, netmask);
        records.append(rec);
    }
    return records;
}

void ethRefreshOptions(py::object self, py::object options) {
    if (options.is_none()) options = py::dict();
    py::object ethClass = moduleAttr("EthBaseDriver");
    // The explicit two-argument form of super(), since the form without arguments works just
    // inside a Python class body. It passes the options on to the next class in the method
    // resolution order.
    py::module_::import("builtins").attr("super")(ethClass, self).attr("refreshOptions")(options);

    py::object maxReply = net::option(options, "maxReplySize");
    // Without the option, the limit set earlier stays as it is. The HTTP driver reads this
    // attribute for each request and uses its own default when it is not set.
    if (!maxReply.is_none()) self.attr("_maxReplySize") = py::int_(maxReply);

    std::string drv = net::driverName(self);
    py::object configured = net::option(options, "interfaces");
    py::list records;
    const char *line;
    // An empty text or list counts as not configured and leads to the search of the host's
    // interfaces.
    if (!configured.is_none() && py::bool_(configured)) {
        records = configuredInterfaces(options, configured);
        line = "%s: using host interface: %s, netmask %s";
    } else {
        records = hostInterfaces();
        if (records.empty()) net::driverError(drv + ": failed to get interfaces (not connected to network)");
        line = "%s: host interface found: %s, netmask %s";
    }
    // The records are compared by value with those of the last refresh, so repeated refreshes that
    // find the same interfaces log nothing. The comparison must come before the new records are
    // stored.
    if (!records.equal(py::getattr(self, "_addresses", py::none()))) {
        for (py::handle rec : records) net::log("debug", line, drv, rec["addr"], rec["netmask"]);
    }
    self.attr("_addresses") = records;
}

}  // namespace

// EthBaseDriver: host interfaces for address scans and discovery broadcasts.
void addEthBaseOps(kx::ClassStatement &cls) {
    cls.init(&ethInit);
    // Static, so the interfaces can be queried without creating a driver.
    cls.staticmethod("exist", &ethExist, "searchPaths"_a = py::none());
    cls.method("refreshOptions", &ethRefreshOptions, "options"_a);
}

}  // namespace corvanebase
