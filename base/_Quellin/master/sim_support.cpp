// The module handle of kestrix.base._Quellin and the small helpers of sim_master.hpp.
#include "_Quellin/master/sim_master.hpp"

namespace quellin {

namespace {
// Deliberately never destroyed: the interpreter may be gone when the process exits.
py::object *theModule = nullptr;
}  // namespace

void keepModule(py::module_ m) {
    if (!theModule) theModule = new py::object();
    *theModule = m;
}

py::object modAttr(const char *name) { return theModule->attr(name); }

py::object masterEnum(const char *enumName, const char *member) {
    return masterBase().attr(enumName).attr(member);
}

py::object deviceEnum(const char *enumName, const char *member) {
    return modAttr("Corvane").attr(enumName).attr(member);
}

bool caught(py::error_already_set &err, const char *cls) { return err.matches(kx::tarvosk().attr(cls)); }

}  // namespace quellin
