#include "engine/decryption/document_decryption.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "base/byte_buffer.h"
#include "formats/encryption/office_encryption.h"
#include "engine/decryption/default_passwords.h"
#include "engine/limits.h"

namespace varnoq {

namespace {

// MS-XLS 2.2.10: records whose bodies are never encrypted.
bool plainBody(uint16_t type) {
    switch (type) {
    case 0x0809:  // BOF (BIFF8)
    case 0x0409:  // BOF (BIFF4)
    case 0x0209:  // BOF (BIFF3)
    case 0x0009:  // BOF (BIFF2)
    case 0x002F:  // FilePass
    case 0x0194:  // UsrExcl
    case 0x0195:  // FileLock
    case 0x00E1:  // InterfaceHdr
    case 0x0196:  // RRDInfo
    case 0x0138:  // RRDHead
        return true;
    default: return false;
    }
}
constexpr uint16_t kBoundSheet8 = 0x0085;

DirectoryNode *child(CompoundFile &file, std::u16string_view name) {
    std::vector<DirectoryNode *> children;
    file.listChildren(file.root(), children);
    for (DirectoryNode *n : children)
        if (n->type == EntryType::Stream && namesEqual(n->nameView(), name)) return n;
    return nullptr;
}

// The whole stream, within what the document and the decryption limit allow.
bool readAll(CompoundFile &file, const DirectoryNode *node, std::vector<uint8_t> &out, uint64_t &room) {
    if (node == nullptr || node->size > file.source().size() || node->size > room) return false;
    try {
        out.assign(node->size, 0);
    } catch (const std::bad_alloc &) {
        return false;
    }
    if (node->size != 0 && file.readStream(node, 0, node->size, out.data()) != node->size) return false;
    room -= node->size;
    return true;
}

// The given passwords, then the defaults; stops at the first that `open`
// accepts and says which kind it was.
template <typename Open>
PasswordKind tryPasswords(const std::vector<std::u16string> *given, Open open) {
    if (given != nullptr) {
        const std::size_t n = std::min<std::size_t>(given->size(), limits::kMaxPasswords);
        for (std::size_t i = 0; i < n; ++i)
            if (open(std::u16string_view((*given)[i]))) return PasswordKind::Given;
    }
    for (const std::u16string_view p : kDefaultPasswords)
        if (open(p)) return PasswordKind::Default;
    return PasswordKind::None;
}

// The first bytes of a stream (at most n): enough to tell whether a
// document is encrypted without reading every document whole twice.
std::vector<uint8_t> readPrefix(CompoundFile &file, const DirectoryNode *node, uint32_t offset, uint32_t n) {
    if (node == nullptr || offset >= node->size) return {};
    std::vector<uint8_t> out(std::min(n, node->size - offset));
    out.resize(file.readStream(node, offset, static_cast<uint32_t>(out.size()), out.data()));
    return out;
}
// FILEPASS follows the BOF; Excel writes it within the first records.
constexpr uint32_t kGlobalsPrefix = 16384;
// CurrentUserAtom up to offsetToCurrentEdit, and a UserEditAtom with its
// encryptSessionPersistIdRef.
constexpr uint32_t kCurrentUserPrefix = 20;
constexpr uint32_t kUserEditSize = 8 + 32;

void notScanned(EncryptionReport &report, std::string reason) {
    report.contentsScanned = false;
    report.reason = std::move(reason);
}

}  // namespace

std::vector<uint8_t> decryptWorkbookStream(const uint8_t *bytes, uint32_t length, const crypto::BinaryDocumentKey &key) {
    std::vector<uint8_t> out(bytes, bytes + length);
    const bool rc4 = key.scheme() != CipherScheme::XorObfuscation;
    // RC4: the key stream covers the whole stream by position (1024-byte
    // blocks); what stays plain is put back afterwards.
    if (rc4 && !key.applyRc4(out.data(), length, 0, 1024)) return {};
    uint32_t at = 0;
    while (fits(length, at, 4)) {
        const uint16_t type = le16(bytes + at);
        const uint16_t size = le16(bytes + at + 2);
        const uint32_t data = at + 4;
        const uint32_t end = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{data} + size, length));
        // Plain: the header, some bodies, and BoundSheet8's lbPlyPos.
        uint32_t plainEnd = data;
        if (plainBody(type)) plainEnd = end;
        else if (type == kBoundSheet8) plainEnd = std::min(end, data + 4);
        if (rc4) {
            std::copy(bytes + at, bytes + plainEnd, out.begin() + at);
        } else if (plainEnd < end) {
            // MS-XLS 2.2.10: XorArrayIndex starts at (position of the data + its
            // size) mod 16 and moves one per byte, plain bytes included.
            const uint32_t skip = plainEnd - data;
            key.applyXorMethod1(out.data() + plainEnd, end - plainEnd, (data + size + skip) % 16);
        }
        at = data + size;
    }
    return out;
}

std::vector<uint8_t> decryptPresentationStream(const uint8_t *bytes, uint32_t length, const PowerPointEncryption &ppt,
                                               const crypto::BinaryDocumentKey &key) {
    std::vector<uint8_t> out(bytes, bytes + length);
    for (const auto &[id, position] : ppt.persistObjects) {
        if (ppt.cryptSessionPosition && position == *ppt.cryptSessionPosition) continue;
        if (!fits(length, position, 8)) continue;
        // MS-PPT 2.3.7: UserEditAtom and PersistDirectoryAtom stay plain.
        const uint16_t storedType = le16(bytes + position + 2);
        if (storedType == 0x0FF5 || storedType == 0x1772) continue;
        // Each persist object is one RC4 stream keyed by its persist id,
        // header included: the header gives the length once decrypted.
        uint8_t header[8];
        std::memcpy(header, bytes + position, 8);
        if (!key.applyRc4(header, 8, 0, 0, id)) return {};
        const uint64_t whole = 8u + uint64_t{le32(header + 4)};
        const auto n = static_cast<uint32_t>(std::min<uint64_t>(whole, length - position));
        std::copy_n(bytes + position, n, out.begin() + position);
        if (!key.applyRc4(out.data() + position, n, 0, 0, id)) return {};
    }
    return out;
}

DocumentDecryption::~DocumentDecryption() {
    for (auto &[node, bytes] : streams_) crypto::wipe(bytes.data(), bytes.size());
    crypto::wipe(package_.data(), package_.size());
}

const std::vector<uint8_t> *DocumentDecryption::replacement(const DirectoryNode *node) const {
    for (const auto &[n, bytes] : streams_)
        if (n == node) return &bytes;
    return nullptr;
}

void DocumentDecryption::open(CompoundFile &file, const std::vector<std::u16string> *given, EncryptionReport &report,
                              const crypto::SpinCharge &charge) {
    report = EncryptionReport{};
    if (file.root() == nullptr) return;
    uint64_t room = limits::kMaxDecryptedBytes;
    auto finish = [&](const EncryptionHeader &header, PasswordKind kind) {
        report.scheme = cipherSchemeName(header.scheme);
        if (kind == PasswordKind::None) {
            const std::string why = crypto::unusableReason(header);
            notScanned(report, why.empty() ? "no known password opens it" : "not supported: " + why);
            return false;
        }
        report.openedWith = kind;
        return true;
    };

    // ---- OOXML package in a compound file ----
    DirectoryNode *info = child(file, u"EncryptionInfo");
    DirectoryNode *package = child(file, u"EncryptedPackage");
    if (info != nullptr && package != nullptr) {
        report.encrypted = true;
        std::vector<uint8_t> infoBytes;
        if (info->size > limits::kMaxEncryptionDescriptor || !readAll(file, info, infoBytes, room)) {
            report.scheme = cipherSchemeName(CipherScheme::Unsupported);
            return notScanned(report, "unreadable encryption header");
        }
        const EncryptionHeader header = parseEncryptionHeader(infoBytes.data(), static_cast<uint32_t>(infoBytes.size()));
        std::optional<crypto::PackageKey> key;
        const PasswordKind kind = tryPasswords(given, [&](std::u16string_view p) {
            key = crypto::PackageKey::open(header, p, charge);
            return key.has_value();
        });
        if (!finish(header, kind)) return;
        std::vector<uint8_t> stored;
        if (!readAll(file, package, stored, room)) return notScanned(report, "encrypted package too large or unreadable");
        auto plain = key->decryptPackage(stored.data(), static_cast<uint32_t>(stored.size()));
        if (!plain) return notScanned(report, "malformed encrypted package");
        package_ = std::move(*plain);
        report.decrypted = true;
        return;
    }

    // ---- Excel 97-2003 and 5/95 ----
    DirectoryNode *workbook = child(file, u"Workbook");
    if (workbook == nullptr) workbook = child(file, u"Book");
    if (workbook != nullptr) {
        const std::vector<uint8_t> globals = readPrefix(file, workbook, 0, kGlobalsPrefix);
        if (!findFilePass(globals.data(), static_cast<uint32_t>(globals.size()))) return;
        std::vector<uint8_t> stored;
        if (!readAll(file, workbook, stored, room)) return;
        const auto filePass = findFilePass(stored.data(), static_cast<uint32_t>(stored.size()));
        if (!filePass) return;
        report.encrypted = true;
        std::optional<crypto::BinaryDocumentKey> key;
        const PasswordKind kind = tryPasswords(given, [&](std::u16string_view p) {
            key = crypto::BinaryDocumentKey::open(filePass->header, p);
            return key.has_value();
        });
        if (!finish(filePass->header, kind)) return;
        std::vector<uint8_t> plain = decryptWorkbookStream(stored.data(), static_cast<uint32_t>(stored.size()), *key);
        if (plain.size() != stored.size()) return notScanned(report, "decryption failed");
        streams_.emplace_back(workbook, std::move(plain));
        file.setStreamView(this);
        report.decrypted = true;
        return;
    }

    // ---- Word 97-2003 and 6/95 ----
    DirectoryNode *word = child(file, u"WordDocument");
    if (word != nullptr) {
        const std::vector<uint8_t> base = readPrefix(file, word, 0, kWordPlainPrefix);
        const auto fib = parseWordFib(base.data(), static_cast<uint32_t>(base.size()));
        if (!fib || !fib->encrypted) return;
        std::vector<uint8_t> stored;
        if (!readAll(file, word, stored, room)) return;
        report.encrypted = true;
        if (!fib->word97) {
            report.scheme = cipherSchemeName(CipherScheme::XorObfuscation);
            return notScanned(report, "not supported: Word 6/95 encryption");
        }
        DirectoryNode *table = child(file, fib->tableOne ? u"1Table" : u"0Table");
        std::vector<uint8_t> tableBytes;
        if (!readAll(file, table, tableBytes, room)) {
            report.scheme = cipherSchemeName(fib->obfuscated ? CipherScheme::XorObfuscation : CipherScheme::Unsupported);
            return notScanned(report, "no table stream");
        }
        EncryptionHeader header;
        if (fib->obfuscated) {
            // MS-DOC 2.2.6.1: lKey is the 32-bit verifier, the key in its
            // high half; the table stream has no header.
            header.scheme = CipherScheme::XorObfuscation;
            header.xorObfuscation.key = static_cast<uint16_t>(fib->lKey >> 16);
            header.xorObfuscation.verifier = static_cast<uint16_t>(fib->lKey & 0xFFFF);
        } else {
            // MS-DOC 2.2.6.2: the encryption header opens the table stream.
            header = parseEncryptionHeader(tableBytes.data(), static_cast<uint32_t>(tableBytes.size()));
        }
        std::optional<crypto::BinaryDocumentKey> key;
        const PasswordKind kind = tryPasswords(given, [&](std::u16string_view p) {
            if (header.scheme != CipherScheme::Rc4 && header.scheme != CipherScheme::Rc4CryptoApi &&
                header.scheme != CipherScheme::XorObfuscation)
                return false;
            key = crypto::BinaryDocumentKey::open(header, p);
            return key.has_value();
        });
        if (!finish(header, kind)) return;
        // Either transformation runs by stream position from the stream's
        // start (RC4: 512-byte blocks; XOR: XorArrayIndex = position mod
        // 16); the first `plain` bytes stay as stored.
        auto decrypt = [&key](std::vector<uint8_t> &bytes, uint32_t plain) {
            const auto n = static_cast<uint32_t>(bytes.size());
            const uint32_t skip = std::min(plain, n);
            if (key->scheme() == CipherScheme::XorObfuscation) {
                key->applyXorMethod2(bytes.data() + skip, n - skip, skip % 16);
                return true;
            }
            const std::vector<uint8_t> prefix(bytes.begin(), bytes.begin() + skip);
            if (!key->applyRc4(bytes.data(), n, 0, 512)) return false;
            std::copy(prefix.begin(), prefix.end(), bytes.begin());
            return true;
        };
        if (!decrypt(stored, kWordPlainPrefix) || !decrypt(tableBytes, header.headerSize))
            return notScanned(report, "decryption failed");
        streams_.emplace_back(word, std::move(stored));
        streams_.emplace_back(table, std::move(tableBytes));
        if (DirectoryNode *data = child(file, u"Data")) {
            std::vector<uint8_t> dataBytes;
            if (readAll(file, data, dataBytes, room) && decrypt(dataBytes, 0))
                streams_.emplace_back(data, std::move(dataBytes));
        }
        file.setStreamView(this);
        report.decrypted = true;
        return;
    }

    // ---- PowerPoint 97-2003 ----
    DirectoryNode *presentation = child(file, u"PowerPoint Document");
    if (presentation != nullptr) {
        const std::vector<uint8_t> user = readPrefix(file, child(file, u"Current User"), 0, kCurrentUserPrefix);
        uint32_t token = 0, edit = 0, editLength = 0;
        loadLe32(user.data(), user.size(), 12, token);
        loadLe32(user.data(), user.size(), 16, edit);
        const std::vector<uint8_t> editAtom = readPrefix(file, presentation, edit, kUserEditSize);
        loadLe32(editAtom.data(), editAtom.size(), 4, editLength);
        // Neither the token nor the current edit names an encryption.
        const bool maybe = token == kPptEncryptedToken || editLength >= 32;
        if (!maybe && child(file, u"EncryptedSummary") == nullptr) return;
        std::vector<uint8_t> stored;
        if (!readAll(file, presentation, stored, room)) return;
        const auto ppt = findPowerPointEncryption(user.data(), static_cast<uint32_t>(user.size()), stored.data(),
                                                  static_cast<uint32_t>(stored.size()));
        const bool encryptedSummary = child(file, u"EncryptedSummary") != nullptr;
        if (!ppt && !encryptedSummary) return;
        report.encrypted = true;
        if (!ppt) {
            report.scheme = cipherSchemeName(CipherScheme::Unsupported);
            return notScanned(report, "encrypted summary without an encrypted document stream");
        }
        std::optional<crypto::BinaryDocumentKey> key;
        const PasswordKind kind = tryPasswords(given, [&](std::u16string_view p) {
            if (ppt->header.scheme != CipherScheme::Rc4CryptoApi) return false;
            key = crypto::BinaryDocumentKey::open(ppt->header, p);
            return key.has_value();
        });
        if (!finish(ppt->header, kind)) return;
        std::vector<uint8_t> plain = decryptPresentationStream(stored.data(), static_cast<uint32_t>(stored.size()), *ppt, *key);
        if (plain.size() != stored.size()) return notScanned(report, "decryption failed");
        streams_.emplace_back(presentation, std::move(plain));
        file.setStreamView(this);
        report.decrypted = true;
    }
}

}  // namespace varnoq
