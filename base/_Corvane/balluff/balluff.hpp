#pragma once
// Balluff web-server master: the operations of BalluffMasterDriver and of its command
// sets that the class statement in classes.cpp places.
#include "_Corvane/assembly/vendor.hpp"

#include <string>

namespace corvane::balluff {
using Obj = py::object;

[[noreturn]] void driverError(const std::string &msg);

// ---- master driver (master.cpp)
void init(Obj self, Obj baseDrv, Obj address, Obj options, Obj connect);
py::dict getDriverInfo(Obj self);
Obj getMasterInfo(Obj self);
py::list getHtml(Obj self, Obj addr, Obj encoding, Obj errors);
Obj postHtmlRaw(Obj self, Obj addr, Obj data, Obj auth);
py::list postHtml(Obj self, Obj addr, Obj data, Obj auth);
Obj getJson(Obj self, Obj addr);
Obj findLineData(Obj lines, Obj name, Obj addLines, Obj prefix, Obj suffix, Obj maxLines);

// ---- web-server information (web_info.cpp)
Obj getMasterWebServerInfo(Obj self);

// ---- commands (commands.cpp, status.cpp)
Obj configNames(Obj self, Obj name, Obj location, Obj contact);
void login(Obj self, Obj password);
void logout(Obj self);
void reboot(Obj self, Obj user, Obj password);
Obj getLog(Obj self);
void clearLog(Obj self);
Obj getStatus(Obj self, Obj decode);
Obj getRTC(Obj self, Obj format);

}  // namespace corvane::balluff
