// The encryption recognisers over arbitrary bytes: the binary header,
// FILEPASS, the Word FIB flags, the PowerPoint CryptSession walk; and,
// with a header that parses, the password check and the workbook
// decryption (key derivations kept small).
#include <vector>

#include "formats/encryption/office_encryption.h"
#include "engine/decryption/document_decryption.h"
#include "engine/decryption/office_decryption.h"
#include "fuzz/fuzz_support.h"

using namespace varnoq;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > limits::kMaxRecordStream) return 0;
    const uint32_t length = static_cast<uint32_t>(size);
    const EncryptionHeader header = parseEncryptionHeader(data, length);
    FUZZ_CHECK(header.scheme != CipherScheme::Unsupported || !header.problem.empty());
    FUZZ_CHECK(header.headerSize <= length);
    (void)parseWordFib(data, length);
    const uint32_t half = length / 2;
    (void)findPowerPointEncryption(data, half, data + half, length - half);
    (void)decodeBase64(std::string(reinterpret_cast<const char *>(data), std::min<size_t>(size, 4096)));
    if (const auto filePass = findFilePass(data, length)) {
        FUZZ_CHECK(filePass->recordPosition < length);
        if (auto key = crypto::BinaryDocumentKey::open(filePass->header, u"VelvetSweatshop")) {
            const std::vector<uint8_t> plain = decryptWorkbookStream(data, length, *key);
            FUZZ_CHECK(plain.empty() || plain.size() == size);
        }
    }
    // Derivations of at most 1,000 rounds: the fuzzer looks for faults, not for slow inputs.
    (void)crypto::PackageKey::open(header, u"password", [](uint64_t rounds) { return rounds <= 1000; });
    return 0;
}
