// ScanJob glue for encrypted documents (the decrypted view the probes read
// through) and the macro presence check behind --alert-macros.
#include <algorithm>
#include <vector>

#include "formats/excel/excel_workbook.h"
#include "formats/macro_record.h"
#include "formats/powerpoint/powerpoint.h"
#include "engine/probes/probe_support.h"
#include "engine/limits.h"
#include "engine/package_scan.h"
#include "engine/scan_job.h"

namespace varnoq {

int32_t ScanJob::openEncryption(const SignatureDatabase &engine, ScanContext &context) {
    // The one place key derivations are charged: the spin count is bounded,
    // and every round is paid from the scan's work budget, so a hostile
    // header cannot make a scan derive keys for long.
    const crypto::SpinCharge charge = [this](uint64_t rounds) {
        return rounds <= limits::kMaxSpinCount && budget_.charge(rounds);
    };
    decryption_.open(document_, context.passwords, context.encryption, charge);
    if (!context.encryption.encrypted) return 0;
    // What is stored is not what was scanned: never edited in place.
    context.cleanRequested = 0;
    const std::vector<uint8_t> &package = decryption_.package();
    if (package.empty()) return 0;
    // An encrypted package decrypts to a ZIP: the package probes read it,
    // and only a package read to its end counts as scanned.
    context.encryption.contentsScanned = false;
    PackageScan scan;
    const int32_t found = scan.run(engine, package.data(), package.size(), context);
    if (found == 1) {
        context.encryption.contentsScanned = true;
        return 1;
    }
    if (found == 0 && !scan.limitReached) {
        context.encryption.contentsScanned = true;
        context.encryption.reason.clear();
    } else {
        context.encryption.reason = found < 0 ? "decrypted package: not a package" : "decrypted package: a package limit cut its scan short";
    }
    return 0;
}

bool ScanJob::containsMacros() {
    CompoundFile &file = document_;
    std::vector<DirectoryNode *> nodes;
    // Office 97 and later, and Excel 5/95 project storages.
    file.findAll(file.root(), u"_VBA_PROJECT", nodes);
    if (!nodes.empty()) return true;
    std::vector<MacroRecord> records;
    file.findAll(file.root(), u"WordDocument", nodes);
    for (DirectoryNode *node : nodes) {
        probe::extractMacroRecords(file, node, records);
        if (!records.empty()) return true;
    }
    nodes.clear();
    file.findAll(file.root(), u"Workbook", nodes);
    for (DirectoryNode *node : nodes) {
        if (!probe::sizeFitsDocument(file, node->size)) continue;
        auto bytes = probe::allocate(node->size);
        if (bytes && probe::readWhole(file, node, *bytes) && !findMacroSheets(bytes->data(), node->size).empty())
            return true;
    }
    nodes.clear();
    file.findAll(file.root(), u"PowerPoint Document", nodes);
    static constexpr char16_t kProject[] = u"_VBA_PROJECT";
    for (DirectoryNode *node : nodes) {
        if (!probe::sizeFitsDocument(file, node->size)) continue;
        auto bytes = probe::allocate(node->size);
        if (!bytes || !probe::readWhole(file, node, *bytes)) continue;
        // An embedded storage holding a VBA project names its project stream.
        const bool found = visitPowerPointStorages(bytes->data(), node->size, [](ByteBuffer &storage) {
            const uint8_t *begin = storage.data();
            const uint8_t *end = begin + storage.length();
            uint8_t name[2 * (sizeof kProject / sizeof kProject[0] - 1)];
            for (std::size_t i = 0; i + 1 < sizeof kProject / sizeof kProject[0]; ++i) {
                name[2 * i] = static_cast<uint8_t>(kProject[i]);
                name[2 * i + 1] = 0;
            }
            return std::search(begin, end, name, name + sizeof name) != end;
        });
        if (found) return true;
    }
    return false;
}

}  // namespace varnoq
