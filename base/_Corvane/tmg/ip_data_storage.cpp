// TMG over IP: data-storage upload and download of one port, each holding the shared
// wire lock for the whole transfer with event polling suspended.
#include "_Corvane/tmg/ip.hpp"

using namespace pybind11::literals;

namespace corvane::tmgip {

Obj getDataStorage(Obj self, Obj port, Obj iodd) {
    py::tuple got;
    {
        kx::HeldLock held(self.attr("_commThreadLock"));
        EventCheckOff off(self);
        got = kx::unpack(self.attr("_readDataStorage")(port, iodd), 2);
    }
    return moduleAttr("TmgMasterDriver").attr("_processDataStorageData")(got[0], got[1]);
}

void setDataStorage(Obj self, Obj port, Obj vid, Obj did, Obj chksum, Obj indexList, Obj dsdata, Obj ds0, Obj iodd) {
    Obj image = moduleAttr("TmgMasterDriver").attr("_genDataStorageData")(vid, did, chksum, indexList, dsdata, ds0);
    kx::HeldLock held(self.attr("_commThreadLock"));
    EventCheckOff off(self);
    self.attr("_writeDataStorage")(port, image, iodd);
}

Obj setDataStorageChunk(Obj self, Obj port, Obj cnt, Obj data, Obj stat, Obj iodd) {
    Obj telegram = moduleAttr("TmgMasterDriver").attr("_genDataStorageChunk")(port, cnt, data);
    py::tuple ret = self.attr("_processTMG")(telegram, stat, "iodd"_a = iodd, "noLock"_a = true);
    return ret[0];
}

}  // namespace corvane::tmgip
