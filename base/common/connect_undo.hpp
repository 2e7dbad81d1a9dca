#pragma once
// Undoing a master's connect that failed part of the way.
#include <pybind11/pybind11.h>

#include <functional>

namespace kx {
namespace py = pybind11;

// Undoes what a master's connect did before it failed, as a failed connect leaves the
// master: the event check that it may have begun is stopped, the master is not connected
// (`drop`, the family's own part, ends the connection that its connected() tells of: closes
// its socket or its line; `_connected` is false) and, when the connect got as far as
// registering the master as active (`registered`), that registration is taken back. Every
// step is taken although one before it failed (a failure is reported as a warning through
// the API object's logger); a request to stop (Ctrl-C, a handler's SystemExit) met in one
// goes on once all are taken, in place of the connect's own exception (the last one met,
// should several come). The caller then throws the connect's own exception on.
void undoConnect(py::handle master, bool registered, const std::function<void()> &drop = {});

// The last step of every master's connect, inside the span whose failure undoes the connect
// (undoConnect): a connect during which the close of the master's base driver began (another
// thread's close, or a signal handler's that interrupted the connect: kx::closedMeanwhile)
// fails with DriverException, whatever step it had reached when the close came. Such a close
// finds the master not yet connected (and forgets it) or disconnects it beside the connect,
// and the connect's later steps would connect it again and start its timers for a base driver
// that is gone; undone, the master is neither connected nor registered and no timer of it
// runs. A close that begins after this step finds the master connected and disconnects it.
void refuseIfClosedDuringConnect(py::handle master);

}  // namespace kx
