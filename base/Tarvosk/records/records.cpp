// Device and event records handed to the outside API, the masters' command-set
// base and the process-data stream table.
#include "Tarvosk/module_parts.hpp"
#include "common/number.hpp"

#include "common/class_builder.hpp"
#include "common/interop.hpp"

namespace tarvosk {
using kx::ClassStatement;
using namespace pybind11::literals;

namespace {

// ---- MasterCommands ---------------------------------------------------------

void commandsInit(py::object self, py::object master) {
    self.attr("_master") = master;
    py::list names;
    // dir() also lists what a subclass adds, so a public method of a subclass becomes a command
    // without being registered. It runs once, here: public attributes set on the object later are
    // not commands.
    for (auto n : py::module_::import("builtins").attr("dir")(self)) {
        std::string s = py::str(n);
        // Drops private names, _master among them, and the two public methods of this class
        // itself. There is no test for callability, so a public data attribute counts as a command
        // too.
        if (s.empty() || s[0] == '_' || s == "has" || s == "getNames") continue;
        names.append(n);
    }
    names.attr("sort")();
    // A tuple, because getNames hands out this very object and a caller must not be able to change
    // the set.
    self.attr("_commands") = py::tuple(names);
}

// The comparison is exact, including case; a cmd that is not a text simply gives false.
bool commandsHas(py::object self, py::object cmd) { return self.attr("_commands").attr("__contains__")(cmd).cast<bool>(); }

py::object commandsGetNames(py::object self) { return self.attr("_commands"); }

std::string commandsRepr(py::object self) {
    // The default keeps repr working on an object whose __init__ has not run or failed early.
    // Without a master the text is "<master commands>".
    py::object master = py::getattr(self, "_master", py::none());
    std::string who = master.is_none() ? std::string() : kx::toStr(master.attr("driverName")()) + " ";
    return "<" + who + "master commands>";
}

// ---- DeviceStatus -----------------------------------------------------------
// The outside device object names its API master object as `master` and its
// device driver as `drv`.

void statusInit(py::object self, py::object iodd) { self.attr("iodd") = iodd; }

// Nothing is cached: each read asks the master again, so the answer follows the present state of
// the port.
py::object statusWrongDevice(py::object self) {
    py::object iodd = self.attr("iodd");
    return iodd.attr("master").attr("isWrongDevice")(iodd);
}

py::object statusPdValid(py::object self) {
    py::object invalid = self.attr("iodd").attr("drv").attr("getStatusPdInvalid")();
    // The driver reports invalidity, so the answer is turned round. It is judged by truth value: 0
    // or None from the driver means valid data.
    return py::bool_(!py::bool_(invalid));
}

// ---- IoddDev ----------------------------------------------------------------

void devInit(py::object self, py::object master, py::object address, py::object port, py::object masterName,
             py::object masterProdCode, py::object devIdent, py::object page1, py::object recordFieldNaming) {
    self.attr("master") = master;
    self.attr("address") = address;
    self.attr("port") = port;
    self.attr("masterName") = masterName;
    self.attr("masterProdCode") = masterProdCode;
    self.attr("devIdent") = devIdent;
    self.attr("page1") = page1;
    self.attr("recordFieldNaming") = recordFieldNaming;
}

// The port number as the master counts it. Where the base driver's portNumbering is true, port 0
// is shown as 1; without a master, base driver or such a setting, port is returned unchanged. The
// port attribute itself keeps the raw number.
py::object devPortId(py::object self) {
    py::object port = self.attr("port");
    py::object master = self.attr("master");
    if (master.is_none() || port.is_none()) return port;
    py::object base = py::getattr(master, "baseDrv", py::none());
    if (!base.is_none() && py::bool_(py::getattr(base, "portNumbering", py::int_(0)))) return port + py::int_(1);
    return port;
}

py::str devRepr(py::object self) {
    py::dict d;
    for (const char *k : {"address", "masterName", "masterProdCode", "devIdent", "page1"}) d[k] = self.attr(k);
    // The text shows the master's own count from devPortId, so "port" here can be one higher than
    // the port attribute.
    d["port"] = devPortId(self);
    // The str default covers values that JSON cannot encode, such as bytes, which would otherwise
    // make repr raise TypeError.
    return py::module_::import("json").attr("dumps")(d, "indent"_a = 4, "default"_a = py::module_::import("builtins").attr("str"));
}

// ---- IoddEvent --------------------------------------------------------------
// `event` is the parsed event: name, code, type, mode, source, counter, time.


void eventInit(py::object self, py::object address, py::object port, py::object event, py::object description) {
    self.attr("address") = address;
    self.attr("port") = port;
    self.attr("event") = event;
    self.attr("description") = description;
}

// Reads by position, so a plain tuple serves as well as a named one. An event of None gives None
// for all seven properties, while a sequence that is too short raises IndexError.
py::object eventItem(py::object self, int i) {
    py::object event = self.attr("event");
    if (event.is_none()) return py::none();
    return event[py::int_(i)];
}

// These positions are those of the parsed event and differ from the positions of the record
// itself: item 4 of the parsed event is the source, but item 4 of an IoddEvent is the code.
py::object eventName(py::object self) { return eventItem(self, 0); }
py::object eventCode(py::object self) { return eventItem(self, 1); }
py::object eventType(py::object self) { return eventItem(self, 2); }
py::object eventMode(py::object self) { return eventItem(self, 3); }
py::object eventSource(py::object self) { return eventItem(self, 4); }
py::object eventCounter(py::object self) { return eventItem(self, 5); }
py::object eventTime(py::object self) { return eventItem(self, 6); }

// Items in the order address, port, name, description, code, time, type, mode, source, counter.
py::tuple eventTuple(py::object self) {
    // The one place that sets the item order; indexing, iteration and repr all go through it. A
    // new item here also needs a new count in eventLen.
    return py::make_tuple(self.attr("address"), self.attr("port"), eventName(self), self.attr("description"),
                          eventCode(self), eventTime(self), eventType(self), eventMode(self), eventSource(self),
                          eventCounter(self));
}

// The key goes straight to the tuple, so negative numbers and slices work: -1 is the counter, and
// 1:3 gives port and name.
py::object eventGetItem(py::object self, py::object key) { return eventTuple(self)[key]; }
// The iterator runs over a tuple built at this moment, so later changes to the attributes do not
// reach a running loop.
py::object eventIter(py::object self) { return eventTuple(self).attr("__iter__")(); }
// Must equal the number of items in eventTuple. It stays 10 even when the event is None, so a
// record is true in a truth test.
Py_ssize_t eventLen(py::object) { return 10; }

std::string eventRepr(py::object self) {
    return "IoddEvent" + kx::toStr(py::repr(eventTuple(self)));
}

// ---- AccessLocks ------------------------------------------------------------
// The IO-Link access-locks parameter (index 12): bit 0 parameter write access,
// bit 1 data storage, bit 2 local parameterisation, bit 3 local user interface.

void locksInit(py::object self, int value) { self.attr("value") = value; }

// Shifts the wanted bit down to position 0 and masks off the rest. Value 5 is binary 0101, so
// parameterAccess and localParameterization are true and the other two false. The value is read
// each time, so assigning a new one takes effect at once; bits above 3 are ignored.
bool lockBit(py::object self, int bit) { return (kx::toInt<int>(self.attr("value")) >> bit) & 1; }
bool locksParam(py::object self) { return lockBit(self, 0); }
bool locksDs(py::object self) { return lockBit(self, 1); }
bool locksLocalParam(py::object self) { return lockBit(self, 2); }
bool locksLocalUi(py::object self) { return lockBit(self, 3); }

std::string locksRepr(py::object self) {
    auto yn = [](bool b) { return b ? std::string("True") : std::string("False"); };
    return "AccessLocks(parameterAccess=" + yn(locksParam(self)) + ", dataStorage=" + yn(locksDs(self)) +
           ", localParameterization=" + yn(locksLocalParam(self)) + ", localUserInterface=" + yn(locksLocalUi(self)) +
           ")";
}

// ---- ProcessDataStreamTable --------------------------------------------------

void tableInit(py::object self, py::object fieldNames) {
    py::module_ pt = py::module_::import("prettytable");
    py::object base = pt.attr("PrettyTable");
    // Made a list first because the names are used twice, by the base class and by the loop below;
    // an iterator would be used up after the first.
    py::list fields(fieldNames);
    base.attr("__init__")(self, "field_names"_a = fields);
    py::object re = py::module_::import("re");
    py::list names, types;
    // Starts at 1: the first column is left out of names and types, so entry i of both belongs to
    // column i + 1.
    for (Py_ssize_t i = 1; i < static_cast<Py_ssize_t>(py::len(fields)); ++i) {
        py::object col = py::str(fields[i]);
        // "Speed (Int)" gives name "Speed" and type "Int". Both patterns are greedy and split at
        // the last bracket, so "A (b) (c)" gives "A (b)" and "c". This one also needs a space
        // before the bracket: "Speed(Int)" keeps its full text as name but still gets the type
        // "Int".
        py::object mn = re.attr("match")("(.*) \\(.*\\)", col);
        py::object mt = re.attr("match")(".*\\((.*)\\)", col);
        names.append(mn.is_none() ? col : mn.attr("group")(1));
        types.append(mt.is_none() ? py::none() : mt.attr("group")(1));
    }
    self.attr("names") = names;
    self.attr("types") = types;
    // True from two value columns on: with the first column left out, that takes three field
    // names.
    self.attr("isDict") = py::bool_(py::len(names) > 1);
}

// Counted in place: `rows` would copy every row.
Py_ssize_t tableLen(py::object self) { return kx::toInt<Py_ssize_t>(self.attr("rowcount")); }

}  // namespace

void defineRecords(py::module_ &m) {
    {
        ClassStatement c(m, "MasterCommands", py::tuple(), "Command set of a master driver.");
        c.init(&commandsInit, "master"_a = py::none());
        c.method("has", &commandsHas, "cmd"_a);
        c.method("getNames", &commandsGetNames);
        c.method("__repr__", &commandsRepr);
        c.create();
    }
    {
        ClassStatement c(m, "DeviceStatus", py::tuple(), "Connection status of a device.");
        c.init(&statusInit, "iodd"_a);
        c.property("wrongDevice", &statusWrongDevice);
        c.property("pdValid", &statusPdValid);
        c.create();
    }
    {
        ClassStatement c(m, "IoddDev", py::tuple(), "A device found on a master port.");
        c.init(&devInit, "master"_a, "address"_a, "port"_a, "masterName"_a, "masterProdCode"_a, "devIdent"_a,
               "page1"_a, "recordFieldNaming"_a = false);
        c.property("portId", &devPortId);
        c.method("__repr__", &devRepr);
        c.create();
    }
    {
        ClassStatement c(m, "IoddEvent", py::tuple(), "An event of a device or master.");
        c.init(&eventInit, "address"_a, "port"_a, "event"_a, "description"_a = py::none());
        c.property("name", &eventName);
        c.property("code", &eventCode);
        c.property("type", &eventType);
        c.property("mode", &eventMode);
        c.property("source", &eventSource);
        c.property("counter", &eventCounter);
        c.property("time", &eventTime);
        c.method("__getitem__", &eventGetItem, "key"_a);
        // Without its own __iter__, Python would iterate by calling __getitem__ with 0, 1, 2 and
        // so on, building a new tuple for each item.
        c.method("__iter__", &eventIter);
        c.method("__len__", &eventLen);
        c.method("__repr__", &eventRepr);
        c.create();
    }
    {
        ClassStatement c(m, "AccessLocks", py::tuple(), "The device's access locks.");
        // With the default of 0 all four bits are clear, so all four properties read false.
        c.init(&locksInit, "value"_a = 0);
        c.property("parameterAccess", &locksParam);
        c.property("dataStorage", &locksDs);
        c.property("localParameterization", &locksLocalParam);
        c.property("localUserInterface", &locksLocalUi);
        c.method("__repr__", &locksRepr);
        c.create();
    }
    {
        // The base class is needed to create the subclass, so prettytable is imported when this
        // module loads, and loading fails without it.
        py::object base = py::module_::import("prettytable").attr("PrettyTable");
        ClassStatement c(m, "ProcessDataStreamTable", py::make_tuple(base), "Table of a process-data stream.");
        c.init(&tableInit, "fieldNames"_a);
        // Python also uses the length for truth tests, so a table without rows is false.
        c.method("__len__", &tableLen);
        c.create();
    }
}

}  // namespace tarvosk
