// TmgIpMasterDriver.TmgIpMasterCommands: factory reset and the real-time clock.
#include "_Corvane/tmg/ip.hpp"
#include "common/number.hpp"
#include "_Corvane/tmg/ip_codec.hh"

#include <cctype>
#include <stdexcept>

using namespace pybind11::literals;

namespace corvane::tmgip {
namespace {

// The master's MAC address: from its information, else from a discovery of its address.
std::string masterMac(Obj master) {
    // The stored information may be empty or lack the address entry; both cases lead to the
    // discovery below.
    Obj info = master.attr("_masterInfo");
    Obj mac = kx::truthy(info) ? info.attr("get")("MAC Address") : Obj(py::none());
    if (mac.is_none()) {
        Obj found = master.attr("baseDrv").attr("discover")(master.attr("address"));
        // Discovery may return a sequence or a single object. The first entry of a sequence is
        // used, and an empty one counts as not found.
        if (py::isinstance<py::list>(found) || py::isinstance<py::tuple>(found)) {
            found = py::len(found) ? Obj(found[py::int_(0)]) : Obj(py::none());
        }
        if (!found.is_none()) mac = found.attr("mac");
    }
    if (mac.is_none())
        driverError("Factory reset: MAC address of " + kx::toStr(master.attr("address")) + " unknown");
    std::string text;
    for (char c : kx::toStr(mac))
        if (c != ':') text += c;
    // The digits are pasted into a hex telegram, so exactly six bytes are required:
    // "00:19:31:0A:B2:FF" becomes "0019310AB2FF".
    bool hex = text.size() == 12;
    for (char c : text) hex = hex && std::isxdigit(static_cast<unsigned char>(c));
    if (!hex) driverError("Factory reset: invalid MAC address " + kx::toStr(mac));
    return text;
}

}  // namespace

void commandsInit(Obj self, Obj master) {
    moduleAttr("IoddMasterDriver").attr("IpMasterCommands").attr("__init__")(self, master);
    self.attr("_stat") = self.attr("_master").attr("_getStat")(-1);
}

void factoryReset(Obj self, Obj password) {
    Obj master = self.attr("_master");
    Obj expected = master.attr("baseDrv").attr("_factoryResetPassword");
    if (!py::isinstance<py::str>(password) || !password.equal(expected))
        driverError("Invalid factory reset password");
    // The head has 43 bytes; with six for the MAC and the closing 00 that makes 50, the 0x32
    // declared in its first byte.
    std::string text = std::string(tmgudp::kFactoryResetHead) + masterMac(master) + "00";
    master.attr("baseDrv").attr("_sendTMG")(master.attr("address"), py::str(text), self.attr("_stat"));
}

void setRTC(Obj self) {
    Obj master = self.attr("_master");
    Obj dt = moduleAttr("datetime").attr("datetime");
    // Both values are without a time zone, so the difference counts local wall-clock time, not
    // UTC.
    Obj delta = dt.attr("now")() - dt(1970, 1, 1);
    // A timedelta keeps its seconds positive and puts the sign in the days. Half a second before
    // 1970 is day -1 with 86399 seconds, which sums to -1 and is corrected below.
    long long secs = kx::toInt<long long>(delta.attr("days")) * 86400 + kx::toInt<long long>(delta.attr("seconds"));
    // Whole seconds, the fraction dropped toward zero: half a second before 1970 counts 0.
    if (secs < 0 && kx::toInt<long long>(delta.attr("microseconds")) != 0) ++secs;
    bool reversed = kx::toFloat(master.attr("webVersion")) < 2.0;
    std::string text;
    try {
        // The leading 09 declares nine bytes: these five and the four that clockText yields for
        // 16777216 to 4294967295 seconds.
        text = "090002B500" + tmgudp::clockText(secs, reversed);
    } catch (const std::out_of_range &e) {
        // pybind11 would turn out_of_range into IndexError; overflow_error reaches Python as
        // OverflowError.
        throw std::overflow_error(e.what());
    }
    master.attr("baseDrv").attr("_processTMG")(master.attr("address"), py::str(text), self.attr("_stat"),
                                               "raiseErr"_a = false);
}

}  // namespace corvane::tmgip
