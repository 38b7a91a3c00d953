/*
 * Turns a password and a parsed encryption header into a verified key, then decrypts document
 * bytes with it. BinaryDocumentKey covers the XOR and RC4 schemes, and PackageKey the two ECMA-376
 * ones. Each has an open() that derives the key, checks it against the verifier in the header and
 * returns nullopt when the password does not fit, so a key that comes back has passed that check.
 * The apply functions then work in place on caller memory, while decryptPackage returns a new
 * buffer. Hashing and ciphers go through two small owners of libgcrypt handles, and key material
 * is wiped by destructors and explicit calls.
 */
#include "engine/decryption/office_decryption.h"

#include <gcrypt.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "base/byte_buffer.h"
#include "engine/limits.h"
#include "engine/signatures/record_cipher.h"

namespace varnoq::crypto {

namespace {

// ---- libgcrypt wrappers ----

struct Md {
    // Null when libgcrypt is not ready or the algorithm cannot be opened. Callers test it before
    // the first add, because add and take hand it on unchecked.
    gcry_md_hd_t h = nullptr;
    explicit Md(int algo) {
        if (gcryptReady() && gcry_md_open(&h, algo, 0) != 0) h = nullptr;
    }
    ~Md() {
        if (h) gcry_md_close(h);
    }
    Md(const Md &) = delete;
    Md &operator=(const Md &) = delete;
    void add(const void *p, std::size_t n) { gcry_md_write(h, p, n); }
    // Feeds the number as four little-endian bytes whatever the host order, the form in which
    // round counters and block numbers are hashed here. 258 becomes 02 01 00 00.
    void add32(uint32_t v) {
        const uint8_t b[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                              static_cast<uint8_t>(v >> 24)};
        add(b, 4);
    }
    // Copies the digest out and makes the object ready for the next one.
    void take(uint8_t *out, int algo) {
        // The algorithm has to be the one the handle was opened with, and out must have room for
        // its full digest, up to 64 bytes for SHA-512.
        std::memcpy(out, gcry_md_read(h, algo), gcry_md_get_algo_dlen(algo));
        // Without the reset the next digest would fail, as reading has finalised this one. It also
        // lets one handle serve tens of thousands of rounds.
        gcry_md_reset(h);
    }
};

// Owns one keyed cipher handle. A failure to open or to set the key leaves h null, so ok() must be
// checked before iv or decrypt.
struct Cipher {
    gcry_cipher_hd_t h = nullptr;
    Cipher(int algo, int mode, const uint8_t *key, std::size_t keyLength) {
        if (!gcryptReady() || gcry_cipher_open(&h, algo, mode, 0) != 0) {
            h = nullptr;
            return;
        }
        if (gcry_cipher_setkey(h, key, keyLength) != 0) {
            gcry_cipher_close(h);
            h = nullptr;
        }
    }
    ~Cipher() {
        if (h) gcry_cipher_close(h);
    }
    Cipher(const Cipher &) = delete;
    Cipher &operator=(const Cipher &) = delete;
    bool ok() const { return h != nullptr; }
    bool iv(const uint8_t *p, std::size_t n) { return gcry_cipher_setiv(h, p, n) == 0; }
    // With no input buffer libgcrypt decrypts in place. In ECB and CBC mode n has to be a whole
    // number of cipher blocks, otherwise the call fails.
    bool decrypt(uint8_t *p, std::size_t n) { return gcry_cipher_decrypt(h, p, n, nullptr, 0) == 0; }
};

// The password as UTF-16LE bytes (the units are host order).
std::vector<uint8_t> utf16le(std::u16string_view password) {
    std::vector<uint8_t> out;
    // Reserving the exact size means the vector never grows in the loop, so no partial copy of the
    // password is left behind in a freed buffer.
    out.reserve(password.size() * 2);
    for (const char16_t c : password) {
        out.push_back(static_cast<uint8_t>(c & 0xFF));
        out.push_back(static_cast<uint8_t>(c >> 8));
    }
    return out;
}

// Wipes its bytes when it leaves scope, which covers each early return in the open functions
// without a separate call.
struct Wiped {
    std::vector<uint8_t> bytes;
    ~Wiped() { wipe(bytes.data(), bytes.size()); }
};

// ---- XOR obfuscation (MS-OFFCRYPTO 2.3.7.1, 2.3.7.2) ----

constexpr uint16_t kInitialCode[15] = {0xE1F0, 0x1D0F, 0xCC9C, 0x84C0, 0x110C, 0x0E10, 0xF1CE, 0x313E,
                                       0x1872, 0xE139, 0xD40F, 0x84F9, 0x280C, 0xA96A, 0x4EC3};
// Seven entries belong to each of up to 15 characters. The table is read from its end, so the last
// character uses entries 98 to 104 whatever the password length.
constexpr uint16_t kXorMatrix[105] = {
    0xAEFC, 0x4DD9, 0x9BB2, 0x2745, 0x4E8A, 0x9D14, 0x2A09, 0x7B61, 0xF6C2, 0xFDA5, 0xEB6B, 0xC6F7, 0x9DCF, 0x2BBF,
    0x4563, 0x8AC6, 0x05AD, 0x0B5A, 0x16B4, 0x2D68, 0x5AD0, 0x0375, 0x06EA, 0x0DD4, 0x1BA8, 0x3750, 0x6EA0, 0xDD40,
    0xD849, 0xA0B3, 0x5147, 0xA28E, 0x553D, 0xAA7A, 0x44D5, 0x6F45, 0xDE8A, 0xAD35, 0x4A4B, 0x9496, 0x390D, 0x721A,
    0xEB23, 0xC667, 0x9CEF, 0x29FF, 0x53FE, 0xA7FC, 0x5FD9, 0x47D3, 0x8FA6, 0x0F6D, 0x1EDA, 0x3DB4, 0x7B68, 0xF6D0,
    0xB861, 0x60E3, 0xC1C6, 0x93AD, 0x377B, 0x6EF6, 0xDDEC, 0x45A0, 0x8B40, 0x06A1, 0x0D42, 0x1A84, 0x3508, 0x6A10,
    0xAA51, 0x4483, 0x8906, 0x022D, 0x045A, 0x08B4, 0x1168, 0x76B4, 0xED68, 0xCAF1, 0x85C3, 0x1BA7, 0x374E, 0x6E9C,
    0x3730, 0x6E60, 0xDCC0, 0xA9A1, 0x4363, 0x86C6, 0x1DAD, 0x3331, 0x6662, 0xCCC4, 0x89A9, 0x0373, 0x06E6, 0x0DCC,
    0x1021, 0x2042, 0x4084, 0x8108, 0x1231, 0x2462, 0x48C4};
constexpr uint8_t kPadArray[15] = {0xBB, 0xFF, 0xFF, 0xBA, 0xFF, 0xFF, 0xB9, 0x80,
                                   0x00, 0xBE, 0x0F, 0x00, 0xBF, 0x0F, 0x00};

// MS-OFFCRYPTO 2.3.7.4: one byte per character (low byte, or the high
// byte when the low one is 0), at most 15.
std::vector<uint8_t> xorPasswordBytes(std::u16string_view password) {
    // Characters after the fifteenth are dropped, so two passwords that agree in the first 15 give
    // the same key. U+0041 yields 0x41, while U+4E00 has a zero low byte and yields 0x4E.
    std::vector<uint8_t> out;
    for (const char16_t c : password) {
        if (out.size() == 15) break;
        const auto low = static_cast<uint8_t>(c & 0xFF);
        out.push_back(low != 0 ? low : static_cast<uint8_t>(c >> 8));
    }
    return out;
}

// Expects at most 15 bytes, since the length picks the start value. For the single byte 0x41 it
// starts from 0xE1F0; bit 6 brings in entry 104 (0x48C4) and bit 0 entry 98 (0x1021), giving
// 0xB915. Bit 7 of a character has no influence.
uint16_t xorKeyMethod1(const std::vector<uint8_t> &p) {
    if (p.empty()) return 0;
    uint16_t key = kInitialCode[p.size() - 1];
    int element = 0x68;
    // Characters from the last, each character's seven low bits from the highest.
    for (auto it = p.rbegin(); it != p.rend(); ++it)
        for (int bit = 6; bit >= 0; --bit, --element)
            if ((*it & (1u << bit)) != 0 && element >= 0) key = static_cast<uint16_t>(key ^ kXorMatrix[element]);
    return key;
}

// Rotates a 15-bit value left by one before each XOR, with bit 14 coming back as bit 0. The length
// sits at the front of the array and the walk is backwards, so it is mixed in last. For the single
// byte 0x41: 0x41, then 0x82 ^ 0x01 = 0x83, then 0x83 ^ 0xCE4B = 0xCEC8.
uint16_t xorVerifierMethod1(const std::vector<uint8_t> &p) {
    uint16_t verifier = 0;
    std::vector<uint8_t> array;
    array.push_back(static_cast<uint8_t>(p.size()));
    array.insert(array.end(), p.begin(), p.end());
    for (auto it = array.rbegin(); it != array.rend(); ++it) {
        const uint16_t high = (verifier & 0x4000) != 0 ? 1 : 0;
        const auto doubled = static_cast<uint16_t>((verifier << 1) & 0x7FFF);
        verifier = static_cast<uint16_t>((high | doubled) ^ *it);
    }
    return static_cast<uint16_t>(verifier ^ 0xCE4B);
}

uint8_t xorRor(uint8_t a, uint8_t b) {
    const auto v = static_cast<uint8_t>(a ^ b);
    // An eight-bit rotate right by one: 0x01 becomes 0x80. The cast drops the bits that the left
    // shift pushes above the byte.
    return static_cast<uint8_t>((v >> 1) | (v << 7));
}

// Builds the 16-byte XOR pad from the password, then filler; odd positions are mixed with the
// key's high byte and even ones with the low byte. With three characters, x[0] to x[2] hold the
// password, x[3] takes filler 0, and x[15] down to x[4] take fillers 12 down to 1. p must hold 1
// to 15 bytes.
std::array<uint8_t, 16> xorArrayMethod1(const std::vector<uint8_t> &p, uint16_t key) {
    std::array<uint8_t, 16> x{};
    const auto high = static_cast<uint8_t>(key >> 8);
    const auto low = static_cast<uint8_t>(key & 0xFF);
    std::size_t index = p.size();
    // An odd length leaves a half-filled pair. Filler 0 completes it here, so the loop below can
    // take characters two at a time without index passing 0.
    if (index % 2 == 1) {
        x[index] = xorRor(kPadArray[0], high);
        --index;
        x[index] = xorRor(p.back(), low);
    }
    while (index > 0) {
        --index;
        x[index] = xorRor(p[index], high);
        --index;
        x[index] = xorRor(p[index], low);
    }
    std::ptrdiff_t out = 15;
    // Signed: the second step of the last pass may go one below 0.
    std::ptrdiff_t pad = 15 - static_cast<std::ptrdiff_t>(p.size());
    // Fills from the top down and meets the password part exactly. With two characters pad starts
    // at 13 and seven passes write x[15] to x[2]; the last pass reads fillers 1 and 0 and leaves
    // pad at -1.
    while (pad > 0) {
        x[static_cast<std::size_t>(out)] = xorRor(kPadArray[pad], high);
        --out;
        --pad;
        x[static_cast<std::size_t>(out)] = xorRor(kPadArray[pad], low);
        --out;
        --pad;
    }
    return x;
}

// ---- ECMA-376 helpers ----

int hashAlgorithm(const std::string &name) {
    // Names are matched exactly, case included. 0 stands for unsupported, which unusableReason
    // turns into a message before a key is derived.
    if (name == "SHA1" || name == "SHA-1") return GCRY_MD_SHA1;
    if (name == "SHA256") return GCRY_MD_SHA256;
    if (name == "SHA384") return GCRY_MD_SHA384;
    if (name == "SHA512") return GCRY_MD_SHA512;
    if (name == "MD5") return GCRY_MD_MD5;
    return 0;
}

int agileCipher(const std::string &name, uint32_t keyBits) {
    if (name == "AES") {
        if (keyBits == 128) return GCRY_CIPHER_AES128;
        if (keyBits == 192) return GCRY_CIPHER_AES192;
        if (keyBits == 256) return GCRY_CIPHER_AES256;
        return 0;
    }
    if (name == "DES" && keyBits == 64) return GCRY_CIPHER_DES;
    if ((name == "3DES" || name == "DESede") && keyBits == 192) return GCRY_CIPHER_3DES;
    if (name == "RC2" && keyBits >= 40 && keyBits <= 128) return GCRY_CIPHER_RFC2268_128;
    return 0;
}

// MS-OFFCRYPTO 2.3.4.11: the hash cut to `bytes`, or padded with 0x36.
std::vector<uint8_t> sized(std::vector<uint8_t> v, std::size_t bytes) {
    // One resize does both jobs: a 64-byte hash is cut to a 32-byte key, while a 20-byte SHA-1
    // hash gains twelve bytes of 0x36.
    v.resize(bytes, 0x36);
    return v;
}

// Opens a fresh cipher on each call, so chaining always starts from the given IV. Data is
// overwritten in place and n must be a multiple of the cipher's block size.
bool cbcDecrypt(int cipher, const std::vector<uint8_t> &key, const std::vector<uint8_t> &iv, uint8_t *data,
                std::size_t n) {
    Cipher c(cipher, GCRY_CIPHER_MODE_CBC, key.data(), key.size());
    return c.ok() && c.iv(iv.data(), iv.size()) && c.decrypt(data, n);
}

}  // namespace

void wipe(void *bytes, std::size_t n) {
    // Writing through volatile keeps the compiler from dropping the stores as dead, which it may
    // do with a plain memset on a buffer about to go out of scope.
    volatile auto *p = static_cast<volatile uint8_t *>(bytes);
    for (std::size_t i = 0; i < n; ++i) p[i] = 0;
}

std::optional<std::u16string> passwordUnits(std::string_view utf8) {
    try {
        const std::u8string text(reinterpret_cast<const char8_t *>(utf8.data()), utf8.size());
        std::u16string units = std::filesystem::path(text).u16string();
        // The limit counts UTF-16 units, not UTF-8 bytes, so a character outside the basic plane
        // counts as two.
        if (units.size() > limits::kMaxPasswordUnits) return std::nullopt;
        return units;
    } catch (...) {
        // Any exception, whether from text that cannot be converted or from a failed allocation,
        // ends as nullopt, the same answer as for an overlong password.
        return std::nullopt;
    }
}

// ---- binary documents ----

BinaryDocumentKey::~BinaryDocumentKey() {
    wipe(base_.data(), base_.size());
    wipe(xorArray_.data(), xorArray_.size());
}

std::optional<BinaryDocumentKey> BinaryDocumentKey::open(const EncryptionHeader &header, std::u16string_view password) {
    BinaryDocumentKey k;
    // Has to be set before verifies runs, because blockKey and applyRc4 choose their derivation by
    // it.
    k.scheme_ = header.scheme;
    if (header.scheme == CipherScheme::XorObfuscation) {
        // MS-OFFCRYPTO 2.3.7.4: the one-byte form is the one written; both
        // the key and the verifier must match.
        const std::vector<uint8_t> p = xorPasswordBytes(password);
        if (p.empty()) return std::nullopt;
        const uint16_t key = xorKeyMethod1(p);
        if (xorVerifierMethod1(p) != header.xorObfuscation.verifier || key != header.xorObfuscation.key)
            return std::nullopt;
        k.xorArray_ = xorArrayMethod1(p, key);
        return k;
    }
    // Placed after the XOR branch, which needs no libgcrypt and so still works when the library is
    // not ready.
    if (!gcryptReady()) return std::nullopt;
    const Wiped pw{utf16le(password)};
    if (header.scheme == CipherScheme::Rc4) {
        // MS-OFFCRYPTO 2.3.6.2: H0 = MD5(password); 16 x (H0[0..5] + salt); H1 = MD5 of that.
        Md md(GCRY_MD_MD5);
        if (!md.h) return std::nullopt;
        uint8_t h0[16];
        md.add(pw.bytes.data(), pw.bytes.size());
        md.take(h0, GCRY_MD_MD5);
        // Hashes 16 x (5 + 16) = 336 bytes in one digest; the loop repeats the input and is not a
        // chain of hashes.
        for (int i = 0; i < 16; ++i) {
            md.add(h0, 5);
            md.add(header.rc4.salt.data(), 16);
        }
        uint8_t h1[16];
        md.take(h1, GCRY_MD_MD5);
        // Only five bytes are kept, and blockKey reads just these five for this scheme.
        std::memcpy(k.base_.data(), h1, 5);
        wipe(h0, sizeof h0);
        wipe(h1, sizeof h1);
        k.keyBits_ = 128;
        // MS-OFFCRYPTO 2.3.6.4: the verifier and its MD5 under block 0's key.
        if (!k.verifies(header.rc4.encryptedVerifier.data(), header.rc4.encryptedVerifierHash.data(), GCRY_MD_MD5))
            return std::nullopt;
        return k;
    }
    if (header.scheme == CipherScheme::Rc4CryptoApi) {
        // MS-OFFCRYPTO 2.3.5.2: H0 = SHA-1(salt + password).
        Md md(GCRY_MD_SHA1);
        if (!md.h) return std::nullopt;
        md.add(header.cryptoApi.salt.data(), 16);
        md.add(pw.bytes.data(), pw.bytes.size());
        md.take(k.base_.data(), GCRY_MD_SHA1);
        // base_ and keyBits_ both need their final values before verifies, which derives block 0's
        // key from them.
        k.keyBits_ = header.cryptoApi.keyBits;
        // MS-OFFCRYPTO 2.3.5.6: the verifier and its SHA-1 under block 0's key.
        if (!k.verifies(header.cryptoApi.encryptedVerifier.data(), header.cryptoApi.encryptedVerifierHash.data(),
                        GCRY_MD_SHA1))
            return std::nullopt;
        return k;
    }
    return std::nullopt;
}

bool BinaryDocumentKey::verifies(const uint8_t *verifier, const uint8_t *verifierHash, int hashAlgo) const {
    // One RC4 stream over the verifier (16 bytes) and then its hash.
    const std::size_t hashSize = gcry_md_get_algo_dlen(hashAlgo);
    uint8_t check[16 + 20];
    if (hashSize == 0 || hashSize > 20) return false;
    std::memcpy(check, verifier, 16);
    std::memcpy(check + 16, verifierHash, hashSize);
    // Both parts are decrypted in one call because the key stream runs on from the verifier into
    // the hash. Two calls would restart it and the hash would come out wrong. A block size of 0
    // keeps everything under block 0.
    if (!applyRc4(check, static_cast<uint32_t>(16 + hashSize), 0, 0, 0)) return false;
    uint8_t digest[20];
    gcry_md_hash_buffer(hashAlgo, digest, check, 16);
    return std::memcmp(digest, check + 16, hashSize) == 0;
}

// Derives the RC4 key for one block from base_, so blocks can be decrypted in any order. Returns
// false if the hash cannot be opened.
bool BinaryDocumentKey::blockKey(uint32_t block, std::array<uint8_t, 16> &key, uint32_t &keyLength) const {
    if (scheme_ == CipherScheme::Rc4) {
        // MS-OFFCRYPTO 2.3.6.2: MD5(H1[0..5] + block), all 16 bytes.
        Md md(GCRY_MD_MD5);
        if (!md.h) return false;
        md.add(base_.data(), 5);
        md.add32(block);
        md.take(key.data(), GCRY_MD_MD5);
        keyLength = 16;
        return true;
    }
    // MS-OFFCRYPTO 2.3.5.2: SHA-1(H0 + block) cut to the key size; a 40-bit
    // key is used as 128 bits with the rest zero.
    Md md(GCRY_MD_SHA1);
    if (!md.h) return false;
    uint8_t digest[20];
    md.add(base_.data(), 20);
    md.add32(block);
    md.take(digest, GCRY_MD_SHA1);
    key.fill(0);
    const uint32_t bytes = keyBits_ / 8;
    // The key array holds 16 bytes, so this relies on keyBits_ being at most 128. A 40-bit key
    // copies 5 digest bytes and is passed on as 16, the other 11 being the zeros from fill.
    std::memcpy(key.data(), digest, bytes);
    keyLength = keyBits_ == 40 ? 16 : bytes;
    wipe(digest, sizeof digest);
    return true;
}

// Decrypts n bytes that start at stream offset first, changing keys at each blockSize boundary.
// With first 1000, n 100 and blockSize 1024, the first pass handles 24 bytes under block 0 and the
// second 76 under block 1. A blockSize of 0 ignores first and puts all bytes under firstBlock. On
// false, earlier spans may already be decrypted in place.
bool BinaryDocumentKey::applyRc4(uint8_t *bytes, uint32_t n, uint32_t first, uint32_t blockSize,
                                 uint32_t firstBlock) const {
    if (scheme_ != CipherScheme::Rc4 && scheme_ != CipherScheme::Rc4CryptoApi) return false;
    uint32_t done = 0;
    std::array<uint8_t, 16> key{};
    uint32_t keyLength = 0;
    uint8_t discard[256];  // key stream before `first` inside its block, thrown away
    while (done < n) {
        const uint32_t offset = first + done;
        const uint32_t block = blockSize == 0 ? firstBlock : offset / blockSize;
        const uint32_t within = blockSize == 0 ? done : offset % blockSize;
        const uint32_t span = blockSize == 0 ? n - done : std::min(n - done, blockSize - within);
        if (!blockKey(block, key, keyLength)) return false;
        Cipher rc4(GCRY_CIPHER_ARCFOUR, GCRY_CIPHER_MODE_STREAM, key.data(), keyLength);
        // The cipher has set up its own key state by now, so the local copy can go before any data
        // is processed.
        wipe(key.data(), key.size());
        if (!rc4.ok()) return false;
        // RC4 cannot seek, so the key stream up to the starting point must be generated and
        // dropped. An offset of 1000 in the block takes steps of 256, 256, 256 and 232.
        for (uint32_t skipped = 0; skipped < within && blockSize != 0;) {
            const uint32_t step = std::min<uint32_t>(within - skipped, sizeof discard);
            std::memset(discard, 0, step);
            if (!rc4.decrypt(discard, step)) return false;
            skipped += step;
        }
        if (!rc4.decrypt(bytes + done, span)) return false;
        done += span;
    }
    return true;
}

void BinaryDocumentKey::applyXorMethod1(uint8_t *bytes, uint32_t n, uint32_t index) const {
    for (uint32_t i = 0; i < n; ++i) {
        // The index picks the pad byte for bytes[0]. If the addition wraps at 32 bits the result
        // still holds, as 16 divides 2^32.
        const auto v = static_cast<uint8_t>(bytes[i] ^ xorArray_[(index + i) % 16]);
        // The rotation comes after the XOR; swapping them gives other bytes. With a pad byte of
        // 0x00, 0x41 becomes 0x02 | 0x08 = 0x0A.
        bytes[i] = static_cast<uint8_t>((v >> 5) | (v << 3));  // rotate right 5
    }
}

void BinaryDocumentKey::applyXorMethod2(uint8_t *bytes, uint32_t n, uint32_t index) const {
    for (uint32_t i = 0; i < n; ++i) {
        const auto v = static_cast<uint8_t>(bytes[i] ^ xorArray_[(index + i) % 16]);
        // Zero bytes stay zero, and a byte equal to its pad byte is left alone instead of turning
        // into zero. With pad byte 0x5A, 0x00 and 0x5A stay as they are and 0x1B becomes 0x41.
        // Applying it twice restores the input.
        if (bytes[i] != 0 && v != 0) bytes[i] = v;
    }
}

// ---- packages ----

PackageKey::~PackageKey() { wipe(key_.data(), key_.size()); }

// An empty string means no objection. Only agile headers are examined in detail, and
// PackageKey::open repeats this check, so its agile branch can count on known algorithms and a
// bounded spin count.
std::string unusableReason(const EncryptionHeader &header) {
    if (header.scheme == CipherScheme::Unsupported) return header.problem;
    if (header.scheme != CipherScheme::Ecma376Agile) return {};
    const AgileHeader &a = header.agile;
    // The figure in the message is fixed text and does not follow kMaxSpinCount, so change the two
    // together.
    if (a.spinCount > limits::kMaxSpinCount) return "spin count above 10,000,000";
    if (hashAlgorithm(a.hashAlgorithm) == 0 || hashAlgorithm(a.passwordHashAlgorithm) == 0)
        return "unsupported hash algorithm";
    if (agileCipher(a.cipherAlgorithm, a.keyBits) == 0 || agileCipher(a.passwordCipherAlgorithm, a.passwordKeyBits) == 0)
        return "unsupported cipher";
    if (a.cipherChaining != "ChainingModeCBC" || a.passwordCipherChaining != "ChainingModeCBC")
        return "unsupported chaining mode";
    return {};
}

std::optional<PackageKey> PackageKey::open(const EncryptionHeader &header, std::u16string_view password,
                                           const SpinCharge &charge) {
    if (!gcryptReady() || !unusableReason(header).empty()) return std::nullopt;
    const Wiped pw{utf16le(password)};
    PackageKey k;
    k.scheme_ = header.scheme;
    if (header.scheme == CipherScheme::Ecma376Standard) {
        // MS-OFFCRYPTO 2.3.4.7: 50,000 rounds of SHA-1, then block 0 and the
        // 0x36 / 0x5C expansion (2.3.4.7 step 4).
        constexpr uint32_t kRounds = 50000;
        // The charge is asked before the costly rounds, and a refusal looks to the caller like a
        // wrong password. An empty charge means no budget applies.
        if (charge && !charge(kRounds)) return std::nullopt;
        const CryptoApiHeader &c = header.cryptoApi;
        Md md(GCRY_MD_SHA1);
        if (!md.h) return std::nullopt;
        uint8_t h[20];
        md.add(c.salt.data(), 16);
        md.add(pw.bytes.data(), pw.bytes.size());
        md.take(h, GCRY_MD_SHA1);
        // The counter goes in before the previous hash. The final hash after the loop has the
        // reverse order, hash and then block number 0.
        for (uint32_t i = 0; i < kRounds; ++i) {
            md.add32(i);
            md.add(h, 20);
            md.take(h, GCRY_MD_SHA1);
        }
        md.add(h, 20);
        md.add32(0);
        md.take(h, GCRY_MD_SHA1);
        uint8_t x[40];
        for (int half = 0; half < 2; ++half) {
            uint8_t buffer[64];
            std::memset(buffer, half == 0 ? 0x36 : 0x5C, sizeof buffer);
            for (int i = 0; i < 20; ++i) buffer[i] = static_cast<uint8_t>(buffer[i] ^ h[i]);
            md.add(buffer, sizeof buffer);
            md.take(x + 20 * half, GCRY_MD_SHA1);
        }
        // A 128-bit key comes wholly from the first 20-byte half, while a 256-bit key takes 32
        // bytes and so 12 from the second.
        k.key_.assign(x, x + c.keyBits / 8);
        wipe(h, sizeof h);
        wipe(x, sizeof x);
        // MS-OFFCRYPTO 2.3.4.9: AES-ECB verifier and its SHA-1.
        const int algo = agileCipher("AES", c.keyBits);
        Cipher aes(algo, GCRY_CIPHER_MODE_ECB, k.key_.data(), k.key_.size());
        uint8_t verifier[16], hash[32], digest[20];
        std::memcpy(verifier, c.encryptedVerifier.data(), 16);
        std::memcpy(hash, c.encryptedVerifierHash.data(), 32);
        if (!aes.ok() || !aes.decrypt(verifier, 16) || !aes.decrypt(hash, 32)) return std::nullopt;
        md.add(verifier, 16);
        md.take(digest, GCRY_MD_SHA1);
        // The stored hash fills two AES blocks, but SHA-1 gives only 20 bytes, so the last 12
        // decrypted bytes are padding and are not compared.
        if (std::memcmp(digest, hash, 20) != 0) return std::nullopt;
        return k;
    }
    if (header.scheme != CipherScheme::Ecma376Agile) return std::nullopt;
    // MS-OFFCRYPTO 2.3.4.11: H0 = H(salt + password), spinCount rounds of
    // H(iterator + H), then H(Hn + blockKey) sized to the key.
    const AgileHeader &a = header.agile;
    if (charge && !charge(a.spinCount)) return std::nullopt;
    const int hashAlgo = hashAlgorithm(a.passwordHashAlgorithm);
    const std::size_t hashSize = gcry_md_get_algo_dlen(hashAlgo);
    Md md(hashAlgo);
    // h and digest below are 64 bytes each, so a longer hash must stop here.
    if (!md.h || hashSize == 0 || hashSize > 64) return std::nullopt;
    uint8_t h[64];
    md.add(a.passwordSalt.data(), a.passwordSalt.size());
    md.add(pw.bytes.data(), pw.bytes.size());
    md.take(h, hashAlgo);
    for (uint32_t i = 0; i < a.spinCount; ++i) {
        md.add32(i);
        md.add(h, hashSize);
        md.take(h, hashAlgo);
    }
    const std::size_t keyBytes = a.passwordKeyBits / 8;
    // Derives one of three keys from the same spun hash, differing only in blockKey. It reads h by
    // reference and uses the shared md, which must have no pending input.
    auto derive = [&](const uint8_t blockKey[8]) {
        std::vector<uint8_t> out(64);
        md.add(h, hashSize);
        md.add(blockKey, 8);
        md.take(out.data(), hashAlgo);
        // The buffer is zero-filled beyond the digest. Cutting it to hashSize first makes sized
        // pad with 0x36 and not keep those zeros.
        out.resize(hashSize);
        return sized(std::move(out), keyBytes);
    };
    static constexpr uint8_t kVerifierInput[8] = {0xfe, 0xa7, 0xd2, 0x76, 0x3b, 0x4b, 0x9e, 0x79};
    static constexpr uint8_t kVerifierValue[8] = {0xd7, 0xaa, 0x0f, 0x6d, 0x30, 0x61, 0x34, 0x4e};
    static constexpr uint8_t kKeyValue[8] = {0x14, 0x6e, 0x0b, 0xe7, 0xab, 0xac, 0xd0, 0xd6};
    const int passwordCipher = agileCipher(a.passwordCipherAlgorithm, a.passwordKeyBits);
    const std::vector<uint8_t> iv = sized(a.passwordSalt, a.passwordBlockSize);
    // Copies, because decryption works in place and the header has to stay intact for the next
    // password.
    std::vector<uint8_t> input = a.encryptedVerifierHashInput;
    std::vector<uint8_t> value = a.encryptedVerifierHashValue;
    std::vector<uint8_t> keyValue = a.encryptedKeyValue;
    const uint32_t block = a.passwordBlockSize;
    // Settles the sizes before any decryption: CBC needs whole blocks, the comparison reads
    // hashSize bytes of value, and the later resize of keyValue must only shorten it.
    if (block == 0 || input.size() % block != 0 || value.size() % block != 0 || keyValue.size() % block != 0 ||
        value.size() < hashSize || keyValue.size() < a.keyBits / 8)
        return std::nullopt;
    // All three keys are derived before h is wiped on the next statement, since derive still reads
    // it.
    const Wiped k1{derive(kVerifierInput)}, k2{derive(kVerifierValue)}, k3{derive(kKeyValue)};
    wipe(h, sizeof h);
    if (!cbcDecrypt(passwordCipher, k1.bytes, iv, input.data(), input.size()) ||
        !cbcDecrypt(passwordCipher, k2.bytes, iv, value.data(), value.size()))
        return std::nullopt;
    // MS-OFFCRYPTO 2.3.4.13: the hash of the verifier input (saltSize bytes).
    uint8_t digest[64];
    // The input may be padded to whole blocks, so only as many bytes as the salt is long are
    // hashed. A 20-byte salt with 16-byte blocks gives 32 decrypted bytes, of which 20 count.
    md.add(input.data(), std::min(input.size(), a.passwordSalt.size()));
    md.take(digest, hashAlgo);
    if (std::memcmp(digest, value.data(), hashSize) != 0) return std::nullopt;
    // The package key is decrypted only once the verifier has matched. It is a stored value that
    // the password merely unlocks, not one derived from the password.
    if (!cbcDecrypt(passwordCipher, k3.bytes, iv, keyValue.data(), keyValue.size())) return std::nullopt;
    keyValue.resize(a.keyBits / 8);
    k.key_ = std::move(keyValue);
    // From here the package's own cipher, hash, block size and salt apply; the password fields
    // served only to unlock the key.
    k.cipher_ = agileCipher(a.cipherAlgorithm, a.keyBits);
    k.hash_ = hashAlgorithm(a.hashAlgorithm);
    k.blockSize_ = a.blockSize;
    k.keyDataSalt_ = a.keyDataSalt;
    return k;
}

std::optional<std::vector<uint8_t>> PackageKey::decryptPackage(const uint8_t *stream, uint32_t length) const {
    // MS-OFFCRYPTO 2.3.4.4: StreamSize (64-bit), then the encrypted bytes.
    uint32_t low = 0, high = 0;
    // A non-zero high half means 4 GiB or more and is refused, so the rest can work with 32-bit
    // sizes.
    if (!loadLe32(stream, length, 0, low) || !loadLe32(stream, length, 4, high) || high != 0) return std::nullopt;
    const uint32_t size = low;
    // Depends on both loads having succeeded, which takes at least 8 bytes; otherwise the
    // subtraction would wrap.
    const uint32_t cipherBytes = length - 8;
    // The encrypted part may exceed size because of block padding, but not the other way round. A
    // size of 5000 with 16-byte blocks comes with 5008 encrypted bytes, and the final resize drops
    // the extra 8.
    if (size > cipherBytes || size > limits::kMaxDecryptedBytes) return std::nullopt;
    std::vector<uint8_t> out(stream + 8, stream + length);
    if (scheme_ == CipherScheme::Ecma376Standard) {
        Cipher aes(agileCipher("AES", static_cast<uint32_t>(key_.size() * 8)), GCRY_CIPHER_MODE_ECB, key_.data(),
                   key_.size());
        // ECB accepts whole blocks only, so up to 15 trailing bytes are kept out of the call.
        const std::size_t whole = out.size() - out.size() % 16;
        if (!aes.ok() || !aes.decrypt(out.data(), whole)) return std::nullopt;
        out.resize(size);
        return out;
    }
    // MS-OFFCRYPTO 2.3.4.15: 4096-byte segments, each with the IV
    // H(keyDataSalt + segment index) sized to the block.
    constexpr std::size_t kSegment = 4096;
    if (blockSize_ == 0 || blockSize_ > 64) return std::nullopt;
    Md md(hash_);
    if (!md.h) return std::nullopt;
    const std::size_t hashSize = gcry_md_get_algo_dlen(hash_);
    // Each segment gets its own IV from its index, so chaining does not cross a 4096-byte
    // boundary. In a 5008-byte body, segment 0 covers 4096 bytes and segment 1 the other 912.
    for (std::size_t at = 0, segment = 0; at < out.size(); at += kSegment, ++segment) {
        std::vector<uint8_t> iv(64);
        md.add(keyDataSalt_.data(), keyDataSalt_.size());
        md.add32(static_cast<uint32_t>(segment));
        md.take(iv.data(), hash_);
        // The same two steps as in derive: cut to the digest length first, so that a block longer
        // than the hash is filled with 0x36 and not with the buffer's zeros.
        iv.resize(hashSize);
        iv = sized(std::move(iv), blockSize_);
        std::size_t n = std::min(kSegment, out.size() - at);
        n -= n % blockSize_;
        if (n != 0 && !cbcDecrypt(cipher_, key_, iv, out.data() + at, n)) return std::nullopt;
    }
    out.resize(size);
    return out;
}

}  // namespace varnoq::crypto
