// Master driver data: process data, digital I/O, multi data, data storage, streaming.
// The data operations that each kind of master supplies are abstract in the class
// statement; this file adds the concrete ones: the multi-data port helpers, the Data
// Storage content codec and the process-data stream.
#include "_CorvaneBase/core/contrib.hpp"
#include "_CorvaneBase/master/master_data.hpp"

namespace corvanebase {

// IoddMasterDriver: the process-data, digital-I/O, multi-data, data-storage and streaming operations.
void addMasterDataOps(kx::ClassStatement &cls) {
    stream::addReportOps(cls);
    stream::addStartOps(cls);
    stream::addStopOps(cls);
    stream::addSamplingOps(cls);
    stream::addSetupOps(cls);
    stream::addPrepareOps(cls);
    master_data::addPortHelpers(cls);
    master_data::addDsCodec(cls);
}

}  // namespace corvanebase
