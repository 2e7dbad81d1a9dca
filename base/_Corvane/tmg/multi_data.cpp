// TMG multi data: items collected over all ports and exchanged in one PD read or one
// PD write of all channels.
#include "_Corvane/tmg/tmg.hpp"
#include "common/number.hpp"

namespace corvane::tmg {
using namespace pybind11::literals;

namespace {
// Combines process data and digital I/O of many ports into a single read or a single write.
// prepareMultiData runs per item and gathers the ports in globalColl, a triple of sets with
// process data ports in slot 0 and digital ports in slot 2. readMultiData or writeMultiData then
// takes that triple together with the item list, whose entries carry the function flags at index 0
// and the device or port selection at index 2. Results are grouped by kind of data, in item order.
long long flag(const char *name) { return kx::toInt<long long>(py::int_(moduleAttr("MultiDataFunc").attr(name))); }

py::object devicePort(py::handle device) { return device.attr("port")[py::int_(1)]; }

// Lists holding one element stand for that element.
void collapseSingles(py::dict &result) {
    // Walks a list copy of the items, since values are replaced on the way. Only one level goes:
    // [[5]] becomes [5], and [True, False] stays as it is.
    for (auto item : py::list(result.attr("items")())) {
        py::object value = item[py::int_(1)];
        if (py::len(value) == 1) result[item[py::int_(0)]] = value[py::int_(0)];
    }
}

void appendTo(py::dict &result, const char *key, py::object element) {
    if (!result.contains(key)) result[key] = py::list();
    result[key].attr("append")(element);
}

[[noreturn]] void notImplementedYet() { kx::raiseTarvosk("NotImplementedYet"); }
}  // namespace

py::tuple multiDataCapabilities() {
    py::object caps = moduleAttr("IoddMasterDriver").attr("MultiDataCapabilities");
    return py::make_tuple(caps.attr("READ_PROCESSDATA"), caps.attr("READ_DIGITAL_INPUT"),
                          caps.attr("WRITE_PROCESSDATA"), caps.attr("WRITE_DIGITAL_OUTPUT"), caps.attr("MULTI_PORT"));
}

// The returned triple has to be passed to the next call, because the ports of all items accumulate
// in it; None starts a new one. The sets make a port requested twice count once.
py::tuple prepareMultiData(py::object self, py::object func, py::object globalColl, py::args args) {
    const long long f = kx::toInt<long long>(py::int_(kx::pyInt(func)));
    if ((f & (flag("PROCESS_DATA") | flag("DIGITAL_IO"))) == 0)
        driverError("Function not supported for multi data by this master");
    if (py::len(args) == 0) throw py::index_error("tuple index out of range");
    // With the DEVICE flag the argument is a device object and its own port is the selection;
    // otherwise it is a port selection for `_parsePorts`.
    py::object selection = (f & flag("DEVICE")) ? py::object(py::make_tuple(devicePort(args[0]))) : py::object(args[0]);
    if (f & flag("DEVICE")) selection = py::list(selection);
    py::list ports = self.attr("_parsePorts")(selection);
    if (globalColl.is_none()) globalColl = py::make_tuple(py::set(), py::set(), py::set());
    py::object target = globalColl[py::int_((f & flag("PROCESS_DATA")) ? 0 : 2)];
    target.attr("update")(ports);
    return py::make_tuple(py::list(), globalColl);
}

py::list readAllPDin(py::object self, py::object stat, py::object pdPorts) {
    py::object clock = moduleAttr("time").attr("time");
    py::object start = clock();
    // The only exchange of the whole read; everything after it just picks entries out of this
    // answer.
    py::object retPD = self.attr("_readProcessData")(py::none(), stat, "0A", "pdSel"_a = 0);
    if (!stat.is_none()) stat.attr("sendReceiveDuration").attr("add")(clock() - start);
    const long long n = kx::toInt<long long>(py::int_(self.attr("numPorts")));
    py::list out;
    for (int i = 0; i < 3; ++i) {
        py::list values;
        // Each of the three lists has one place per port and is indexed by port number. Ports
        // nobody asked for stay None.
        for (long long p = 0; p < n; ++p) values.append(py::none());
        for (py::handle port : pdPorts[py::int_(i)]) {
            // Slot 2 holds port numbers, but its entries lie behind the process data: with 8
            // ports, port 2 is read from entry 10.
            py::object channel = i == 2 ? self.attr("_getDioPort")(port) : py::reinterpret_borrow<py::object>(port);
            py::object entry = retPD[channel];
            if (i == 0) {
                values[port] = entry;
            } else {
                Bytes data = bytesOf(entry);
                // The first byte decides: non-zero is True, while zero or an empty entry is False.
                values[port] = py::bool_(!data.empty() && data[0] != 0);
            }
        }
        out.append(values);
    }
    return out;
}

py::dict readMultiData(py::object self, py::object coll, py::object globalColl) {
    py::object stat = self.attr("_getStat")(-1);
    py::list lists = self.attr("readAllPDin")(stat, globalColl);
    py::object pd = lists[0], dio = lists[2];
    const long long rwMask = flag("RW_MASK"), device = flag("DEVICE"), raw = flag("RAW");
    const long long readPd = flag("READ_PROCESS_DATA"), readDi = flag("READ_DIGITAL_INPUT");
    py::dict result;
    for (py::handle item : coll) {
        const long long f = kx::toInt<long long>(py::int_(kx::pyInt(item[py::int_(0)])));
        // The mask leaves just the kind of access, so that DEVICE and RAW do not disturb the
        // comparisons below.
        const long long r = f & rwMask;
        py::object first = item[py::int_(2)];
        py::list ports = (f & device) ? py::list(py::make_tuple(devicePort(first)))
                                      : py::list(self.attr("_parsePorts")(first));
        py::list element;
        const char *key;
        if (r == readPd) {
            key = "processData";
            for (py::handle p : ports) element.append(pd[p]);
        } else if (r == readDi) {
            key = "digitalInput";
            for (py::handle p : ports) element.append(dio[p]);
        } else {
            notImplementedYet();
        }
        py::object value = element;
        // A device item without RAW has the device convert the bytes. Passing them as `data` hands
        // over what was already read.
        if ((f & device) && !(f & raw) && r == readPd) value = first.attr("_readProcessData")("data"_a = element);
        appendTo(result, key, value);
    }
    collapseSingles(result);
    return result;
}

py::dict writeMultiData(py::object self, py::object coll, py::object globalColl, py::object values, py::object) {
    py::object stat = self.attr("_getStat")(-1);
    py::object sorted = py::module_::import("builtins").attr("sorted");
    py::object pdPorts = sorted(globalColl[py::int_(0)]);
    py::object dioPorts = sorted(globalColl[py::int_(2)]);
    py::object pdList = values.attr("get")("processData");
    // A single value is wrapped in a list, so that the counter below can index it like the values
    // of several items.
    if (kx::truthy(pdList)) {
        // A copy: the device encodings below replace entries, the caller's list stays as given.
        pdList = kx::truthy(kx::tarvosk().attr("is_list")(pdList)) ? py::object(kx::listCopy(pdList))
                                                                    : py::object(py::list(py::make_tuple(pdList)));
    }
    py::object dOut = values.attr("get")("digitalOutput");
    const long long rwMask = flag("RW_MASK"), device = flag("DEVICE"), raw = flag("RAW");
    const long long writePd = flag("WRITE_PROCESS_DATA"), writeDo = flag("WRITE_DIGITAL_OUTPUT");
    py::dict result;
    // Position in pdList of the next item's first value. A device item uses one value, a port
    // selection one per port: after a selection of two ports, a following device finds its value
    // at index 2.
    std::size_t counter = 0;
    for (py::handle item : coll) {
        const long long f = kx::toInt<long long>(py::int_(kx::pyInt(item[py::int_(0)])));
        const long long r = f & rwMask;
        const char *key;
        if (r == writePd) {
            key = "processData";
            py::object first = item[py::int_(2)];
            std::size_t count;
            if (f & device) {
                if (!(f & raw)) {
                    // The device needs a process data selection before it can encode; one that is
                    // already chosen is kept.
                    if (!kx::truthy(first.attr("getProcessDataSelection")())) first.attr("selectProcessData")();
                    pdList[py::int_(counter)] = first.attr("_parseProcessDataOut")(pdList[py::int_(counter)]);
                }
                count = 1;
            } else {
                count = py::len(self.attr("_parsePorts")(first));
            }
            counter += count;
        } else if (r == writeDo) {
            key = "digitalOutput";
        } else {
            // Any other access ends the call here, before anything has been written.
            notImplementedYet();
        }
        // Noted as 0 before the write takes place. That holds because a failing write throws and
        // the dict is then never returned.
        appendTo(result, key, py::int_(0));
    }
    // One call carries all the outputs, process data and digital together.
    self.attr("_writeProcessDataAll")(pdPorts, pdList, dioPorts, dOut, stat);
    collapseSingles(result);
    return result;
}

}  // namespace corvane::tmg
