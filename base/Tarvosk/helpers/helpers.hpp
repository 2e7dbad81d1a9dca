#pragma once
#include <pybind11/pybind11.h>

namespace tarvosk {
namespace py = pybind11;

void defineFunctions(py::module_ &m);    // helpers.cpp
void defineHttp(py::module_ &m);         // http.cpp
void defineRepeatTimer(py::module_ &m);  // repeat_timer.cpp
// The atexit stop of timers, exchanges and background threads (exit_stop.cpp).
void defineExitStop(py::module_ &m, py::object timerClass);

// The list test of is_list, for use from C++.
bool isList(py::handle obj);

}  // namespace tarvosk
