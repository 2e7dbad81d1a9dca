// SimCore: process data in and out, the digital input of pin 2 and the SIO input of
// pin 4, the two status bits; SimCommon.convertPdInRaw.
#include <string>
#include "common/foreign_call.hpp"
#include "common/number.hpp"

#include "_Quellin/device/sim_device.hpp"

namespace quellin::device {

namespace {

bool isList(py::handle value) { return truthy(modAttr("Tarvosk").attr("is_list")(value)); }
bool isOctets(py::handle value) { return PyBytes_Check(value.ptr()) || PyByteArray_Check(value.ptr()); }
bool isCallable(py::handle value) { return PyCallable_Check(value.ptr()) != 0; }
bool isSequence(py::handle value) { return PyList_Check(value.ptr()) || PyTuple_Check(value.ptr()); }

// A byte length of zero means that the device has no process data in this direction. The length
// comes from _setPdLen.
void requirePdIn(py::handle self) {
    if (kx::toInt<long long>(self.attr("pdInByteLength")) <= 0) fail("DriverException", "Process data in is not available");
}

void requirePdOut(py::handle self) {
    if (kx::toInt<long long>(self.attr("pdOutByteLength")) <= 0) {
        fail("DriverException", "Process data out is not available");
    }
}

[[noreturn]] void noPdIn() { fail("DriverException", "Process data in is not available"); }

}  // namespace

// Brings the input into the form the read position can walk: a list of samples, each one octets.
// Octets or a list of numbers count as one sample, so [1, 2] is first wrapped to [[1, 2]] and ends
// as one sample of the two octets 01 02. A list that already holds samples is changed in place and
// returned.
py::object convertPdInRaw(py::object pdIn) {
    bool samples = isList(pdIn) && (isOctets(pdIn[py::int_(0)]) || isList(pdIn[py::int_(0)]));
    if (!samples) {
        py::list one;
        one.append(pdIn);
        pdIn = one;
    }
    py::object builtinBytes = py::module_::import("builtins").attr("bytes");
    py::object builtinInt = py::module_::import("builtins").attr("int");
    Py_ssize_t n = py::len(pdIn);
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::object entry = pdIn[py::int_(i)];
        if (PyBytes_Check(entry.ptr())) {
            pdIn[py::int_(i)] = byteArray(entry);
        } else if (isList(entry)) {
            py::list values;
            for (auto v : entry) values.append(builtinInt(v));
            // The bytes constructor raises ValueError for a number outside 0 to 255, so a bad
            // sample is refused here and not at a later read.
            pdIn[py::int_(i)] = builtinBytes(values);
        } else if (!PyByteArray_Check(entry.ptr())) {
            throw py::value_error("Invalid raw data type: " + text(py::type::of(entry)));
        }
    }
    return pdIn;
}

// Sets the source that coreReadProcessData draws from. A callable is stored untouched together
// with the flag, because each read asks it anew and replaces the flag. None is stored as it is and
// makes later reads fail as not available.
void coreSetReadProcessData(py::object self, py::object pdIn, py::object invalid) {
    self.attr("checkValid")();
    requirePdIn(self);
    if (!isCallable(pdIn)) {
        if (!pdIn.is_none()) {
            // The conversion assigns to the entries, which a tuple does not allow.
            if (PyTuple_Check(pdIn.ptr())) pdIn = py::list(pdIn);
            pdIn = self.attr("convertPdInRaw")(pdIn);
        }
        // A single flag becomes a list of one, which coreGetStatusPdInvalid then applies to each
        // sample.
        if (!isList(invalid)) {
            py::list one;
            one.append(invalid);
            invalid = one;
        }
    }
    self.attr("pdIn") = pdIn;
    self.attr("pdInInvalid") = invalid;
    // The position names the sample read last; -1 means none yet, so the next read takes sample 0.
    self.attr("pdIndex") = -1;
}

// Moves one sample on and returns it. The position is stored only near the end, so a source that
// raises is asked for the same position again at the next read.
py::object coreReadProcessData(py::object self) {
    self.attr("checkValid")();
    requirePdIn(self);
    long long i = kx::toInt<long long>(self.attr("pdIndex"));
    py::object source = self.attr("pdIn");
    py::object sample;
    if (isCallable(source)) {
        ++i;
        // The callable gets the position, 0 at the first call, and answers a pair of sample and
        // invalid flag.
        py::tuple answer = unpack(kx::callForeignWith(source, i), 2);  // the script's own code
        sample = answer[0];
        self.attr("pdInInvalid") = answer[1];
    } else if (isSequence(source)) {
        long long count = static_cast<long long>(py::len(source));
        if (count == 0) noPdIn();
        // The position stops at the last sample: with three samples, successive reads give 0, 1,
        // 2, 2, 2.
        if (i < count - 1) ++i;
        sample = source[py::int_(i)];
    } else if (source.is_none()) {
        noPdIn();
    } else {
        sample = source;  // a single SIO value: a constant sample
    }
    self.attr("pdIndex") = i;
    return byteArray(sample);
}

// Accepts only data of the exact octet length; nothing is padded or cut here.
int coreWriteProcessData(py::object self, py::object pdOut) {
    self.attr("checkValid")();
    requirePdOut(self);
    if (PyByteArray_Check(pdOut.ptr()) || PyMemoryView_Check(pdOut.ptr())) pdOut = toBytes(pdOut);
    if (!PyBytes_Check(pdOut.ptr())) fail("DriverException", "Process data out requires bytes data");
    long long n = static_cast<long long>(py::len(pdOut));
    long long expected = kx::toInt<long long>(self.attr("pdOutByteLength"));
    if (n != expected) {
        // Both lengths are reported in bits: 3 octets for a 2-octet output read as "expects 16
        // bit, data is 24 bit".
        fail("DriverException", "Process data out expects " + std::to_string(expected * 8) + " bit, data is " +
                                    std::to_string(n * 8) + " bit");
    }
    self.attr("master").attr("core").attr("pdOut")[self.attr("port")] = pdOut;
    return 0;
}

py::object coreTransferProcessData(py::object self, py::object pdOut) {
    self.attr("checkValid")();
    // The write comes first, so rejected output data leaves the read position unmoved.
    self.attr("writeProcessData")(pdOut);
    return self.attr("readProcessData")();
}

py::object coreGetWriteProcessData(py::object self) {
    requirePdOut(self);
    return self.attr("master").attr("getWriteProcessData")(self.attr("port"), self.attr("stat"));
}

int coreSetWriteProcessDataValid(py::object self, py::object pdValid) {
    self.attr("checkValid")();
    // Only element 1 of the port's entry is replaced; element 0 keeps its value.
    self.attr("master").attr("core").attr("evPdOutStatus")[self.attr("port")][py::int_(1)] = pdValid;
    return 0;
}

py::object coreGetStatusEventAvailable(py::object self) {
    return self.attr("master").attr("getStatusEventAvailable")(self.attr("port"));
}

// The invalid flag of the current sample; the read position stays where it is.
py::object coreGetStatusPdInvalid(py::object self) {
    long long i = kx::toInt<long long>(self.attr("pdIndex"));
    // Before the first read there is no current sample, so the input counts as invalid.
    if (i < 0) return py::bool_(true);
    py::object flags = self.attr("pdInInvalid");
    if (!isList(flags)) return flags;  // a callable source answered a single flag
    long long count = static_cast<long long>(py::len(flags));
    if (count == 0) return py::none();
    // A list shorter than the samples repeats its last flag: with one flag and position 4, flag 0
    // answers.
    return flags[py::int_(i >= count ? count - 1 : i)];
}

// Returns the converted source and the start position instead of storing them, so that the digital
// and the SIO setter can share it and put the pair into their own attributes. A callable stays
// unconverted, since its values are known only at the read.
py::tuple coreSetReadInput(py::object self, py::object value, py::object conv) {
    self.attr("checkValid")();
    if (isCallable(value)) return py::make_tuple(value, -1);
    if (!isList(value)) return py::make_tuple(conv(value), -1);
    py::list converted;
    for (auto v : value) converted.append(conv(v));
    return py::make_tuple(py::tuple(converted), -1);
}

void coreSetReadDigitalInput(py::object self, py::object value) {
    py::tuple pair = self.attr("_setReadInput")(value, modAttr("SimMasterCore").attr("_intVal"));
    self.attr("_digitalInput") = pair[0];
    self.attr("diIndex") = pair[1];
}

void coreSetReadSioInput(py::object self, py::object value) {
    py::tuple pair = self.attr("_setReadInput")(value, modAttr("SimMasterCore").attr("_intBytesVal"));
    // The SIO input uses the same source and position as the process data, so setting one replaces
    // the other.
    self.attr("pdIn") = pair[0];
    self.attr("pdIndex") = pair[1];
}

// Serves both pins: the flag selects which source and position are used, and the position moves as
// in coreReadProcessData, up to the last entry and then staying there.
py::object coreReadDigitalInputEx(py::object self, py::object stat, py::object sio) {
    self.attr("checkValid")();
    bool isSio = truthy(sio);
    py::object source = self.attr(isSio ? "pdIn" : "_digitalInput");
    long long pos = kx::toInt<long long>(self.attr(isSio ? "pdIndex" : "diIndex"));
    py::object value;
    if (isCallable(source)) {
        ++pos;
        value = kx::callForeignWith(source, pos);  // the script's own code
    } else if (isSequence(source)) {
        long long count = static_cast<long long>(py::len(source));
        if (count == 0) {
            if (isSio) noPdIn();
            fail("DriverException", "Digital input is not available");
        }
        if (pos < count - 1) ++pos;
        value = source[py::int_(pos)];
    } else {
        value = source;  // a constant input
    }
    if (!isSio) {
        self.attr("diIndex") = pos;
        return value;
    }
    self.attr("pdIndex") = pos;
    // The SIO source may hold numbers or octets, since process data share it. Octets are read with
    // the highest first, so 01 00 gives 256.
    if (PyLong_Check(value.ptr())) return value;
    if (value.is_none()) noPdIn();
    return py::module_::import("builtins").attr("int").attr("from_bytes")(value, "big");
}

py::object coreReadDigitalInput(py::object self) { return self.attr("_readDigitalInput")(self.attr("stat")); }

py::object coreReadSioInput(py::object self) {
    return self.attr("_readDigitalInput")(self.attr("stat"), true);
}

}  // namespace quellin::device
