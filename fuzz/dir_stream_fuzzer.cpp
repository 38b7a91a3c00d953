// The dir stream of a VBA project: the input read both as stored (an
// MS-OVBA compressed container, readDirStream) and as already decompressed
// records (parseDirStream), and the module union over what it lists.
#include "formats/vba/vba_dir_stream.h"
#include "fuzz/fuzz_support.h"

using namespace varnoq;

namespace {

void check(const std::optional<DirProject> &project) {
    if (!project) return;
    FUZZ_CHECK(project->modules.size() <= limits::kMaxModules);
    FUZZ_CHECK(project->references.size() <= limits::kMaxDirReferences);
    FUZZ_CHECK(project->name.size() <= limits::kModuleNameUnits);
    for (const DirModule &m : project->modules) {
        FUZZ_CHECK(!m.streamName.empty());
        FUZZ_CHECK(m.name.size() <= limits::kModuleNameUnits && m.streamName.size() <= limits::kModuleNameUnits);
    }
    // Without a cache every dir module is listed, in dir order.
    const auto modules = unionOfModules({}, &*project);
    FUZZ_CHECK(modules.size() == project->modules.size());
    for (std::size_t i = 0; i < modules.size(); ++i) {
        FUZZ_CHECK(modules[i].origin == ModuleOrigin::Dir);
        FUZZ_CHECK(modules[i].record.offset == project->modules[i].textOffset);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > limits::kMaxRecordStream) return 0;  // the probe never reads a larger stream
    const auto length = static_cast<uint32_t>(size);
    check(readDirStream(data, length));
    check(parseDirStream(data, length));
    return 0;
}
