// Address-scan discovery of the HTTP base driver: direct addresses, ping scans and
// MAC scans of the host interface networks, one probe thread per address.
#include "_CorvaneBase/core/core.hpp"
#include "common/failure.hpp"
#include "common/number.hpp"
#include "_CorvaneBase/transport/http.hpp"
#include "_CorvaneBase/transport/transport.hpp"
#include "common/http_pools.hpp"
#include "common/interop.hpp"

#include <cxxabi.h>

#include <cctype>
#include <optional>
#include <set>
#include <string>

using namespace pybind11::literals;

namespace corvanebase::http {
namespace {

constexpr int kMaxScanAddresses = 512;
constexpr double kJoinTimeout = 10.0;
constexpr const char *kNoPingPermission =
    "No permission to send ping ICMP packets. For fixing this, see "
    "https://github.com/ValentinBELYN/icmplib/blob/main/docs/6-use-icmplib-without-privileges.md";

bool listed(py::handle blacklist, py::handle addr) {
    return net::truthy(blacklist) && py::reinterpret_borrow<py::object>(blacklist).contains(addr);
}

// One unprivileged echo request, 0.5 s; true when the host answered.
bool pingAlive(py::handle addr) {
    py::object icmplib = moduleAttr("icmplib");
    py::object res = icmplib.attr("ping")(addr, "count"_a = 1, "timeout"_a = 0.5, "privileged"_a = false);
    return net::truthy(res.attr("is_alive"));
}

void joinAll(py::list &threads) {
    for (py::handle t : threads) t.attr("join")(kJoinTimeout);
}

// The master information of `addr`, or None when the host does not answer as a master.
// Connection failures put the address on the blacklist; other failures drop the host.
py::object askMaster(py::object self, py::object addr, py::object blacklist) {
    try {
        py::object info = self.attr("getMasterInfo")(addr, py::none());
        return net::truthy(info) ? info : py::none();
    } catch (abi::__forced_unwind &) {
        throw;
    } catch (...) {
        py::error_already_set e = kx::anyFailure();
        if (isConnectionFailure(e, false) && !blacklist.is_none()) blacklist.attr("append")(addr);
        return py::none();
    }
}

// The host of a master address ("host", "host:port/path", "http://user@host:port"), or
// nothing for an address urllib3 cannot read.
std::optional<std::string> addressHost(py::handle address) {
    std::string text = net::str(address);
    if (text.find("://") == std::string::npos) text = "http://" + text;
    py::object host;
    try {
        host = moduleAttr("urllib3").attr("util").attr("parse_url")(text).attr("host");
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return std::nullopt;
    }
    if (host.is_none()) return std::nullopt;
    return kx::hostKey(net::str(host));
}

// The pools that a discovery makes for the addresses it probes. The pool manager keeps a
// pool per address it was ever asked, with its kept-alive connection (in CLOSE-WAIT once
// the host closes its side); a scan probes up to 512 addresses per network. When the
// discovery ends, the pools it made are closed and dropped, but for the addresses that
// answered as masters and the masters the driver knows already (connected, registered or
// claimed by its family). Pools that were there before stay. A pool that a request uses
// then (a master contacted meanwhile, a probe that outlived its wait) is closed when the
// last request to its host ends (kx::dropIdlePools).
class ProbePools {
public:
    explicit ProbePools(py::object self) : self_(std::move(self)) {
        manager_ = py::getattr(self_, "_http", py::none());
        py::object pools = manager_.is_none() ? py::object(py::none()) : py::getattr(manager_, "pools", py::none());
        if (!pools.is_none()) before_ = py::set(pools.attr("keys")());
        else manager_ = py::none();
    }

    void answered(py::handle address) { keep(address); }

    // Closes the pools that no master uses.
    void forget() {
        if (manager_.is_none()) return;
        for (py::handle address : kx::listCopy(py::getattr(self_, "_connected", py::list()))) keep(address);
        py::object registry = moduleAttr("IoddBaseDriver").attr("commonDrivers");
        for (py::handle address : kx::listCopy(registry.attr("getDriverAddresses")(py::type::of(self_)))) keep(address);
        py::object claimed = moduleAttr("IoddBaseDriver").attr("_masterIps").attr("get")(self_.attr("driverName")());
        if (!claimed.is_none())
            for (py::handle address : kx::listCopy(claimed)) keep(address);
        kx::dropIdlePools(self_, manager_, [this](py::handle key) {
            if (before_.contains(key)) return false;
            py::object host = py::getattr(key, "key_host", py::none());
            return host.is_none() || !kept_.count(kx::hostKey(net::str(host)));
        });
    }

    // On the way out of a failed discovery: the discovery's own error goes on (a request
    // to stop made meanwhile goes on instead).
    void forgetQuietly() {
        try {
            forget();
        } catch (abi::__forced_unwind &) {
            throw;
        } catch (...) {
            std::optional<py::error_already_set> e = kx::caughtFailure();
            if (!e) throw;
            e->discard_as_unraisable("closing the pools of a discovery's probes");
        }
    }

private:
    void keep(py::handle address) {
        if (std::optional<std::string> host = addressHost(address)) kept_.insert(*host);
    }

    py::object self_;
    py::object manager_;
    py::set before_;
    std::set<std::string> kept_;
};

void addStat(py::object self, py::object addr, bool direct, double t0, int attempt) {
    py::object stat = self.attr("_getStat")(addr);
    double dt = net::now() - t0;
    stat.attr(direct ? "discoveryAddrDuration" : "discoveryAllDuration").attr("add")(dt);
    stat.attr(direct ? "discoveryAddrRepeats" : "discoveryAllRepeats").attr("add")(attempt);
}

}  // namespace

py::dict checkPing(py::object self, py::object ipaddrs, py::object blacklist, py::object maxNumParallel) {
    py::dict infos;  // written by the probes; the caller gets a copy made after the joins
    py::object sema = moduleAttr("threading").attr("BoundedSemaphore")(maxNumParallel);
    py::object body = self.attr("_pingThreadId");
    py::list threads;
    for (py::handle a : ipaddrs) {
        py::str text(a);
        if (listed(blacklist, text)) continue;
        if (net::truthy(self.attr("_firstPing"))) {
            body(text, infos, blacklist, sema);
            self.attr("_firstPing") = false;
            continue;
        }
        threads.append(net::startThread(body, py::make_tuple(text, infos, blacklist, sema), net::ThreadLife::Joined));
    }
    joinAll(threads);
    return py::dict(infos.attr("copy")());
}

void pingThreadId(py::object self, py::object addr, py::object infos, py::object blacklist, py::object sema) {
    net::HeldLock permit(sema);
    bool alive;
    try {
        alive = pingAlive(addr);
    } catch (py::error_already_set &e) {
        if (e.matches(moduleAttr("icmplib").attr("SocketPermissionError"))) net::driverError(kNoPingPermission);
        throw;
    }
    if (!alive) return;
    py::object info = askMaster(self, addr, blacklist);
    if (!info.is_none()) infos[addr] = info;
}

py::dict checkMacs(py::object ipaddr, py::object rng, py::object blacklist, py::object maxNumParallel) {
    py::dict macs;  // as in checkPing: late probes write into the call's own mapping
    py::object base = moduleAttr("ipaddress").attr("IPv4Address")(py::str(ipaddr));
    py::object sema = moduleAttr("threading").attr("BoundedSemaphore")(maxNumParallel);
    py::object body = moduleAttr("HttpBaseDriver").attr("_macThreadId");
    py::list threads;
    for (py::handle offset : rng) {
        py::str text(base.attr("__add__")(offset));
        if (listed(blacklist, text)) continue;
        threads.append(net::startThread(body, py::make_tuple(text, macs, sema), net::ThreadLife::Joined));
    }
    joinAll(threads);
    return py::dict(macs.attr("copy")());
}

void macThreadId(py::object addr, py::object macs, py::object sema) {
    net::HeldLock permit(sema);
    if (!pingAlive(addr)) return;
    py::object mac = moduleAttr("HttpBaseDriver").attr("_getMac")(addr);
    if (!mac.is_none()) macs[addr] = mac;
}

py::object getMac(py::object addr) {
    py::object mac = moduleAttr("getmac").attr("get_mac_address")("ip"_a = addr);
    if (!net::truthy(mac) || net::str(mac) == "00:00:00:00:00:00") return py::none();
    return mac;
}

namespace {

// The attempts of each entry: a direct address or a network to scan; the records of the
// masters found.
py::list scan(py::object self, py::list entries, py::object options, py::object macStart, ProbePools &probes) {
    py::str drvName(net::driverName(self));
    py::list result;
    py::list blacklist;
    bool addrCheck = !(net::truthy(options) && options.contains("addrCheck") && !net::truthy(options["addrCheck"]));
    bool macScan = net::truthy(macStart);
    std::string prefix = macScan ? net::str(macStart) : std::string();
    py::object baseClass = moduleAttr("IoddBaseDriver");

    double t0 = net::now();
    int retries = kx::toInt<int>(self.attr("_discoverRetries"));
    int parallel = kx::toInt<int>(self.attr("_maxNumParallelDiscoveries"));
    for (py::handle entry : entries) {
        bool direct = py::isinstance<py::str>(entry);
        py::list newMasters;
        py::dict answers;
        for (int attempt = 0; attempt < retries; ++attempt) {
            if (direct) {
                if (addrCheck && !net::truthy(self.attr("isIpAddress")(entry))) break;
                py::object info = askMaster(self, py::reinterpret_borrow<py::object>(entry), py::none());
                if (info.is_none()) break;
                answers[entry] = info;
            } else {
                py::object net_ = net::ipv4Network(entry["addr"], entry["netmask"]);
                py::str bcast(net_.attr("broadcast_address"));
                long long count = kx::toInt<long long>(net_.attr("num_addresses"));  // 2**32 for a /0
                if (count > kMaxScanAddresses) {
                    net::log("debug", "%s %s: discard scanning (too much addresses: %s)", drvName, bcast, count);
                    break;
                }
                net::log("debug", "%s %s: scanning %s IPs", drvName, bcast, count);
                if (macScan) {
                    py::object range = py::module_::import("builtins").attr("range")(1, count - 1);
                    py::dict macs(self.attr("_checkMacs")(net_.attr("network_address"), range, blacklist, parallel));
                    for (auto item : macs) {
                        py::object addr = py::reinterpret_borrow<py::object>(item.first);
                        if (net::str(item.second).rfind(prefix, 0) != 0) continue;
                        if (net::truthy(baseClass.attr("_hasMasterIp")(addr, drvName))) continue;
                        py::object info = askMaster(self, addr, blacklist);
                        if (!info.is_none()) answers[addr] = info;
                    }
                    if (macs.empty()) break;
                } else {
                    answers = py::dict(self.attr("_checkPing")(net_, blacklist, parallel));
                }
            }
            for (auto item : answers) {
                py::object addr = py::reinterpret_borrow<py::object>(item.first);
                py::object info = py::reinterpret_borrow<py::object>(item.second);
                probes.answered(addr);
                py::object vendor = info["Vendor Name"];
                py::object product = info["Product Name"];
                py::object fw = info["Firmware Version"];
                py::object serial = info["Serial Number"];
                py::object rec = self.attr("_genMasterBridge")(addr, py::none(), 310, 0, py::none(), vendor, product,
                                                               product, fw, serial);
                net::log("debug", "%s discover: %s, %s %s (%s), fw %s", drvName, addr, vendor, product, product, fw);
                newMasters.append(rec);
                addStat(self, addr, direct, t0, attempt);
            }
            if (!newMasters.empty()) break;
        }
        for (py::handle rec : newMasters) result.append(rec);
    }
    return result;
}

}  // namespace

py::object discover(py::object self, py::object address, py::object options, py::object /*match*/,
                    py::object macStart) {
    py::list entries;
    if (net::truthy(address)) {
        if (py::isinstance<py::str>(address))
            entries.append(address);
        else
            entries = kx::listCopy(address);
    } else {
        entries = kx::listCopy(self.attr("_addresses"));
    }
    net::HeldLock held(self.attr("_threadLock"));
    ProbePools probes(self);
    py::list result;
    try {
        result = scan(self, entries, options, macStart, probes);
    } catch (abi::__forced_unwind &) {
        throw;
    } catch (...) {
        probes.forgetQuietly();
        throw;
    }
    probes.forget();
    if (entries.size() == 1 && py::isinstance<py::str>(entries[0]) && result.size() == 1) return result[0];
    return std::move(result);
}

}  // namespace corvanebase::http
