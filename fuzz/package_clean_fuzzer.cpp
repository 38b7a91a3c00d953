// Package cleaning over any bytes: a scan with a database whose entries
// match every span (so the first VBA project, macro sheet or embedded
// document is a finding), the rebuild of that finding's package, and the
// rebuilt package read back. Whatever is rebuilt must be a package again.
#include <array>
#include <cstdint>

#include "engine/package_scan.h"
#include "fuzz/fuzz_support.h"
#include "package/package_clean.h"
#include "package/package_reader.h"

using namespace varnoq;

namespace {

const SignatureDatabase &database() {
    static Engine engine;
    static const bool loaded = (fuzz::loadOrDie(engine, fuzz::matchEverythingDatabase()), true);
    (void)loaded;
    return engine.database();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    PackageScan scan;
    ScanContext context;
    std::array<char, 64> name{};
    context.nameOut = name.data();
    context.cleanRequested = 1;
    const int32_t found = scan.run(database(), data, size, context);
    FUZZ_CHECK(found == -1 || found == 0 || found == 1);
    if (found == 1) {
        const PackageCleaning cleaned = cleanPackageFinding(data, size, scan.finding);
        if (cleaned.ok) {
            package::Package pkg;
            FUZZ_CHECK(pkg.open(cleaned.bytes.data(), cleaned.bytes.size()) == package::OpenStatus::Ok);
        }
    }
    // Every removal at once, whatever was found.
    package::CleanRequest all;
    all.removeVba = true;
    all.removeMacroSheets = true;
    const package::CleanResult result = package::cleanPackage(data, size, all);
    if (result.bytes) {
        package::Package pkg;
        FUZZ_CHECK(pkg.open(result.bytes->data(), result.bytes->size()) == package::OpenStatus::Ok);
        FUZZ_CHECK(package::findMacroParts(pkg).vbaProjects.empty());
    }
    return 0;
}
