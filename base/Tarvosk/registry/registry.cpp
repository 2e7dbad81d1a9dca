#include "Tarvosk/module_parts.hpp"

namespace tarvosk {
void defineRegistry(py::module_ &) {}
}  // namespace tarvosk
