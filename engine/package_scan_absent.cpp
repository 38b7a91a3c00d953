// Builds without package support (VARNOQ_WITH_PACKAGES off): a ZIP is no
// document, as it was before packages were read.
#include "engine/package_scan.h"

#include "varnoq/varnoq.h"

namespace varnoq {

std::string PackageFinding::memberPath() const { return member; }
int32_t PackageScan::run(const SignatureDatabase &, const uint8_t *, std::size_t, ScanContext &) { return -1; }
PackageCleaning cleanPackageFinding(const uint8_t *, std::size_t, const PackageFinding &) { return {}; }

int32_t scanPackageDocument(const SignatureDatabase &, ScanJob &, ScanContext &, ScanFileInfo *) { return ENGINE_OK; }

}  // namespace varnoq
