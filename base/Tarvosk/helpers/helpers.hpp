#pragma once
#include <pybind11/pybind11.h>

namespace tarvosk {
namespace py = pybind11;

void defineFunctions(py::module_ &m);    // helpers.cpp
void defineHttp(py::module_ &m);         // http.cpp
void defineRepeatTimer(py::module_ &m);  // repeat_timer.cpp

// The list test of is_list, for use from C++.
bool isList(py::handle obj);

}  // namespace tarvosk
