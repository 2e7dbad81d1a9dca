/*
 * Declares the functions that register the exceptions, Logger and ErrorHandler on a pybind11
 * module.
 */
#pragma once
#include <pybind11/pybind11.h>

namespace tarvosk {
namespace py = pybind11;

void defineExceptions(py::module_ &m);
void defineLogger(py::module_ &m);
void defineErrorHandler(py::module_ &m);

}  // namespace tarvosk
