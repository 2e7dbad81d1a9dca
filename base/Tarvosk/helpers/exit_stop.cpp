// The exit stop: before the interpreter finalises, no thread, the package's or the script's
// own, may still be inside the package's C++ code (a thread that wakes there during
// finalisation is ended where it stands, which its frames do not survive). Timers and
// background threads are daemon threads, so a forgotten one never keeps the interpreter
// alive; at exit they are stopped here, from an atexit callback, which runs before daemon
// threads are ended.
#include "Tarvosk/helpers/helpers.hpp"
#include "common/exit_stop.hpp"
#include "common/failure.hpp"
#include "common/interop.hpp"
#include "common/number.hpp"

#include <algorithm>
#include <csignal>
#include <cxxabi.h>
#include <optional>

namespace tarvosk {
namespace {

// Longest wait for the threads inside. Their exchanges fail at once once their connections
// are ended, so this bounds only a callback that blocks in code of its own.
constexpr double kMaxExitWait = 10.0;
// How long the exchanges in flight may take to end as usual before they are ended.
constexpr double kExitGrace = 0.5;
// One step of the waits: a join of one thread, or a pause that lets the others run.
constexpr double kStep = 0.01;

py::module_ threading() { return py::module_::import("threading"); }

bool ownThread(py::handle t, py::handle current, py::handle timerClass) {
    if (t.is(current)) return false;
    return py::isinstance(t, timerClass) || py::getattr(t, "_kxJoinAtExit", py::bool_(false)).cast<bool>();
}

// The package's threads other than the caller; the timers among them are cancelled (a
// callback running ends its tick; no new tick comes).
py::list ownThreads(py::handle timerClass) {
    py::object current = threading().attr("current_thread")();
    py::list found;
    for (auto t : py::list(threading().attr("enumerate")())) {
        if (!ownThread(t, current, timerClass)) continue;
        if (py::isinstance(t, timerClass)) t.attr("cancel")();
        found.append(t);
    }
    return found;
}

// Stops the threads that only wait (a listener in accept, a discovery waiting for replies)
// at once: the sockets they wait on are ended.
void stopWaitingThreads(py::handle timerClass) {
    for (py::handle t : ownThreads(timerClass)) {
        py::object sockets = py::getattr(t, "_kxSockets", py::none());
        if (sockets.is_none()) continue;
        for (py::handle ref : py::list(sockets)) {
            py::object sock = py::reinterpret_borrow<py::object>(ref)();
            if (!sock.is_none()) kx::endNow(sock, kx::ExitKind::Socket);
        }
    }
}

// Calls in progress of threads other than the caller.
Py_ssize_t othersInside() { return kx::callGate().inside - kx::callDepth(); }

// The script's signal handlers, set aside while the stop runs. Python runs a handler on the
// main thread between any two steps of Python code, the host's own included: a Ctrl-C's
// KeyboardInterrupt raised inside `threading.Event.set` (a RepeatTimer's cancel) after it
// took the event's lock leaves that lock taken, and the stop's next cancel would wait for
// its own thread for ever. So every signal that has a handler of Python's (the default
// Ctrl-C handler too) is only noted meanwhile, by a handler of the stop's own that runs no
// Python step, and the script's handlers are put back once the stop is done; the noted
// signals' handlers then run, in the order the signals came. Only a signal that stops a
// script (SIGINT, SIGTERM) ends the grace: one that the script handles for another purpose
// (SIGUSR1, SIGCHLD, SIGALRM, ...) waits for the stop like the others, and the exchanges in
// flight keep their grace.
class SignalsAside {
public:
    SignalsAside() = default;
    // Sets the handlers aside (main thread only: Python runs handlers there alone). A step that
    // an interrupt cut short may be done again: a handler set aside already is left so. A
    // handler that cannot be set aside stays as it is.
    void setAside() {
        py::module_ threads = threading();
        if (!threads.attr("current_thread")().is(threads.attr("main_thread")())) return;
        py::module_ signal = py::module_::import("signal");
        if (!note_) {
            py::list noted = noted_;
            note_ = py::cpp_function([noted](py::object signum, py::object) mutable { noted.append(signum); });
        }
        for (py::handle signum : signal.attr("valid_signals")()) {
            py::object handler = signal.attr("getsignal")(signum);
            if (handler.is(note_) || !PyCallable_Check(handler.ptr())) continue;
            try {
                signal.attr("signal")(signum, note_);
            } catch (py::error_already_set &e) {
                if (kx::requestToStop(e)) throw;
                e.discard_as_unraisable("setting a signal handler aside at exit");
                continue;
            }
            saved_.append(py::make_tuple(signum, handler));
        }
    }
    ~SignalsAside() {
        if (kx::hasThreadState()) putBack();
    }
    SignalsAside(const SignalsAside &) = delete;
    SignalsAside &operator=(const SignalsAside &) = delete;

    // Whether a signal that stops the script (SIGINT, SIGTERM) came meanwhile.
    bool stopping() const {
        for (py::handle signum : noted_) {
            int number = signum.cast<int>();
            if (number == SIGINT || number == SIGTERM) return true;
        }
        return false;
    }

    // Puts the script's handlers back and runs those of the signals that came; what the
    // first of them raises goes on (the later ones are dropped: the first is on its way).
    void restoreAndRun() {
        putBack();
        py::list noted = noted_;
        noted_ = py::list();
        std::optional<py::error_already_set> first;
        py::module_ signal = py::module_::import("signal");
        for (py::handle signum : noted) {
            try {
                signal.attr("getsignal")(signum)(signum, py::none());
            } catch (py::error_already_set &e) {
                if (!first) first.emplace(std::move(e));
            }
        }
        if (first) throw std::move(*first);
    }

private:
    void putBack() {
        PyObject *type, *value, *trace;
        PyErr_Fetch(&type, &value, &trace);
        py::list saved = saved_;
        saved_ = py::list();
        PyObject *signal = py::len(saved) > 0 ? PyImport_ImportModule("signal") : nullptr;
        for (py::handle entry : saved) {
            PyObject *r = signal ? PyObject_CallMethod(signal, "signal", "OO", PyTuple_GET_ITEM(entry.ptr(), 0),
                                                       PyTuple_GET_ITEM(entry.ptr(), 1))
                                 : nullptr;
            if (r) {
                Py_DECREF(r);
            } else {
                PyErr_WriteUnraisable(entry.ptr());
            }
        }
        Py_XDECREF(signal);
        PyErr_Restore(type, value, trace);
    }

    py::list saved_;  // (signal number, the script's handler)
    py::list noted_;  // the signals that came, in order
    py::object note_; // the stop's own handler: notes the signal in noted_
};

// Waits until no other thread is inside the package and none of its threads runs, or
// until `until` (monotonic seconds), or (with `aside`) until a signal that stops the script
// comes. True when all have left.
bool allLeft(py::handle timerClass, double until, const SignalsAside *aside = nullptr) {
    py::object monotonic = py::module_::import("time").attr("monotonic");
    py::object sleep = py::module_::import("time").attr("sleep");
    for (;;) {
        py::list threads = ownThreads(timerClass);
        if (threads.empty() && othersInside() <= 0) return true;
        if (aside && aside->stopping()) return false;
        double left = until - kx::toFloat(monotonic());
        if (left <= 0) return false;
        double step = std::min(left, kStep);
        if (threads.empty()) {
            sleep(step);  // lets the threads inside run to their end
            continue;
        }
        try {
            threads[0].attr("join")(step);
        } catch (abi::__forced_unwind &) {
            throw;
        } catch (...) {  // a thread between start() and its first step cannot be joined yet
            if (!kx::caughtFailure()) throw;  // a Ctrl-C is handled by the caller
            sleep(step);
        }
    }
}

// An interrupt that comes while the stop runs (a Ctrl-C's KeyboardInterrupt, a handler's
// SystemExit) does not cut the stop short: no thread of the package may run the package's
// code once finalisation begins, and a step cut short would leave threads inside. The first
// one is kept and goes on once the stop is done; later ones are dropped (the first is on its
// way). The step it cut short is done again.
class HeldInterrupt {
public:
    explicit operator bool() const { return held_.has_value(); }

    // Runs `step`, and again each time an interrupt cuts it short, until `until` (monotonic
    // seconds) has passed: a step cut short after that is given up.
    template <class Step>
    void run(Step &&step, double until) {
        for (;;) {
            if (!attempt(step)) return;
            if (now() >= until) return;
        }
    }

    // Runs `step` once: whether an interrupt cut it short (and is kept now).
    template <class Step>
    bool attempt(Step &&step) {
        try {
            step();
            return false;
        } catch (py::error_already_set &e) {
            if (!kx::requestToStop(e)) throw;
            if (!held_) held_.emplace(std::move(e));
            return true;
        }
    }

    // Lets the kept interrupt go on, if any.
    void goOn() {
        if (!held_) return;
        py::error_already_set e = std::move(*held_);
        held_.reset();
        throw e;
    }

    static double now() { return kx::toFloat(py::module_::import("time").attr("monotonic")()); }

private:
    std::optional<py::error_already_set> held_;
};

// 1. The gate closes: from now on a thread other than this one that is not inside the
//    package already is refused at once (a later atexit handler of the script's own runs on
//    this thread, and still works).
// 2. The threads that only wait are stopped at once, and every RepeatTimer is cancelled.
//    When nothing is inside then, the stop is done: the connections are left alone.
// 3. The exchanges in flight get a moment to end as usual, whatever they do in it (a
//    connection they open meanwhile is theirs to use): a master that answers is not cut
//    off, and when all have ended the connections are still left alone.
// 4. Otherwise every registered socket and serial line is ended, and so is whatever
//    another thread registers from then on: the exchanges still waiting fail at once
//    instead of waiting for a reply that could no longer be used. The stop waits (bounded)
//    until no thread is inside; a thread still inside once the bound has passed parks as
//    soon as it comes back into the package's code (kx::leftBehind), or where the host
//    ends it (kx::callForeign).
// A call on this thread after the stop that would leave a thread of the package running
// fails at once (kx::refuseLasting): nothing after this callback could stop that thread.
// A signal that stops the script (SIGINT, SIGTERM) during the stop ends the grace: the
// registered connections and lines are ended at once (quick, nothing blocks). Other signals
// (SIGUSR1, SIGCHLD, SIGALRM, ...) leave the grace as it is.
// It cuts nothing else short: the signals' handlers are set aside meanwhile (SignalsAside),
// the stop still waits, up to its cap, until no thread is inside, and only then runs them
// (an exception raised before they were set aside is kept and goes on then, HeldInterrupt).
void stopAtExit(py::handle timerClass) {
    kx::CallGate &gate = kx::callGate();
    gate.closed = true;
    gate.exitThread = PyThread_get_thread_ident();
    kx::exitRegistry()["stopping"] = py::bool_(true);
    HeldInterrupt interrupt;
    SignalsAside aside;
    double start = HeldInterrupt::now();
    double cap = start + kMaxExitWait;
    interrupt.run([&] { aside.setAside(); }, cap);
    interrupt.run([&] { stopWaitingThreads(timerClass); }, cap);
    bool left = false;
    if (!interrupt) interrupt.attempt([&] { left = allLeft(timerClass, start + kExitGrace, &aside); });
    if (!left) {
        kx::exitRegistry()["ending"] = py::bool_(true);
        interrupt.run([] { kx::endRegistered(); }, cap);
        interrupt.run([&] { left = allLeft(timerClass, cap); }, cap);
        // Threads still inside now (a callback blocks in code of its own) park as soon as they
        // come back into the package's code (kx::leftBehind).
        if (!left) gate.gaveUp = true;
    }
    if (interrupt) return interrupt.goOn();  // came before the signals' handlers were set aside
    aside.restoreAndRun();
}

PyObject *stopAtExitEntry(PyObject *, PyObject *) {
    try {
        py::object timerClass = kx::exitRegistry()["timerClass"];
        stopAtExit(timerClass);
    } catch (py::error_already_set &e) {
        e.restore();
        return nullptr;
    } catch (abi::__forced_unwind &) {
        throw;
    } catch (...) {
        kx::anyFailure().restore();
        return nullptr;
    }
    Py_RETURN_NONE;
}

// A plain built-in function of the module, so that Python names it in what it prints
// ("Exception ignored in atexit callback <built-in function stopAtExit>").
PyMethodDef stopAtExitDef = {"stopAtExit", stopAtExitEntry, METH_NOARGS,
                             "Stops the package's threads and exchanges before the interpreter finalises."};

}  // namespace

void defineExitStop(py::module_ &m, py::object timerClass) {
    py::dict reg;
    reg["timerClass"] = timerClass;
    reg["stopping"] = py::bool_(false);
    reg["ending"] = py::bool_(false);
    reg["sockets"] = py::dict();
    reg["lines"] = py::dict();
    m.attr("_kxAtExit") = reg;
    kx::setUpExitStop();
    py::object stop = py::reinterpret_steal<py::object>(PyCFunction_NewEx(&stopAtExitDef, m.ptr(), nullptr));
    if (!stop) throw py::error_already_set();
    py::module_::import("atexit").attr("register")(stop);
}

}  // namespace tarvosk
