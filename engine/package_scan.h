// The probes over an Office Open XML package, and its cleaning: VBA project
// parts, Excel 4.0 macro sheets, then every embedded compound file or
// package, container by container (an explicit work list, at most
// limits::kMaxContainerDepth deep). First hit wins, as in the compound-file
// probe registry (engine/probes/registry.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/signatures/scan_context.h"
#include "engine/signatures/signature_database.h"
#include "engine/scan_job.h"
#include "varnoq/engine.hpp"

namespace varnoq {

// Where a package finding sits.
struct PackageFinding {
    enum class Where { None, VbaPart, MacroSheet, CompoundMember, InsideCompound };
    Where where = Where::None;
    // Members leading from the scanned package to the package that holds
    // the finding (empty: the scanned package itself).
    std::vector<std::string> containers;
    std::string member;  // member of that package the finding is in
    std::string stream;  // stream inside the member (compound members)
    bool binaryMacroSheet = false;
    // A compound member the compound cleaner cleaned in memory.
    std::vector<uint8_t> cleanedMember;
    bool memberCleaned = false;

    // "word/embeddings/a.docm!word/vbaProject.bin": containers and member.
    std::string memberPath() const;
};

class PackageScan {
public:
    // Called for every span before it is matched, with the member path.
    std::function<void(const std::string &memberPath, const ProbeSpan &)> spanObserver;

    // 1 found, 0 not, -1 when the bytes are no package; limitReached tells
    // that a limit cut the scan short. Compound members are cleaned in
    // memory when the context asks for cleaning.
    int32_t run(const SignatureDatabase &engine, const uint8_t *bytes, std::size_t size, ScanContext &context);

    PackageFinding finding;
    bool limitReached = false;
};

// A package rebuilt without the finding's macros, or the reason why not.
struct PackageCleaning {
    std::vector<uint8_t> bytes;
    std::string reason;
    bool ok = false;
};
PackageCleaning cleanPackageFinding(const uint8_t *bytes, std::size_t size, const PackageFinding &finding);

// For a document whose open found no compound file: when its bytes are a
// package, scans them (and with cleaning asked replaces the file by its
// cleaned copy, see README "Packages"). ENGINE_OK when it is no package.
int32_t scanPackageDocument(const SignatureDatabase &engine, ScanJob &job, ScanContext &context, ScanFileInfo *info);

}  // namespace varnoq
