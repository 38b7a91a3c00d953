// Record cipher of the signature files. DES is libgcrypt's; only the
// composition around it (the double block, the pad, the scramble) is ours.
#include "engine/signatures/record_cipher.h"

#include <bit>
#include <gcrypt.h>

#include "base/byte_buffer.h"

#ifndef VARNOQ_RECORD_KEY
#error "VARNOQ_RECORD_KEY must be defined (cmake/VarnoqOptions.cmake)"
#endif
#ifndef VARNOQ_RECORD_KEY_STRING
#error "VARNOQ_RECORD_KEY_STRING must be defined (cmake/VarnoqOptions.cmake)"
#endif

namespace varnoq {

namespace {

constexpr int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

constexpr std::optional<RecordKey> parseKey(std::string_view hex) {
    if (hex.size() != 32) return std::nullopt;
    RecordKey key{};
    for (std::size_t i = 0; i < 16; ++i) {
        const int hi = hexValue(hex[2 * i]);
        const int lo = hexValue(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        key[i] = static_cast<uint8_t>(hi * 16 + lo);
    }
    return key;
}

// FIPS 74, 3.6: the weak and semi-weak keys, written with odd parity.
constexpr DesKey kWeakKeys[] = {
    {0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01}, {0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0xFE},
    {0xE0, 0xE0, 0xE0, 0xE0, 0xF1, 0xF1, 0xF1, 0xF1}, {0x1F, 0x1F, 0x1F, 0x1F, 0x0E, 0x0E, 0x0E, 0x0E},
    {0x01, 0x1F, 0x01, 0x1F, 0x01, 0x0E, 0x01, 0x0E}, {0x1F, 0x01, 0x1F, 0x01, 0x0E, 0x01, 0x0E, 0x01},
    {0x01, 0xE0, 0x01, 0xE0, 0x01, 0xF1, 0x01, 0xF1}, {0xE0, 0x01, 0xE0, 0x01, 0xF1, 0x01, 0xF1, 0x01},
    {0x01, 0xFE, 0x01, 0xFE, 0x01, 0xFE, 0x01, 0xFE}, {0xFE, 0x01, 0xFE, 0x01, 0xFE, 0x01, 0xFE, 0x01},
    {0x1F, 0xE0, 0x1F, 0xE0, 0x0E, 0xF1, 0x0E, 0xF1}, {0xE0, 0x1F, 0xE0, 0x1F, 0xF1, 0x0E, 0xF1, 0x0E},
    {0x1F, 0xFE, 0x1F, 0xFE, 0x0E, 0xFE, 0x0E, 0xFE}, {0xFE, 0x1F, 0xFE, 0x1F, 0xFE, 0x0E, 0xFE, 0x0E},
    {0xE0, 0xFE, 0xE0, 0xFE, 0xF1, 0xFE, 0xF1, 0xFE}, {0xFE, 0xE0, 0xFE, 0xE0, 0xFE, 0xF1, 0xFE, 0xF1},
};

// Bit 0 of each byte is parity, which DES never reads (PC-1 drops it).
constexpr bool sameWithoutParity(const uint8_t *a, const uint8_t *b) {
    for (std::size_t i = 0; i < 8; ++i)
        if ((a[i] & 0xFE) != (b[i] & 0xFE)) return false;
    return true;
}

constexpr bool weakKey(const DesKey &key) {
    for (const DesKey &weak : kWeakKeys)
        if (sameWithoutParity(key.data(), weak.data())) return true;
    return false;
}

constexpr bool usableKey(const RecordKey &key) {
    DesKey k1{}, k2{};
    for (std::size_t i = 0; i < 8; ++i) {
        k1[i] = key[i];
        k2[i] = key[8 + i];
    }
    return !weakKey(k1) && !weakKey(k2) && !sameWithoutParity(k1.data(), k2.data());
}

constexpr bool printableAscii(std::string_view s) {
    for (char c : s)
        if (c < 0x20 || c > 0x7E) return false;
    return true;
}

constexpr std::optional<RecordKey> kBuiltKey = parseKey(VARNOQ_RECORD_KEY);
static_assert(kBuiltKey.has_value(), "VARNOQ_RECORD_KEY must be exactly 32 hex digits");
static_assert(usableKey(*kBuiltKey),
              "VARNOQ_RECORD_KEY: a half is a weak or semi-weak DES key, or the halves are equal");
constexpr std::string_view kBuiltKeyString = VARNOQ_RECORD_KEY_STRING;
static_assert(printableAscii(kBuiltKeyString), "VARNOQ_RECORD_KEY_STRING must be printable ASCII");

}  // namespace

bool gcryptReady() {
    static const bool ready = [] {
        if (gcry_control(GCRYCTL_INITIALIZATION_FINISHED_P) != 0) return true;  // the program did it
        if (gcry_check_version(GCRYPT_VERSION) == nullptr) return false;
        // Nothing secret is held here; secure memory would only need privileges.
        gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
        gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
        return true;
    }();
    return ready;
}

namespace {

gcry_cipher_hd_t asHandle(void *h) { return static_cast<gcry_cipher_hd_t>(h); }

DesKey half(const RecordKey &key, std::size_t first) {
    DesKey k{};
    for (std::size_t i = 0; i < 8; ++i) k[i] = key[first + i];
    return k;
}

// Bytes 4-7 (right half of L) with bytes 8-11 (left half of R).
void exchangeInnerWords(std::array<uint8_t, 16> &b) {
    for (std::size_t i = 4; i < 8; ++i) std::swap(b[i], b[i + 4]);
}

// The rotation counts and XOR values of the scramble depend only on n.
template <typename Step>
void scrambleWords(uint8_t *bytes, std::size_t n, Step step) {
    if (bytes == nullptr || n < 4) return;
    const std::size_t k = n / 4;
    // a = n << 8 with bits 8-15 of n in the low byte, modulo 2^32.
    uint32_t a = static_cast<uint32_t>((static_cast<uint64_t>(n) << 8) + ((n >> 8) & 0xFF));
    for (std::size_t i = 0; i < k; ++i) {
        const int c = static_cast<int>((k - i) % 32);
        a = std::rotr(a, c);
        uint8_t *p = bytes + 4 * i;
        storeLe32(p, 4, 0, step(le32(p), a, c));
    }
}

}  // namespace

const RecordKey &defaultRecordKey() {
    static constexpr RecordKey key = *kBuiltKey;
    return key;
}

std::string_view defaultRecordKeyString() { return kBuiltKeyString; }

std::optional<RecordKey> parseRecordKey(std::string_view hex) { return parseKey(hex); }

bool isWeakDesKey(const DesKey &key) { return weakKey(key); }

bool isUsableRecordKey(const RecordKey &key) { return usableKey(key); }

DesCipher::DesCipher(const DesKey &key) {
    if (!gcryptReady()) return;
    gcry_cipher_hd_t h = nullptr;
    if (gcry_cipher_open(&h, GCRY_CIPHER_DES, GCRY_CIPHER_MODE_ECB, 0) != 0) return;
    if (gcry_cipher_setkey(h, key.data(), key.size()) != 0) {
        gcry_cipher_close(h);
        return;
    }
    handle_ = h;
}

DesCipher::~DesCipher() {
    if (handle_ != nullptr) gcry_cipher_close(asHandle(handle_));
}

bool DesCipher::encrypt(uint8_t *blocks, std::size_t blockCount) const {
    if (handle_ == nullptr || blocks == nullptr) return false;
    return gcry_cipher_encrypt(asHandle(handle_), blocks, blockCount * 8, nullptr, 0) == 0;
}

bool DesCipher::decrypt(uint8_t *blocks, std::size_t blockCount) const {
    if (handle_ == nullptr || blocks == nullptr) return false;
    return gcry_cipher_decrypt(asHandle(handle_), blocks, blockCount * 8, nullptr, 0) == 0;
}

RecordCipher::RecordCipher(const RecordKey &key) : key_(key), k1_(half(key, 0)), k2_(half(key, 8)) {}

bool RecordCipher::encryptDoubleBlock(std::array<uint8_t, 16> &block) const {
    // L and R are the two ECB blocks of one 16-byte call.
    if (!k1_.encrypt(block.data(), 2)) return false;
    exchangeInnerWords(block);
    if (!k2_.decrypt(block.data(), 2)) return false;
    exchangeInnerWords(block);
    return k1_.encrypt(block.data(), 2);
}

std::optional<RecordPad> RecordCipher::deriveRecordPad(std::string_view keyString) const {
    RecordPad pad = key_;
    std::size_t next = 0;
    do {
        for (std::size_t j = 0; j < pad.size() && next < keyString.size(); ++j, ++next)
            pad[j] = static_cast<uint8_t>(pad[j] ^ (static_cast<uint8_t>(keyString[next]) & 0x7F));
        if (!encryptDoubleBlock(pad)) return std::nullopt;
    } while (next < keyString.size());
    return pad;
}

void unscrambleSignatureBody(uint8_t *bytes, std::size_t n) {
    scrambleWords(bytes, n, [](uint32_t w, uint32_t a, int c) { return std::rotl(w ^ a, c); });
}

void scrambleSignatureBody(uint8_t *bytes, std::size_t n) {
    scrambleWords(bytes, n, [](uint32_t w, uint32_t a, int c) { return std::rotr(w, c) ^ a; });
}

void applyRecordPad(uint8_t *record32, const RecordPad &pad) {
    if (record32 == nullptr) return;
    for (std::size_t j = 0; j < 32; ++j) record32[j] = static_cast<uint8_t>(record32[j] ^ pad[j % 16]);
}

}  // namespace varnoq
