#include "common/exchange_mark.hpp"

#include "common/exit_stop.hpp"
#include "common/held_lock.hpp"
#include "common/interop.hpp"

#include <pthread.h>
#include <stdexcept>

namespace kx {
namespace {

// The thread key of the innermost mark, one per process, shared by the modules: an exchange
// of one module may be interrupted by a clean-up of another.
pthread_key_t markKey() {
    static pthread_key_t key = [] {
        const char *name = "kestrix.base.exchangemarks/1";
        auto *shared = static_cast<pthread_key_t *>(py::get_shared_data(name));
        if (!shared) {
            shared = new pthread_key_t();
            if (pthread_key_create(shared, nullptr) != 0) throw std::runtime_error("no thread key left");
            shared = static_cast<pthread_key_t *>(py::set_shared_data(name, shared));
        }
        return *shared;
    }();
    return key;
}

ExchangeMark *innermost() { return static_cast<ExchangeMark *>(pthread_getspecific(markKey())); }

bool matches(PyObject *obj, std::initializer_list<py::handle> owners) {
    if (obj == Py_None) return false;
    for (py::handle owner : owners)
        if (owner && !owner.is_none() && owner.ptr() == obj) return true;
    return false;
}

// Fails at once: the exchange would use a connection of the process this one was forked
// from.
[[noreturn]] void refuseInherited(py::handle master) {
    py::object address = py::getattr(master, "address", py::none());
    std::string who = address.is_none() ? std::string("The driver") : "Master " + toStr(address);
    raiseTarvosk("DriverException", who + " was connected in another process: " + connectedElsewhereText());
}

}  // namespace

bool inheritedConnection(py::handle connection) {
    if (!callGate().forked || !connection || connection.is_none()) return false;
    py::object reg = py::getattr(tarvosk(), "_kxAtExit", py::none());
    if (!PyDict_Check(reg.ptr())) return false;
    PyObject *inherited = PyDict_GetItemString(reg.ptr(), "inherited");  // borrowed
    if (inherited == nullptr || !PyList_Check(inherited)) return false;
    py::int_ key(reinterpret_cast<std::uintptr_t>(connection.ptr()));
    for (py::handle bucket : py::reinterpret_borrow<py::list>(inherited)) {
        PyObject *ref = PyDict_GetItemWithError(bucket.ptr(), key.ptr());  // borrowed
        if (ref == nullptr) {
            if (PyErr_Occurred()) throw py::error_already_set();
            continue;
        }
        if (py::reinterpret_borrow<py::object>(ref)().is(connection)) return true;
    }
    return false;
}

ExchangeMark::ExchangeMark(py::handle master, py::handle connection)
    : master_(master ? master.ptr() : Py_None), connection_(connection ? connection.ptr() : Py_None),
      outer_(innermost()) {
    if (inheritedConnection(connection)) refuseInherited(master);
    Py_INCREF(master_);
    Py_INCREF(connection_);
    pthread_setspecific(markKey(), this);
}

ExchangeMark::~ExchangeMark() {
    if (innermost() == this) pthread_setspecific(markKey(), outer_);
    // A thread ended by the host at interpreter exit unwinds without a thread state: the
    // references go with the interpreter then.
    if (!hasThreadState()) return;
    if (closeAtEnd_) {
        // No exception leaves a destructor: a failing close is reported as unraisable, and
        // an error on its way out (the exchange's own) is kept.
        PyObject *type, *value, *trace;
        PyErr_Fetch(&type, &value, &trace);
        PyObject *r = PyObject_CallMethod(connection_, "close", nullptr);
        if (r) {
            Py_DECREF(r);
        } else {
            PyErr_WriteUnraisable(connection_);
        }
        PyErr_Restore(type, value, trace);
    }
    Py_DECREF(master_);
    Py_DECREF(connection_);
}

namespace {

// Whether the failure of a cut exchange still needs to be told as one: a request to stop
// goes on as it is, and so does the report of an inner exchange that was cut.
bool toBeTold(bool cut, py::error_already_set &failure) {
    return cut && failure.matches(PyExc_Exception) && !endedByCleanup(failure);
}

}  // namespace

void ExchangeMark::failIfCut(py::error_already_set &failure, const std::string &what) const {
    if (toBeTold(cut_, failure)) raiseEndedByCleanup(what, &failure);
}

void ExchangeMark::raiseIfCut(const std::string &what) const {
    if (cut_) raiseEndedByCleanup(what);
}

void ExchangeMark::failIfCutAs(py::error_already_set &failure, const std::string &text) const {
    if (toBeTold(cut_, failure)) raiseEndedByCleanup(text, &failure, false);
}

bool cutExchangesHere(std::initializer_list<py::handle> owners) {
    bool any = false;
    for (ExchangeMark *mark = innermost(); mark != nullptr; mark = mark->outer_) {
        if (matches(mark->master_, owners) || matches(mark->connection_, owners)) {
            mark->cut_ = true;
            any = true;
        }
    }
    return any;
}

bool cutMasterExchangesHere(py::handle master) {
    if (innermost() == nullptr) return false;  // the usual case: no exchange on this thread
    py::object base = py::getattr(master, "baseDrv", py::none());
    py::object sock = py::getattr(master, "sock", py::none());
    py::object line = py::getattr(master, "handle", py::none());
    py::object shared = base.is_none() ? py::object(py::none()) : py::getattr(base, "_udp", py::none());
    bool own = cutExchangesHere({master, sock, line});
    return exchangeMarkedHere({shared}) || own;
}

bool closeAfterExchange(py::handle connection) {
    if (!connection || connection.is_none()) return false;
    ExchangeMark *outermost = nullptr;
    for (ExchangeMark *mark = innermost(); mark != nullptr; mark = mark->outer_)
        if (mark->connection_ == connection.ptr()) outermost = mark;
    if (outermost == nullptr) return false;
    outermost->closeAtEnd_ = true;
    return true;
}

bool exchangeMarkedHere(std::initializer_list<py::handle> owners) {
    for (ExchangeMark *mark = innermost(); mark != nullptr; mark = mark->outer_)
        if (matches(mark->master_, owners) || matches(mark->connection_, owners)) return true;
    return false;
}

}  // namespace kx
