// The two protection layers of the signature files: a rotate-and-XOR
// scramble over the whole body of the signature file, and a 16-byte pad
// XORed over every index record. DES (libgcrypt) only turns the key string
// into the pad; the records themselves are never DES-enciphered.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace varnoq {

// libgcrypt initialised once, for DES here and for the document ciphers.
bool gcryptReady();

using DesKey = std::array<uint8_t, 8>;
using DesBlock = std::array<uint8_t, 8>;
using RecordKey = std::array<uint8_t, 16>;  // two DES keys, K1 then K2
using RecordPad = std::array<uint8_t, 16>;

// The values this build ships (the CMake settings VARNOQ_RECORD_KEY and
// VARNOQ_RECORD_KEY_STRING). Every writer of signature files must use them.
const RecordKey &defaultRecordKey();
std::string_view defaultRecordKeyString();

// 32 hex digits → 16 bytes; nullopt for anything else.
std::optional<RecordKey> parseRecordKey(std::string_view hex);
// The four weak and twelve semi-weak DES keys (FIPS 74, 3.6), parity bits
// ignored. libgcrypt refuses them, and they would make the pad trivial.
bool isWeakDesKey(const DesKey &key);
// Neither half weak and the halves differ in more than parity (equal halves
// collapse the two-key triple DES into single DES).
bool isUsableRecordKey(const RecordKey &key);

// Single-block DES (FIPS 46-3) in ECB mode through libgcrypt; parity bits
// are ignored. Not copyable; the handle is released with the object.
class DesCipher {
public:
    explicit DesCipher(const DesKey &key);
    ~DesCipher();
    DesCipher(const DesCipher &) = delete;
    DesCipher &operator=(const DesCipher &) = delete;

    // False when libgcrypt could not set the key up (weak key, no DES).
    bool ok() const { return handle_ != nullptr; }
    // In place over n whole blocks (n × 8 bytes). False when not ok().
    bool encrypt(uint8_t *blocks, std::size_t blockCount) const;
    bool decrypt(uint8_t *blocks, std::size_t blockCount) const;

private:
    void *handle_ = nullptr;  // gcry_cipher_hd_t
};

// The cipher state of one load: the key schedules of K1 and K2. Each load
// makes its own, so loads of separate databases never share state.
class RecordCipher {
public:
    explicit RecordCipher(const RecordKey &key = defaultRecordKey());

    bool ok() const { return k1_.ok() && k2_.ok(); }
    // Each 8-byte half through E(K1), D(K2), E(K1), the halves' inner
    // words exchanged between the stages. False when not ok().
    bool encryptDoubleBlock(std::array<uint8_t, 16> &block) const;
    // The key string's characters (low 7 bits) XORed into the key, 16 at a
    // time, each pass followed by encryptDoubleBlock; at least one pass.
    std::optional<RecordPad> deriveRecordPad(std::string_view keyString) const;

private:
    RecordKey key_;
    DesCipher k1_;
    DesCipher k2_;
};

// In place over n bytes; n < 4 and the last n mod 4 bytes stay unchanged.
void unscrambleSignatureBody(uint8_t *bytes, std::size_t n);
// The inverse, for writers.
void scrambleSignatureBody(uint8_t *bytes, std::size_t n);
// XORs the pad over one 32-byte index record; deciphers and enciphers alike.
void applyRecordPad(uint8_t *record32, const RecordPad &pad);

}  // namespace varnoq
