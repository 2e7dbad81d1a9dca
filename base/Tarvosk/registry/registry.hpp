#pragma once
// The driver registry (CommonDriverManager) and the driver option store
// (DriverOptions). Each file of this folder contributes its operations to the
// class statements that registry.cpp runs.
#include <pybind11/pybind11.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "common/class_builder.hpp"
#include "common/interop.hpp"

namespace tarvosk::registry {
namespace py = pybind11;

// ---- shared by the registry files -------------------------------------------

// CommonDriverManager.iodd, the outside API object (None until the API sets it).
py::object apiObject();

// One debug line through CommonDriverManager.iodd._logger, format and arguments
// passed separately; nothing while no API object is set.
template <typename... Args>
void debugLine(const char *format, Args &&...args) {
    py::object iodd = apiObject();
    if (!py::bool_(iodd)) return;
    iodd.attr("_logger").attr("debug")(format, std::forward<Args>(args)...);
}

// Raises Tarvosk.DriverException(prefix + str(subject) + suffix).
[[noreturn]] void refuse(const char *prefix, py::handle subject, const char *suffix = ".");

// The steps of a forced removal (of a base driver, a master, an active master): each is
// taken although one before it failed (a device's or a master's disconnect that the master
// did not answer), so that every registration of the removal goes and every master of it
// is disconnected; the first failure goes on once all are taken (`finish()`). A request to
// stop goes on at once. Without force a step's failure (a refusal) goes on at once.
class RemovalSteps {
public:
    explicit RemovalSteps(const py::object &force) : forced_(py::bool_(force)) {}
    void run(const std::function<void()> &step);
    void finish();

private:
    bool forced_;
    std::optional<py::error_already_set> first_;
};

// Stored table `name` of the registry object.
inline py::dict table(py::handle self, const char *name) { return self.attr(name).cast<py::dict>(); }

// ---- operation groups of CommonDriverManager --------------------------------

void addDriverOps(kx::ClassStatement &c);   // base drivers, API masters, registered masters
void addRenameOps(kx::ClassStatement &c);   // renaming of a master address
void addActiveOps(kx::ClassStatement &c);   // active masters, ports, connected devices
void addRemovalOps(kx::ClassStatement &c);  // removal of base drivers and master drivers

// ---- DriverOptions ----------------------------------------------------------

void addDriverOptionsOps(kx::ClassStatement &c);

}  // namespace tarvosk::registry
