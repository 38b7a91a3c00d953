/*
 * Turns plain Office files into password-protected ones for tests. encryptBinaryDocument rebuilds
 * a binary compound file through rebuild, which hands the root-level streams to a callback that
 * encrypts them with an Rc4Scheme or a WordXorScheme. encryptPackage instead wraps a whole package
 * in a new compound file holding an XML description and AES-encrypted segments. Salts, verifiers
 * and the package key are fixed patterns, so equal input gives equal encrypted streams. The RC4
 * and AES paths call ensureGcrypt before any hashing or encryption.
 */
#include "testing/office_encryptor.h"

#include <gcrypt.h>

#include <array>
#include <cstring>
#include <stdexcept>

#include "cfb/compound_file.h"
#include "testing/cfb_builder.h"

namespace varnoq::test {

namespace {

void ensureGcrypt() {
    // Another part of the process may have set the library up already, and initialization must not
    // be repeated.
    if (gcry_control(GCRYCTL_INITIALIZATION_FINISHED_P) != 0) return;
    // libgcrypt requires the version check before its other setup calls, and the finished flag
    // goes last.
    if (gcry_check_version(GCRYPT_VERSION) == nullptr) throw std::runtime_error("libgcrypt");
    gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
}

using Bytes = std::vector<uint8_t>;

// Office's binary structures are little-endian, so 0x0809 is written as 09 08.
void append16(Bytes &b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}
void append32(Bytes &b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
Bytes le32(uint32_t v) {
    Bytes b;
    append32(b, v);
    return b;
}
Bytes utf16le(const std::u16string &s) {
    Bytes b;
    for (const char16_t c : s) append16(b, static_cast<uint16_t>(c));
    return b;
}
Bytes cat(const Bytes &a, const Bytes &b) {
    Bytes out = a;
    out.insert(out.end(), b.begin(), b.end());
    return out;
}
Bytes hash(int algo, const Bytes &data) {
    Bytes out(gcry_md_get_algo_dlen(algo));
    gcry_md_hash_buffer(algo, out.data(), data.data(), data.size());
    return out;
}

// The binary formats' RC4 schemes: one key per block number.
struct Rc4Scheme {
    TestCipher cipher;
    // The salt is written into the header as well, since a reader needs it to derive the same
    // keys.
    Bytes salt = Bytes(16, 0);
    Bytes base;  // RC4: MD5-derived 5 bytes; CryptoAPI: SHA-1(salt + password)

    Rc4Scheme(TestCipher c, const std::u16string &password) : cipher(c) {
        // A fixed salt running from 0x30 to 0xD5 in steps of 11.
        for (std::size_t i = 0; i < 16; ++i) salt[i] = static_cast<uint8_t>(0x30 + i * 11);
        const Bytes pw = utf16le(password);
        if (cipher == TestCipher::Rc4) {
            const Bytes h0 = hash(GCRY_MD_MD5, pw);
            Bytes buffer;
            // Sixteen rounds of 5 hash bytes and 16 salt bytes make a 336-byte buffer, which is
            // then hashed once more and cut to 5 bytes.
            for (int i = 0; i < 16; ++i) {
                buffer.insert(buffer.end(), h0.begin(), h0.begin() + 5);
                buffer.insert(buffer.end(), salt.begin(), salt.end());
            }
            const Bytes h1 = hash(GCRY_MD_MD5, buffer);
            base.assign(h1.begin(), h1.begin() + 5);
        } else {
            // Here the salt comes before the password, and the full 20-byte digest is kept.
            base = hash(GCRY_MD_SHA1, cat(salt, pw));
        }
    }
    Bytes key(uint32_t block) const {
        // The block number is appended as four bytes, and all 16 bytes of the MD5 digest serve as
        // the key.
        if (cipher == TestCipher::Rc4) return hash(GCRY_MD_MD5, cat(base, le32(block)));
        Bytes k = hash(GCRY_MD_SHA1, cat(base, le32(block)));
        k.resize(5);
        // RC4's key setup depends on the key length, so the 11 zero bytes change the key stream
        // and cannot be left out.
        k.resize(16, 0);  // 40-bit key used as 128 bits
        return k;
    }
    // One key stream (block `block`) over n bytes.
    void applyBlock(uint8_t *bytes, std::size_t n, uint32_t block) const {
        // The cipher is opened anew on each call, so the key stream starts at its first byte. RC4
        // XORs the stream in, so a second call with the same block restores the data.
        const Bytes k = key(block);
        gcry_cipher_hd_t h = nullptr;
        gcry_cipher_open(&h, GCRY_CIPHER_ARCFOUR, GCRY_CIPHER_MODE_STREAM, 0);
        gcry_cipher_setkey(h, k.data(), k.size());
        gcry_cipher_encrypt(h, bytes, n, nullptr, 0);
        gcry_cipher_close(h);
    }
    // Key stream by stream position, a new key every blockSize bytes.
    void apply(uint8_t *bytes, std::size_t n, std::size_t blockSize) const {
        // With 2500 bytes and a block size of 1024, blocks 0 and 1 cover 1024 bytes each and block
        // 2 the last 452. The caller's buffer must start at stream offset 0 for the numbers to
        // fit.
        for (std::size_t at = 0; at < n; at += blockSize)
            applyBlock(bytes + at, std::min(blockSize, n - at), static_cast<uint32_t>(at / blockSize));
    }
    // MS-OFFCRYPTO 2.3.6.1 / 2.3.5.1 header with its verifier.
    Bytes header() const {
        Bytes verifier(16);
        for (std::size_t i = 0; i < 16; ++i) verifier[i] = static_cast<uint8_t>(0xA0 + i);
        // The verifier followed by its hash: 16 + 16 bytes with MD5, 16 + 20 with SHA-1. A reader
        // decrypts both and compares them to test a password.
        Bytes check = cat(verifier, hash(cipher == TestCipher::Rc4 ? GCRY_MD_MD5 : GCRY_MD_SHA1, verifier));
        // The block size equals the whole length, so one key stream, block 0, runs through
        // verifier and hash without a restart.
        apply(check.data(), check.size(), check.size());
        Bytes h;
        if (cipher == TestCipher::Rc4) {
            // Version 1.1, then salt and check: 4 + 16 + 32 = 52 bytes in all.
            append16(h, 1);
            append16(h, 1);
            h.insert(h.end(), salt.begin(), salt.end());
            h.insert(h.end(), check.begin(), check.end());
            return h;
        }
        const Bytes csp = utf16le(u"Microsoft Enhanced Cryptographic Provider v1.0");
        Bytes inner;
        append32(inner, 0x04);    // Flags: fCryptoAPI
        append32(inner, 0);       // SizeExtra
        append32(inner, 0x6801);  // RC4
        append32(inner, 0x8004);  // SHA-1
        // Must agree with key(), which keeps 5 bytes, or 40 bits, of the digest.
        append32(inner, 40);      // KeySize
        append32(inner, 1);       // ProviderType
        append32(inner, 0);
        append32(inner, 0);
        inner.insert(inner.end(), csp.begin(), csp.end());
        // Terminator of the provider name. It counts towards the size written below: 32 bytes of
        // fields + 92 of name + 2 = 126.
        append16(inner, 0);
        append16(h, 4);
        append16(h, 2);
        append32(h, 0x04);
        append32(h, static_cast<uint32_t>(inner.size()));
        h.insert(h.end(), inner.begin(), inner.end());
        append32(h, 16);
        h.insert(h.end(), salt.begin(), salt.end());
        // The check is split again here, with the hash length of 20 written between its two parts.
        h.insert(h.end(), check.begin(), check.begin() + 16);
        append32(h, 20);
        h.insert(h.end(), check.begin() + 16, check.end());
        return h;
    }
};

// Record types whose whole body stays plain. BOF (0x0809) and FILEPASS (0x002F) must be among
// them, because a reader needs both before it can have a key.
bool plainBiffBody(uint16_t type) {
    return type == 0x0809 || type == 0x002F || type == 0x0194 || type == 0x0195 || type == 0x00E1 ||
           type == 0x0196 || type == 0x0138;
}

Bytes encryptWorkbook(const Bytes &plain, const Rc4Scheme &scheme) {
    // FILEPASS (wEncryptionType 1 + header) goes right after the BOF;
    // every BoundSheet8 position moves by its size.
    const uint16_t bofSize = static_cast<uint16_t>(plain[2] | (plain[3] << 8));
    Bytes filePass;
    append16(filePass, 0x002F);
    Bytes body;
    append16(body, 1);
    const Bytes h = scheme.header();
    body.insert(body.end(), h.begin(), h.end());
    append16(filePass, static_cast<uint16_t>(body.size()));
    filePass.insert(filePass.end(), body.begin(), body.end());
    Bytes out(plain.begin(), plain.begin() + 4 + bofSize);
    out.insert(out.end(), filePass.begin(), filePass.end());
    out.insert(out.end(), plain.begin() + 4 + bofSize, plain.end());
    std::vector<std::pair<std::size_t, std::size_t>> plainRanges;
    // Walks the records of the new stream by their 4-byte headers, which hold type and size,
    // noting what must stay plain. The headers themselves are in that set, so a reader can step
    // through the records without a key.
    for (std::size_t at = 0; at + 4 <= out.size();) {
        const uint16_t type = static_cast<uint16_t>(out[at] | (out[at + 1] << 8));
        const uint16_t size = static_cast<uint16_t>(out[at + 2] | (out[at + 3] << 8));
        std::size_t plainEnd = at + 4;
        if (type == 0x0085 && size >= 4) {
            uint32_t pos = 0;
            std::memcpy(&pos, &out[at + 4], 4);
            // With the RC4 header, FILEPASS takes 4 + 2 + 52 = 58 bytes, so a sheet at 2000 is now
            // at 2058.
            pos += static_cast<uint32_t>(filePass.size());
            for (int i = 0; i < 4; ++i) out[at + 4 + static_cast<std::size_t>(i)] = static_cast<uint8_t>(pos >> (8 * i));
            // The sheet position stays readable; the rest of this record is encrypted.
            plainEnd += 4;
        }
        if (plainBiffBody(type)) plainEnd = at + 4 + size;
        // A last record whose size runs past the end must not give a range beyond the buffer.
        plainRanges.emplace_back(at, std::min(plainEnd, out.size()));
        at += 4u + size;
    }
    // The copy is taken after the sheet positions were changed, so the restore below brings back
    // the new values.
    const Bytes original = out;
    // Everything is encrypted first and the plain ranges are put back after. The key stream thus
    // also advances over plain bytes, and a byte's key depends only on its offset in the stream.
    scheme.apply(out.data(), out.size(), 1024);
    for (const auto &[from, to] : plainRanges) std::copy(original.begin() + static_cast<std::ptrdiff_t>(from),
                                                         original.begin() + static_cast<std::ptrdiff_t>(to),
                                                         out.begin() + static_cast<std::ptrdiff_t>(from));
    return out;
}

// MS-PPT 2.3.7: every top-level record becomes a persist object
// (ids 1..n) encrypted under its id; then the CryptSession10Container
// (id n + 1), the persist directory and the edit that names them, all
// plain, and a Current User stream with the encrypted token.
void encryptPresentation(Bytes &document, Bytes &currentUser, const Rc4Scheme &scheme) {
    std::vector<uint32_t> offsets;
    // A record has an 8-byte header with the body length in its last four bytes. Offsets are
    // collected before anything is encrypted, because the lengths become unreadable afterwards.
    for (std::size_t at = 0; at + 8 <= document.size();) {
        offsets.push_back(static_cast<uint32_t>(at));
        uint32_t length = 0;
        std::memcpy(&length, &document[at + 4], 4);
        at += 8u + length;
    }
    for (std::size_t i = 0; i < offsets.size(); ++i) {
        // The last record's range runs to the end of the stream, so leftover bytes too few for a
        // header are encrypted with it.
        const std::size_t end = i + 1 < offsets.size() ? offsets[i + 1] : document.size();
        // Record headers are encrypted too, and each record starts a new key stream. The first
        // record has id 1, not 0.
        scheme.applyBlock(document.data() + offsets[i], end - offsets[i], static_cast<uint32_t>(i + 1));
    }
    const auto count = static_cast<uint32_t>(offsets.size());
    const Bytes header = scheme.header();
    // Added after the count is taken and the records are encrypted: the container itself stays
    // plain, but the persist directory must list it as object n + 1.
    offsets.push_back(static_cast<uint32_t>(document.size()));
    append16(document, 0x000F);
    append16(document, 0x2F14);
    append32(document, static_cast<uint32_t>(header.size()));
    document.insert(document.end(), header.begin(), header.end());
    const auto directory = static_cast<uint32_t>(document.size());
    append16(document, 0);
    append16(document, 0x1772);
    append32(document, 4u + 4u * (count + 1));
    // The low 20 bits hold the first id, the upper 12 the number of offsets. Three records give 1
    // | (4 << 20) = 0x00400001. Only 12 bits are available, so n + 1 must stay below 4096.
    append32(document, 1u | ((count + 1) << 20));  // persist ids 1..n+1
    for (const uint32_t o : offsets) append32(document, o);
    const auto edit = static_cast<uint32_t>(document.size());
    append16(document, 0);
    append16(document, 0x0FF5);
    // The fields that follow add up to 32 bytes; adding or removing one means changing this
    // length.
    append32(document, 32);
    append32(document, 0);          // lastSlideIdRef
    append16(document, 0);          // version
    document.push_back(0);          // minorVersion
    document.push_back(3);          // majorVersion
    append32(document, 0);          // offsetLastEdit
    append32(document, directory);  // offsetPersistDirectory
    append32(document, 1);          // docPersistIdRef
    append32(document, count + 1);  // persistIdSeed
    append16(document, 1);          // lastView
    append16(document, 0);
    // Points a reader to the object holding the encryption header, which it needs before it can
    // read any of the others.
    append32(document, count + 1);  // encryptSessionPersistIdRef
    // The old content is dropped. The new record needs the edit's offset, so it is written after
    // the document is complete.
    currentUser.clear();
    append16(currentUser, 0);
    append16(currentUser, 0x0FF6);
    append32(currentUser, 0x14);
    append32(currentUser, 0x14);        // size
    append32(currentUser, 0xF3D1C4DF);  // headerToken: encrypted
    append32(currentUser, edit);        // offsetToCurrentEdit
    append16(currentUser, 0);
    append16(currentUser, 0x03F4);
    append16(currentUser, 3);
    append16(currentUser, 0);
}

// Copies every entry of a compound file into a builder, letting `change`
// rewrite root-level streams.
template <typename Change>
Bytes rebuild(const Bytes &plain, Change change) {
    // Storages are recreated as they are found. Streams below the root go straight to the builder,
    // while root-level ones wait until the callback has seen them together.
    CompoundFile file;
    if (file.openMemory(plain.data(), static_cast<uint32_t>(plain.size())) != 0) throw std::runtime_error("open");
    CfbBuilder b;
    struct Item {
        DirectoryNode *storage;
        CfbBuilder::EntryId id;
    };
    // Pairs each source storage with its counterpart in the builder, so children are added under
    // the right parent.
    std::vector<Item> work{{file.root(), b.root()}};
    std::vector<std::pair<std::u16string, Bytes>> rootStreams;
    while (!work.empty()) {
        const Item item = work.back();
        work.pop_back();
        std::vector<DirectoryNode *> children;
        file.listChildren(item.storage, children);
        for (DirectoryNode *n : children) {
            const std::u16string name(n->nameView());
            if (n->type == EntryType::Storage) {
                work.push_back({n, b.addStorage(item.id, name)});
                continue;
            }
            Bytes bytes(n->size);
            if (n->size != 0) file.readStream(n, 0, n->size, bytes.data());
            // Held back because some schemes need several streams at once, such as WordDocument
            // and its table stream.
            if (item.storage == file.root()) rootStreams.emplace_back(name, std::move(bytes));
            else b.addStream(item.id, name, std::move(bytes));
        }
    }
    // The callback may change a stream's length freely: the builder receives the bytes only
    // afterwards and lays out the file from them.
    change(rootStreams);
    for (auto &[name, bytes] : rootStreams) b.addStream(b.root(), name, std::move(bytes));
    return b.build();
}

std::string base64(const Bytes &b) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < b.size(); i += 3) {
        // Missing bytes at the end count as zero and their digits become "=". The single byte 0x4D
        // gives the digits 19 and 16, so "TQ==".
        const uint32_t v = (static_cast<uint32_t>(b[i]) << 16) |
                           (i + 1 < b.size() ? static_cast<uint32_t>(b[i + 1]) << 8 : 0u) |
                           (i + 2 < b.size() ? static_cast<uint32_t>(b[i + 2]) : 0u);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += i + 1 < b.size() ? kAlphabet[(v >> 6) & 63] : '=';
        out += i + 2 < b.size() ? kAlphabet[v & 63] : '=';
    }
    return out;
}

Bytes aesCbc(const Bytes &key, const Bytes &iv, Bytes data) {
    // Zero bytes fill the last 16-byte block: 20 bytes become 32, while 64 stay 64. Nothing
    // records the padding, so the true length has to be stored elsewhere. The key must have 32
    // bytes.
    data.resize((data.size() + 15) / 16 * 16, 0);
    gcry_cipher_hd_t h = nullptr;
    gcry_cipher_open(&h, GCRY_CIPHER_AES256, GCRY_CIPHER_MODE_CBC, 0);
    gcry_cipher_setkey(h, key.data(), key.size());
    gcry_cipher_setiv(h, iv.data(), 16);
    gcry_cipher_encrypt(h, data.data(), data.size(), nullptr, 0);
    gcry_cipher_close(h);
    return data;
}

// Word's XOR obfuscation (MS-OFFCRYPTO 2.3.7.1, 2.3.7.2, 2.3.7.4, 2.3.7.6).
struct WordXorScheme {
    // Start value of the key, picked by password length: entry 0 for one character, entry 14 for
    // fifteen.
    static constexpr uint16_t kInitial[15] = {0xE1F0, 0x1D0F, 0xCC9C, 0x84C0, 0x110C, 0x0E10, 0xF1CE, 0x313E,
                                              0x1872, 0xE139, 0xD40F, 0x84F9, 0x280C, 0xA96A, 0x4EC3};
    // Fifteen rows of seven, one row per password position counted from
    // the end of a 15-character password; a column per character bit.
    static constexpr uint16_t kMatrix[15][7] = {
        {0xAEFC, 0x4DD9, 0x9BB2, 0x2745, 0x4E8A, 0x9D14, 0x2A09}, {0x7B61, 0xF6C2, 0xFDA5, 0xEB6B, 0xC6F7, 0x9DCF, 0x2BBF},
        {0x4563, 0x8AC6, 0x05AD, 0x0B5A, 0x16B4, 0x2D68, 0x5AD0}, {0x0375, 0x06EA, 0x0DD4, 0x1BA8, 0x3750, 0x6EA0, 0xDD40},
        {0xD849, 0xA0B3, 0x5147, 0xA28E, 0x553D, 0xAA7A, 0x44D5}, {0x6F45, 0xDE8A, 0xAD35, 0x4A4B, 0x9496, 0x390D, 0x721A},
        {0xEB23, 0xC667, 0x9CEF, 0x29FF, 0x53FE, 0xA7FC, 0x5FD9}, {0x47D3, 0x8FA6, 0x0F6D, 0x1EDA, 0x3DB4, 0x7B68, 0xF6D0},
        {0xB861, 0x60E3, 0xC1C6, 0x93AD, 0x377B, 0x6EF6, 0xDDEC}, {0x45A0, 0x8B40, 0x06A1, 0x0D42, 0x1A84, 0x3508, 0x6A10},
        {0xAA51, 0x4483, 0x8906, 0x022D, 0x045A, 0x08B4, 0x1168}, {0x76B4, 0xED68, 0xCAF1, 0x85C3, 0x1BA7, 0x374E, 0x6E9C},
        {0x3730, 0x6E60, 0xDCC0, 0xA9A1, 0x4363, 0x86C6, 0x1DAD}, {0x3331, 0x6662, 0xCCC4, 0x89A9, 0x0373, 0x06E6, 0x0DCC},
        {0x1021, 0x2042, 0x4084, 0x8108, 0x1231, 0x2462, 0x48C4}};
    // Fills the 16-byte array after the password. A password has at least one character, so 15 pad
    // bytes are enough.
    static constexpr uint8_t kPad[15] = {0xBB, 0xFF, 0xFF, 0xBA, 0xFF, 0xFF, 0xB9, 0x80,
                                         0x00, 0xBE, 0x0F, 0x00, 0xBF, 0x0F, 0x00};

    // Key and verifier go into the document header; the array, derived from the password and the
    // key, is what changes the stream bytes.
    uint16_t key = 0;
    uint16_t verifier = 0;
    std::array<uint8_t, 16> array{};

    explicit WordXorScheme(const std::u16string &password) {
        Bytes p;  // the written form: low byte, or the high one when it is 0
        // Characters after the fifteenth are ignored, as the tables have no rows for them.
        for (std::size_t i = 0; i < password.size() && i < 15; ++i) {
            const auto c = static_cast<uint16_t>(password[i]);
            // U+0416 gives 0x16, while U+0400, whose low byte is 0, gives 0x04.
            p.push_back(static_cast<uint8_t>((c & 0xFF) != 0 ? c & 0xFF : c >> 8));
        }
        // An empty password would make the index n - 1 below wrap around.
        if (p.empty()) throw std::invalid_argument("XOR obfuscation needs a password");
        const std::size_t n = p.size();
        key = kInitial[n - 1];
        // Rows are aligned to the end of the password: three characters use rows 12, 13 and 14.
        // Each set bit among the low seven XORs in its column; bit 7 has no column and is ignored.
        for (std::size_t i = 0; i < n; ++i)
            for (unsigned bit = 0; bit < 7; ++bit)
                if ((static_cast<unsigned>(p[i]) >> bit) & 1u) key = static_cast<uint16_t>(key ^ kMatrix[15 - n + i][bit]);
        // Over the length byte and the characters, last character first.
        for (std::size_t i = n + 1; i-- > 0;) {
            // Index 0 stands for the length byte, which is therefore mixed in last.
            const uint8_t b = i == 0 ? static_cast<uint8_t>(n) : p[i - 1];
            const unsigned v = verifier;
            // Rotates left within 15 bits before the XOR, so bit 14 comes back as bit 0: 0x4001
            // turns into 0x0003.
            verifier = static_cast<uint16_t>((((v >> 14) & 1u) | ((v << 1) & 0x7FFFu)) ^ b);
        }
        verifier = static_cast<uint16_t>(verifier ^ 0xCE4B);
        // Password then pad, each byte XORed with the key's low (even
        // position) or high (odd) byte and rotated right by one.
        for (std::size_t i = 0; i < 16; ++i) {
            const uint8_t source = i < n ? p[i] : kPad[i - n];
            const auto half = static_cast<uint8_t>(i % 2 == 0 ? key & 0xFF : key >> 8);
            const auto v = static_cast<uint8_t>(source ^ half);
            // The bit shifted out on the right returns at the top: 0x03 becomes 0x81.
            array[i] = static_cast<uint8_t>((v >> 1) | (v << 7));
        }
    }
    // From stream offset `first`: a byte is XORed with array[offset mod 16]
    // unless it is 0 or equal to that array byte.
    void apply(Bytes &bytes, std::size_t first) const {
        for (std::size_t at = first; at < bytes.size(); ++at) {
            // The index follows the stream offset, not the distance from first: starting at 68,
            // the first byte uses array[4].
            const uint8_t x = array[at % 16];
            // The two exceptions make the operation its own inverse. A changed byte is neither 0
            // nor x afterwards, so a second pass changes it back, and a skipped byte is skipped
            // again.
            if (bytes[at] != 0 && bytes[at] != x) bytes[at] = static_cast<uint8_t>(bytes[at] ^ x);
        }
    }
};

Bytes obfuscateWordDocument(const Bytes &plain, const std::u16string &password) {
    const WordXorScheme scheme(password);
    return rebuild(plain, [&](std::vector<std::pair<std::u16string, Bytes>> &streams) {
        bool word = false;
        for (auto &[name, bytes] : streams) {
            // An exception from here leaves rebuild before the builder has produced anything, so
            // no half-changed file is returned.
            if (name == u"Workbook" || name == u"Book" || name == u"PowerPoint Document")
                throw std::invalid_argument("only Word documents are XOR-obfuscated here");
            if (name == u"WordDocument") {
                if (bytes.size() < 68) throw std::invalid_argument("WordDocument without a FibBase");
                // fEncrypted and fObfuscated; lKey = key << 16 | verifier.
                bytes[0x0B] = static_cast<uint8_t>(bytes[0x0B] | 0x81);
                // The key is in the upper half: key 0x1234 and verifier 0xABCD are stored as CD AB
                // 34 12.
                const uint32_t lKey = (uint32_t{scheme.key} << 16) | scheme.verifier;
                for (std::size_t i = 0; i < 4; ++i) bytes[0x0E + i] = static_cast<uint8_t>(lKey >> (8 * i));
                // Header fields set above lie below offset 68 and so stay readable; the rest of
                // the stream is changed.
                scheme.apply(bytes, 68);  // the first 68 bytes stay plain
                word = true;
            }
            // These streams have no plain header, so they are changed from their first byte.
            if (name == u"1Table" || name == u"0Table" || name == u"Data") scheme.apply(bytes, 0);
        }
        // Checked after the loop, since the streams can come in any order.
        if (!word) throw std::invalid_argument("no WordDocument stream");
    });
}

}  // namespace

std::vector<uint8_t> encryptBinaryDocument(const std::vector<uint8_t> &plain, TestCipher cipher,
                                           const std::u16string &password) {
    // Handled first because it needs no libgcrypt, and because Rc4Scheme treats every cipher other
    // than Rc4 as CryptoAPI.
    if (cipher == TestCipher::WordXor) return obfuscateWordDocument(plain, password);
    ensureGcrypt();
    const Rc4Scheme scheme(cipher, password);
    return rebuild(plain, [&](std::vector<std::pair<std::u16string, Bytes>> &streams) {
        // These point into the list of streams. They stay valid because the callback changes
        // stream contents but adds or removes no list elements.
        Bytes *table = nullptr;
        Bytes *word = nullptr;
        Bytes *presentation = nullptr;
        Bytes *user = nullptr;
        for (auto &[name, bytes] : streams) {
            if (name == u"Workbook") bytes = encryptWorkbook(bytes, scheme);
            if (name == u"WordDocument") word = &bytes;
            if (name == u"1Table" || name == u"0Table") table = &bytes;
            if (name == u"PowerPoint Document") presentation = &bytes;
            if (name == u"Current User") user = &bytes;
        }
        if (presentation != nullptr && user != nullptr) {
            // encryptPresentation derives its block keys and its session container from the
            // CryptoAPI form of the scheme, so plain RC4 is refused.
            if (cipher != TestCipher::Rc4CryptoApi) throw std::invalid_argument("PowerPoint encrypts with RC4 CryptoAPI");
            encryptPresentation(*presentation, *user, scheme);
        }
        // Workbooks and presentations are finished here; what follows needs both Word streams.
        if (word == nullptr || table == nullptr) return;
        // fEncrypted; the header opens the table stream; FibBase stays plain.
        (*word)[0x0B] = static_cast<uint8_t>((*word)[0x0B] | 0x01);
        const Bytes h = scheme.header();
        // Kept from after the flag was set, so the restored header carries it. The stream must
        // hold at least these 68 bytes.
        const Bytes fib(word->begin(), word->begin() + 68);
        // The whole stream is encrypted and the header put back, so byte 68 uses position 68 of
        // block 0's key stream and not its start.
        scheme.apply(word->data(), word->size(), 512);
        std::copy(fib.begin(), fib.end(), word->begin());
        // The header goes in front before encryption, because it counts in the key stream
        // position. With the 52-byte RC4 header, the table's first byte is encrypted at offset 52;
        // the plain header is then copied back over the start.
        Bytes t = cat(h, *table);
        scheme.apply(t.data(), t.size(), 512);
        std::copy(h.begin(), h.end(), t.begin());
        *table = std::move(t);
    });
}

std::vector<uint8_t> encryptPackage(const std::vector<uint8_t> &package, const std::u16string &password,
                                    uint32_t spinCount) {
    ensureGcrypt();
    Bytes keySalt(16), passwordSalt(16), secret(32), verifierInput(16);
    for (std::size_t i = 0; i < 16; ++i) {
        // Fixed patterns stand where random bytes would normally be. The password salt feeds the
        // password hash and serves as IV for the three wrapped values; the key salt is used for
        // the segment IVs.
        keySalt[i] = static_cast<uint8_t>(i * 3 + 1);
        passwordSalt[i] = static_cast<uint8_t>(0x80 + i);
        verifierInput[i] = static_cast<uint8_t>(0x55 ^ i);
    }
    for (std::size_t i = 0; i < 32; ++i) secret[i] = static_cast<uint8_t>(0xC0 + i);
    // MS-OFFCRYPTO 2.3.4.11 with SHA-512.
    Bytes h = hash(GCRY_MD_SHA512, cat(passwordSalt, utf16le(password)));
    // The counter goes before the previous hash, and its order matters to a reader that repeats
    // this. A spin count of 0 leaves just the first hash.
    for (uint32_t i = 0; i < spinCount; ++i) h = hash(GCRY_MD_SHA512, cat(le32(i), h));
    // Each purpose has its own 8-byte block key, so one password hash yields three different AES
    // keys. The 64-byte digest is cut to the 32 bytes AES-256 takes.
    auto derive = [&](Bytes blockKey) {
        Bytes k = hash(GCRY_MD_SHA512, cat(h, blockKey));
        k.resize(32);
        return k;
    };
    const Bytes encInput = aesCbc(derive({0xfe, 0xa7, 0xd2, 0x76, 0x3b, 0x4b, 0x9e, 0x79}), passwordSalt, verifierInput);
    // The input and its hash, encrypted under separate keys, let a reader test a password without
    // touching the package. The 64-byte hash fills whole blocks, so nothing is padded.
    const Bytes encValue = aesCbc(derive({0xd7, 0xaa, 0x0f, 0x6d, 0x30, 0x61, 0x34, 0x4e}), passwordSalt,
                                  hash(GCRY_MD_SHA512, verifierInput));
    // The password protects only this key; the package itself is encrypted with secret.
    const Bytes encKey = aesCbc(derive({0x14, 0x6e, 0x0b, 0xe7, 0xab, 0xac, 0xd0, 0xd6}), passwordSalt, secret);
    // The sizes and algorithm names here describe what the code above and below does, so a change
    // to a salt, hash or key length has to be made in both places.
    const std::string xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n"
        "<encryption xmlns=\"http://schemas.microsoft.com/office/2006/encryption\" "
        "xmlns:p=\"http://schemas.microsoft.com/office/2006/keyEncryptor/password\">"
        "<keyData saltSize=\"16\" blockSize=\"16\" keyBits=\"256\" hashSize=\"64\" cipherAlgorithm=\"AES\" "
        "cipherChaining=\"ChainingModeCBC\" hashAlgorithm=\"SHA512\" saltValue=\"" + base64(keySalt) + "\"/>"
        "<keyEncryptors><keyEncryptor uri=\"http://schemas.microsoft.com/office/2006/keyEncryptor/password\">"
        "<p:encryptedKey spinCount=\"" + std::to_string(spinCount) + "\" saltSize=\"16\" blockSize=\"16\" "
        "keyBits=\"256\" hashSize=\"64\" cipherAlgorithm=\"AES\" cipherChaining=\"ChainingModeCBC\" "
        "hashAlgorithm=\"SHA512\" saltValue=\"" + base64(passwordSalt) + "\" encryptedVerifierHashInput=\"" +
        base64(encInput) + "\" encryptedVerifierHashValue=\"" + base64(encValue) + "\" encryptedKeyValue=\"" +
        base64(encKey) + "\"/></keyEncryptor></keyEncryptors></encryption>";
    Bytes info;
    // Version 4.4 and a flags word come before the XML, which follows directly without a length or
    // terminator.
    append16(info, 4);
    append16(info, 4);
    append32(info, 0x40);
    info.insert(info.end(), xml.begin(), xml.end());
    // MS-OFFCRYPTO 2.3.4.15: 4096-byte segments, IV = SHA-512(keySalt + index).
    Bytes stream;
    // The true length as eight bytes, low half first. A reader needs it to cut off the zero
    // padding of the last segment.
    append32(stream, static_cast<uint32_t>(package.size()));
    append32(stream, 0);
    // A 5000-byte package gives segments of 4096 and 904 bytes. The second is padded to 912, so
    // the stream has 8 + 4096 + 912 = 5016 bytes. An empty package leaves just the length.
    for (std::size_t at = 0, segment = 0; at < package.size(); at += 4096, ++segment) {
        // The IV depends on the segment number, so a segment can be decrypted without the ones
        // before it.
        Bytes iv = hash(GCRY_MD_SHA512, cat(keySalt, le32(static_cast<uint32_t>(segment))));
        iv.resize(16);
        const Bytes part(package.begin() + static_cast<std::ptrdiff_t>(at),
                         package.begin() + static_cast<std::ptrdiff_t>(std::min(package.size(), at + 4096)));
        const Bytes enc = aesCbc(secret, iv, part);
        stream.insert(stream.end(), enc.begin(), enc.end());
    }
    CfbBuilder b;
    b.addStream(b.root(), u"EncryptionInfo", info);
    b.addStream(b.root(), u"EncryptedPackage", stream);
    return b.build();
}

}  // namespace varnoq::test
