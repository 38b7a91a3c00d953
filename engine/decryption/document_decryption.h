// The decrypted view of an encrypted document: finds out whether and how a
// compound file is encrypted, tries the passwords, and holds the decrypted
// streams (or the decrypted OOXML package) in memory for the probes.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "engine/decryption/office_decryption.h"
#include "cfb/compound_file.h"
#include "cfb/stream_view.h"
#include "varnoq/engine.hpp"

namespace varnoq {

class DocumentDecryption final : public StreamView {
public:
    DocumentDecryption() = default;
    ~DocumentDecryption() override;
    DocumentDecryption(const DocumentDecryption &) = delete;
    DocumentDecryption &operator=(const DocumentDecryption &) = delete;

    // Looks at file; when it is encrypted, tries `given` (may be null), then
    // the default passwords, and on success keeps the decrypted streams
    // and installs itself as the file's stream view. Fills report.
    void open(CompoundFile &file, const std::vector<std::u16string> *given, EncryptionReport &report,
              const crypto::SpinCharge &charge);

    const std::vector<uint8_t> *replacement(const DirectoryNode *node) const override;
    // The decrypted package of an encrypted OOXML document (empty otherwise).
    const std::vector<uint8_t> &package() const { return package_; }

private:
    std::vector<std::pair<const DirectoryNode *, std::vector<uint8_t>>> streams_;
    std::vector<uint8_t> package_;
};

// Pure decryption of a 97-2003 workbook stream (BIFF8 or BIFF5): record
// headers and the bodies MS-XLS leaves plain stay as stored, while the key
// stream still runs over them.
std::vector<uint8_t> decryptWorkbookStream(const uint8_t *bytes, uint32_t length, const crypto::BinaryDocumentKey &key);

// Pure decryption of a "PowerPoint Document" stream: every persist object
// on its own; the edits, the persist directories and the
// CryptSession10Container stay as stored.
std::vector<uint8_t> decryptPresentationStream(const uint8_t *bytes, uint32_t length, const PowerPointEncryption &ppt,
                                               const crypto::BinaryDocumentKey &key);

}  // namespace varnoq
