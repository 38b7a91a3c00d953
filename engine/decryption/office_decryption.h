// Password checks, key derivations and the ciphers of Office encryption,
// all hashing and ciphering done by libgcrypt. Keys live only in these
// objects; nothing is written anywhere.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "formats/encryption/office_encryption.h"

namespace varnoq::crypto {

// Rounds of a key derivation about to be spent; false stops the derivation
// (the scan's work budget is used up).
using SpinCharge = std::function<bool(uint64_t rounds)>;

// The key of a 97-2003 binary document (XOR, RC4 or RC4 CryptoAPI).
class BinaryDocumentKey {
public:
    // The key when `password` opens `header`, else nothing.
    static std::optional<BinaryDocumentKey> open(const EncryptionHeader &header, std::u16string_view password);

    CipherScheme scheme() const { return scheme_; }
    // RC4 schemes: the key stream of stream offsets [first, first + n) with
    // a fresh key every blockSize bytes (block = offset / blockSize), XORed
    // over bytes. For PowerPoint, blockSize 0 means one key (block
    // `firstBlock`) for the whole span, restarted at its first byte.
    bool applyRc4(uint8_t *bytes, uint32_t n, uint32_t first, uint32_t blockSize, uint32_t firstBlock = 0) const;
    // XOR obfuscation method 1 (MS-OFFCRYPTO 2.3.7.3 decryption) of n bytes
    // starting at XorArrayIndex `index`.
    void applyXorMethod1(uint8_t *bytes, uint32_t n, uint32_t index) const;
    // Word's XOR obfuscation (MS-OFFCRYPTO 2.3.7.6): the same XOR array,
    // no rotation; a 0 byte, and one equal to its array byte, stay as stored.
    void applyXorMethod2(uint8_t *bytes, uint32_t n, uint32_t index) const;

    ~BinaryDocumentKey();
    BinaryDocumentKey(const BinaryDocumentKey &) = default;
    BinaryDocumentKey &operator=(const BinaryDocumentKey &) = default;

private:
    BinaryDocumentKey() = default;
    bool blockKey(uint32_t block, std::array<uint8_t, 16> &key, uint32_t &keyLength) const;
    // Whether the encrypted verifier and verifier hash agree under block 0.
    bool verifies(const uint8_t *verifier, const uint8_t *verifierHash, int hashAlgo) const;

    CipherScheme scheme_ = CipherScheme::Unsupported;
    std::array<uint8_t, 20> base_{};  // RC4: truncated H1 (5 bytes); CryptoAPI: H0 (20 bytes)
    uint32_t keyBits_ = 0;
    std::array<uint8_t, 16> xorArray_{};
};

// The intermediate key of an encrypted OOXML package.
class PackageKey {
public:
    // The key when `password` opens `header` (Standard or Agile), else
    // nothing. Agile derivations tell `charge` their spin count first.
    static std::optional<PackageKey> open(const EncryptionHeader &header, std::u16string_view password,
                                          const SpinCharge &charge);
    // The decrypted package (a ZIP file) of an "EncryptedPackage" stream:
    // its 8-byte size, then the cipher text. Nothing when it is malformed
    // or larger than the decryption limit.
    std::optional<std::vector<uint8_t>> decryptPackage(const uint8_t *stream, uint32_t length) const;

    ~PackageKey();
    PackageKey(const PackageKey &) = default;
    PackageKey &operator=(const PackageKey &) = default;

private:
    PackageKey() = default;
    CipherScheme scheme_ = CipherScheme::Unsupported;
    std::vector<uint8_t> key_;
    // Agile: data segments use these.
    int cipher_ = 0;
    int hash_ = 0;
    uint32_t blockSize_ = 16;
    std::vector<uint8_t> keyDataSalt_;
};

// Why a supported-looking header cannot be used by this reader (a cipher
// or hash libgcrypt is not asked for, a spin count above the limit), or
// empty when it can be tried.
std::string unusableReason(const EncryptionHeader &header);

// UTF-8 password text as UTF-16 (the form every derivation hashes);
// nothing when it is not UTF-8 or longer than Office allows.
std::optional<std::u16string> passwordUnits(std::string_view utf8);

// Overwrites a buffer that held a secret (not optimised away).
void wipe(void *bytes, std::size_t n);

}  // namespace varnoq::crypto
