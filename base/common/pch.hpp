#pragma once
// Precompiled header shared by every compile unit that talks to Python.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <string>
#include <vector>
