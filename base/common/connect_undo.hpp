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

}  // namespace kx
