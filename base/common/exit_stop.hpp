#pragma once
// What the package does when the interpreter exits.
//
// Once the interpreter finalises, a thread that wakes inside the package's C++ code is ended
// where it stands (a forced unwind without a thread state), which its frames do not survive.
// So no thread, the package's or the script's own, may be inside then. Every call into the
// package (every built operation, the module's HTTP helpers, the package's own threads) is
// counted by the call gate below. Tarvosk's exit stop, an atexit callback (those run before
// daemon threads are ended), closes the gate to every thread but its own, stops the threads
// that only wait (a listener, a discovery) by ending their sockets, cancels every RepeatTimer
// and, when nothing is inside, returns at once and leaves the connections alone. What is
// still in flight gets a moment to end as usual, new connections included; after that every
// socket and serial line registered here is ended (an exchange on it fails at once with an
// OSError or pySerial's SerialException: its reply could no longer be used) and the stop
// waits, bounded, until no thread is inside. A socket or line that another thread registers
// after that point is ended right away, so a retry or a reconnect cannot start a new wait;
// the exit's own thread (a later atexit handler of the script's own) still works and may
// open connections, but a call of it that would leave a thread of the package running past
// it fails at once (refuseLasting).
//
// The stop belongs to the process that made the connections: in a forked child the registry
// starts empty, so the child's exit never ends what it shares with its parent.
#include <pybind11/pybind11.h>

#include <pthread.h>
#include <cstdint>
#include <string>
#include <utility>

namespace kx {
namespace py = pybind11;

enum class ExitKind {
    Socket,  // a socket object of the host (anything with fileno())
    Line,    // a pySerial port (fd, cancel_read, cancel_write)
};

// Registers `obj` (weakly) to be ended by the exit stop.
void endAtExit(py::handle obj, ExitKind kind);

// Marks a background thread of the package that only waits (a listener, a discovery's
// probe): the exit stop ends the sockets it made, and `waitOn` (a socket it waits on, made
// by its starter) if given, at once, and waits for it (RepeatTimers are waited for without
// this). A probe started by the exit's own thread after the stop is that thread's helper
// instead: it works as its starter does.
void joinAtExit(py::handle thread, py::handle waitOn = py::handle());

// Whether the exit stop has begun: loops that go on after a failure end then.
bool exiting();

// Whether the exit stop has ended the registered connections (its grace has passed, or a
// Ctrl-C stopped it: endRegistered). Nothing can come on an ended line or socket any more,
// and a look at it shows nothing waiting: a wait for input there ends then.
bool connectionsEnded();

// Once the exit stop has begun, a call that would leave a thread of the package running
// past it (a timer's or a stream's start, an event check, a listener) fails at once with
// DriverException, before it sends anything: nothing after the stop could stop that thread
// before finalisation. `what` names the call. Does nothing before the stop.
void refuseLasting(const std::string &what);

// Whether the exit stop has begun for the call gate: a call checks what it would start
// (kx::refuseLasting) only then.
bool stopBegun();

// A master's connect that would start a thread of the package fails at once once the exit
// stop has begun, before it sends or registers anything: called at the connect's start,
// after its "already connected" check. What a connect starts is decided here from the
// master as it stands: a `check`-only connect starts nothing; any other starts the event
// check when event collection is on and no event timer is there yet, and with event
// collection off what the family's connect starts in its place (`otherwise`: Turck's
// connection refresh timer), if anything.
void refuseConnectAtExit(py::handle master, bool check, const char *otherwise = nullptr);

// Whether the calling thread has a thread state. A thread ended by the host at interpreter
// exit unwinds without one: a scope guard's destructor then leaves Python alone.
inline bool hasThreadState() { return py::detail::get_thread_state_unchecked() != nullptr; }

// The call gate: the calls in progress in the package, counted under the GIL, so that the
// exit stop knows when no thread is inside. One per process, shared by the modules.
struct CallGate {
    Py_ssize_t inside = 0;          // calls in progress, all threads together
    bool closed = false;            // the exit stop has begun
    unsigned long exitThread = 0;   // the thread that runs the exit stop (and may go on)
    unsigned long mainThread = 0;   // the thread on which Python runs signal handlers
    bool forked = false;            // this process is a forked child of one that used the package
    std::uintptr_t closes = 0;      // the closes of base drivers begun so far (kx::BaseClose)
    bool gaveUp = false;            // the exit stop's cap passed with threads still inside (leftBehind)
    pthread_key_t sinceKey{};       // `closes` when the calling thread's outermost call began
    pthread_key_t recordKey{};      // the calling thread's innermost call in progress (CallRecord)
};

// The record of one call in progress on a thread: what the clean-ups of that thread ask
// about the call they run inside. It lives on the call's own stack frame (the gate's entry),
// linked to the call it is nested in, and is found through the gate's thread key (shared by
// the modules; the depth is its innermost call's).
//
// A call of the main thread notes the Python frame it was called from (`frame`). The
// package's own nested calls on that thread (a close that disconnects its masters, the
// registry calling close(), a discovery's probes) are made from its C++ code, so the Python
// frame in progress is still the outer call's. A call that comes from another Python frame
// comes from Python code that runs inside the outer call: code the outer call runs on
// purpose (its caller's callback, a simulated device's write callback: kx::CallOut), or
// code that ran in it on its own: a signal handler, which Python runs on the main thread
// wherever the call runs Python code or waits (pySerial's steps, a logging call, a sleep, a
// wait for a lock), at any point of the call, between two of its exchanges too.
//
// A call also notes the points at which foreign code may run inside it on any thread
// (`waits`): a wait for a lock (kx::HeldLock, kx::TimedHeldLock), an exchange whose send
// and wait are marked (kx::ExchangeMark with a connection: its line or socket), an HTTP
// request (kx::PoolUse, its waits for a place included), a pause between two exchanges (the
// families' sleeps) and a stream's callback (kx::CallbackSpan), which runs while the tick
// holds the line's lock.
//
// A call that enters while its outer call is at such a point, or (main thread) from a
// Python frame that the outer call did not run on purpose, is therefore a handler's or a
// callback's (`intrudes`): the call below it is the one it interrupted, and that call's
// locks (taken through the guard, noted with the depth of the call that took them), marks
// and requests are what its clean-ups must neither wait for nor use. A timer's function
// and an event callback run by the package between exchanges are its own calls: what they
// call is ordinary.
//
// A close of a base driver that began after the call began (a handler's that interrupted
// it included) refuses the call's further sends to that base driver's masters
// (kx::refuseIfClosedMeanwhile, from the count of closes noted as the call began).
struct CallRecord {
    CallRecord *outer = nullptr;  // the call this one is nested in, on the same thread
    Py_ssize_t depth = 0;         // the thread's calls in progress with this one
    int waits = 0;                // points open in this call at which foreign code may run
    int callsOut = 0;             // the call runs its caller's code on purpose (kx::CallOut)
    const void *frame = nullptr;  // (main thread) the Python frame in progress when it began
    bool intrudes = false;        // entered while `outer` was at such a point, or from foreign Python code
    bool body = false;            // the body of a thread of the package (a timer's run): no call of its own
    bool late = false;            // the thread's outermost call began after the exit stop gave up
    const void *disconnects = nullptr;  // the master that this call disconnects (kx::disconnectBegins)
};

CallGate &callGateShared();

inline CallGate &callGate() {
    static CallGate *gate = &callGateShared();  // the same gate in every module
    return *gate;
}

inline CallRecord *callRecord() { return static_cast<CallRecord *>(pthread_getspecific(callGate().recordKey)); }

// The calling thread's calls in progress (its innermost call's depth).
inline Py_ssize_t callDepth() {
    CallRecord *record = callRecord();
    return record == nullptr ? 0 : record->depth;
}

// The number of closes of base drivers begun before the calling thread's outermost call
// began (CallGate::closes then): a close counted later began while the call was in
// progress (kx::refuseIfClosedMeanwhile).
inline std::uintptr_t callSince() {
    return reinterpret_cast<std::uintptr_t>(pthread_getspecific(callGate().sinceKey));
}

// Once the gate is closed, a thread other than the exit's own that is not inside a call
// already is refused: its call fails at once instead of starting a wait that finalisation
// would cut off.
inline bool callRefused(const CallGate &g, Py_ssize_t depth) {
    return g.closed && depth == 0 && PyThread_get_thread_ident() != g.exitThread;
}

// The Python frame in progress on the calling thread (GIL held), for its identity only:
// the host's own pointer where its thread state shows it (no frame object is made for it).
inline const void *pythonFrameHere() {
#if PY_VERSION_HEX >= 0x030D0000
    return PyThreadState_Get()->current_frame;
#elif PY_VERSION_HEX >= 0x030B0000
    return PyThreadState_Get()->cframe->current_frame;
#else
    return PyEval_GetFrame();
#endif
}

// Once the exit stop has given up on the threads still inside (its cap passed: a callback
// blocks in code of its own), no thread of the package may run the package's code any more:
// the interpreter finalises next, and a thread that it ends inside the package's C++ code
// unwinds frames that give Python objects back without a thread state (the process dies of
// it). A thread whose call began before the stop gave up (`outer`, its call in progress) and
// that comes back into the package's code, a call of its own code into the package, parks
// for good there instead (the interpreter lock given up): nothing of the package runs on it
// again. The exit's own thread and the threads it starts afterwards go on.
inline bool leftBehind(const CallGate &g, const CallRecord *outer) {
    return g.gaveUp && outer != nullptr && !outer->late && PyThread_get_thread_ident() != g.exitThread;
}
[[noreturn]] void parkLeftBehind();

// A call that intrudes (a signal handler's) runs above the waits of its thread's calls below
// `depth`: their places in the lines of the locks they wait for are away meanwhile, and come
// back once it has returned (kx::PlaceInLine, held_lock.cpp).
void stepAsideFromLines(Py_ssize_t depth);
void stepBackIntoLines(Py_ssize_t depth);

// Enters a call (GIL held): the calling thread's depth before it, or -1 when the call is
// refused, with DriverException set (quiet: with no error set, for a thread of the package
// at its start, which then ends without a word). `record` (the caller's, living as long as
// the call) becomes the thread's innermost call; leaveCall takes it back. A thread that the
// exit stop left behind parks (leftBehind).
void refuseCall();
inline Py_ssize_t enterCall(CallRecord &record, bool quiet = false, bool letIn = false) {
    CallGate &g = callGate();
    CallRecord *outer = static_cast<CallRecord *>(pthread_getspecific(g.recordKey));
    Py_ssize_t depth = outer == nullptr ? 0 : outer->depth;
    if (!letIn && callRefused(g, depth)) {
        if (!quiet) refuseCall();
        return -1;
    }
    if (leftBehind(g, outer)) parkLeftBehind();
    record.late = outer == nullptr ? g.gaveUp : outer->late;
    if (depth == 0) pthread_setspecific(g.sinceKey, reinterpret_cast<void *>(g.closes));
    record.outer = outer;
    record.depth = depth + 1;
    if (PyThread_get_thread_ident() == g.mainThread) record.frame = pythonFrameHere();
    record.intrudes = outer != nullptr &&
                      (outer->waits > 0 || (outer->callsOut == 0 && record.frame != outer->frame));
    pthread_setspecific(g.recordKey, &record);
    ++g.inside;
    if (record.intrudes) stepAsideFromLines(record.depth);
    return depth;
}

// The end of a master's disconnect noted on `record` (kx::disconnectBegins, exchange_mark.hpp).
void disconnectEnds(const CallRecord &record);

// After a call that disconnected (`record.disconnects`) has left the gate: the close of a base
// driver that a handler's or a callback's close left to that disconnect (kx::BaseClose), made
// now; `result` is the call's (nullptr: its exception is set) and is given back, or nullptr
// with a request to stop that the close met. `quiet`: no exception leaves it (a destructor's).
PyObject *closeOwedBy(const CallRecord &record, PyObject *result, bool quiet = false);

inline void leaveCall(CallRecord &record) {
    CallGate &g = callGate();
    if (record.disconnects != nullptr) disconnectEnds(record);
    if (record.intrudes) stepBackIntoLines(record.depth);
    pthread_setspecific(g.recordKey, record.outer);
    --g.inside;
}

// A span of the calling thread's call counted in its record (`field`) for the span of the
// guard; nothing outside a call.
template <int CallRecord::*field>
class RecordSpan {
public:
    RecordSpan() : record_(callRecord()) {
        if (record_) ++(record_->*field);
    }
    ~RecordSpan() {
        if (record_) --(record_->*field);
    }
    RecordSpan(const RecordSpan &) = delete;
    RecordSpan &operator=(const RecordSpan &) = delete;

private:
    CallRecord *record_;
};

// A point of the calling thread's call at which foreign code may run (see CallRecord): a
// signal handler's call that comes meanwhile interrupts the call.
using WaitPoint = RecordSpan<&CallRecord::waits>;

// Runs the signal handlers that Python has pending (main thread; nothing on another
// thread), raising what a handler raises. Python runs them between two steps of Python code,
// and only the main thread runs them: a signal that the kernel gave to another thread waits
// until the main thread next does. A step of the package's own that goes on for a while
// without Python code (an operation of many exchanges) runs them at its pauses.
void runPendingHandlers();

// A pause of the calling thread's call between two of its steps (`sleep` of the time module
// `time`, the host's by default; a module's own `time` where it has one), a wait point: the
// pending signal handlers run at its start and at its end, so that a handler runs within a
// pause of the signal wherever the signal was taken.
void pause(double secs, py::handle time = py::handle());

// A point at which the calling thread's call runs its caller's code on purpose (a timer's
// function, an event callback, a simulated device's write callback): what that code calls
// is the package's ordinary work, not an interruption.
using CallOut = RecordSpan<&CallRecord::callsOut>;

// `obj.<name>(args...)` for an operation that a subclass or the instance may override
// (`close`, `disconnect`, a device's steps): the package calls it on purpose, so what the
// override calls (its `super()` call included) is the package's ordinary work, as a
// callback's calls are.
template <typename... Args>
py::object callOverridable(py::handle obj, const char *name, Args &&...args) {
    py::object method = obj.attr(name);
    CallOut running;
    return method(std::forward<Args>(args)...);
}

// The depth of the call that a handler's or a callback's call of this thread interrupted
// (the innermost such call: the one below the innermost call that intrudes), or 0 when the
// calling thread runs inside no such call: its call is an ordinary one, nested in the
// package's own calls at most.
inline Py_ssize_t interruptedDepth() {
    for (CallRecord *r = callRecord(); r != nullptr; r = r->outer)
        if (r->intrudes) return r->depth - 1;
    return 0;
}

// A call of the package's C++ code that is not a built operation (a module function, the
// body of a thread of the package): enters the gate and leaves it on every way out but a
// thread's forced unwind at exit, which must not touch anything. Refused, it throws the
// refusal (Raise), or is false and the caller ends without a word (Quiet: a thread of the
// package started after the stop began).
class InsideCall {
public:
    // LetIn: the body of a thread that its starter, inside already, joins before its call
    // returns (a discovery's probe): it comes in whenever its starter did.
    enum Mode { Raise, Quiet, LetIn };
    explicit InsideCall(Mode mode = Raise) : depth_(enterCall(record_, mode == Quiet, mode == LetIn)) {
        if (depth_ < 0 && mode == Raise) throw py::error_already_set();
        record_.body = mode != Raise;  // a thread's body: its calls are the calls
    }
    InsideCall(const InsideCall &) = delete;
    InsideCall &operator=(const InsideCall &) = delete;
    ~InsideCall() {
        if (depth_ < 0 || !hasThreadState()) return;
        leaveCall(record_);
        if (record_.disconnects != nullptr) closeOwedBy(record_, nullptr, true);
    }
    explicit operator bool() const { return depth_ >= 0; }

private:
    CallRecord record_;
    Py_ssize_t depth_;
};

// The exit stop's own work on one registered object (used by Tarvosk's exit stop and by a
// registration that comes after it began): the object's descriptor is replaced by one on
// which every call fails at once, and whoever waits on it is woken.
void endNow(py::handle obj, ExitKind kind);

// Ends every registered socket and line (the exit stop's last step, and what it does first
// when a Ctrl-C stops it). A request to stop raised meanwhile does not keep the others from
// being ended; the first one is thrown on at the end.
void endRegistered();

// The registry kept in Tarvosk's namespace: {"stopping": bool (the stop has begun),
// "ending": bool (the grace has passed: the registered connections are being ended),
// "sockets": {id: ref}, "lines": {id: ref}, "timerClass": RepeatTimer}.
py::dict exitRegistry();

// Makes the call gate, and the registry's reset in a forked child (os.register_at_fork):
// called once by Tarvosk when it loads.
void setUpExitStop();

}  // namespace kx
