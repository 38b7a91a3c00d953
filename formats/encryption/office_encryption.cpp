/*
 * Reads how an Office document says it is encrypted and fills in plain descriptions of it; no key
 * is derived and nothing is decrypted here. parseEncryptionHeader looks at the version pair and
 * either reads the RC4 fields itself or hands over to the CryptoAPI or the agile XML parser. The
 * Excel and PowerPoint finders first locate the header bytes inside their streams and then pass
 * them to that same function, except for Excel's XOR scheme, which they fill in directly.
 * parseWordFib only reads the flags and key field at the start of a Word stream. An encrypted
 * document that cannot be handled comes back as a header with scheme Unsupported and a reason,
 * while an empty optional from a finder means that no usable sign of encryption was found. The
 * functions share no state, so they can be called in any order.
 */
#include "formats/encryption/office_encryption.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <string_view>

#include "base/byte_buffer.h"
#include "formats/excel/biff_records.h"
#include "formats/format_limits.h"

namespace varnoq {

namespace {

// MS-OFFCRYPTO 2.3.2 EncryptionHeader.Flags
constexpr uint32_t kFlagCryptoApi = 0x04;
// Refused when set in either copy of the flags, the one before the header or the one inside it.
constexpr uint32_t kFlagExternal = 0x10;
constexpr uint32_t kFlagAes = 0x20;
// MS-OFFCRYPTO 2.3.2 AlgID
constexpr uint32_t kAlgRc4 = 0x6801;
constexpr uint32_t kAlgAes128 = 0x660E;
constexpr uint32_t kAlgAes192 = 0x660F;
constexpr uint32_t kAlgAes256 = 0x6610;
constexpr uint32_t kAlgSha1 = 0x8004;

// Takes the header by value and returns it changed, so whatever was parsed before the refusal
// (version, flags, sizes) stays readable in the result.
EncryptionHeader unsupported(EncryptionHeader h, const char *why) {
    h.scheme = CipherScheme::Unsupported;
    h.problem = why;
    return h;
}

// Copies n bytes, by default the whole array. With a smaller n the tail of the array keeps its old
// content, and on failure nothing is written.
template <std::size_t N>
bool copyArray(const uint8_t *bytes, uint32_t length, uint32_t offset, std::array<uint8_t, N> &out, uint32_t n = N) {
    if (n > N || !fits(length, offset, n)) return false;
    std::memcpy(out.data(), bytes + offset, n);
    return true;
}

// MS-OFFCRYPTO 2.3.5.1 / 2.3.4.5: Version, Flags, HeaderSize, EncryptionHeader, EncryptionVerifier.
EncryptionHeader parseCryptoApi(EncryptionHeader h, const uint8_t *bytes, uint32_t length) {
    // These flags at offset 4 stand before the header; c.flags below is the header's own copy at
    // offset 12. Only the external bit is looked at in both.
    uint32_t flags = 0, headerSize = 0;
    if (!loadLe32(bytes, length, 4, flags) || !loadLe32(bytes, length, 8, headerSize))
        return unsupported(h, "truncated header");
    CryptoApiHeader &c = h.cryptoApi;
    // The subtraction below clamps its operand, so a stream shorter than 12 bytes leaves 0 bytes
    // available instead of wrapping round to a huge number.
    constexpr uint32_t kHeaderStart = 12;
    // Flags, SizeExtra, AlgID, AlgIDHash, KeySize, ProviderType, Reserved1, Reserved2 (32 bytes), then CSPName.
    if (headerSize < 32 || headerSize > length - std::min<uint32_t>(length, kHeaderStart))
        return unsupported(h, "header size out of range");
    // The results of these four loads can be ignored: the range check has shown that at least 32
    // bytes follow offset 12, and the last load ends at offset 32.
    loadLe32(bytes, length, kHeaderStart, c.flags);
    loadLe32(bytes, length, kHeaderStart + 8, c.algId);
    loadLe32(bytes, length, kHeaderStart + 12, c.algIdHash);
    loadLe32(bytes, length, kHeaderStart + 16, c.keyBits);
    // The verifier follows the header directly, wherever the variable-length provider name ends.
    // Relative to it: salt size at 0, salt at 4, encrypted verifier at 20, hash size at 36,
    // encrypted hash at 40.
    const uint32_t verifier = kHeaderStart + headerSize;
    uint32_t saltSize = 0;
    if (!loadLe32(bytes, length, verifier, saltSize) || saltSize != 16) return unsupported(h, "salt size is not 16");
    if (!copyArray(bytes, length, verifier + 4, c.salt) || !copyArray(bytes, length, verifier + 20, c.encryptedVerifier) ||
        !loadLe32(bytes, length, verifier + 36, c.verifierHashSize))
        return unsupported(h, "truncated verifier");
    if ((c.flags & kFlagExternal) != 0 || (flags & kFlagExternal) != 0) return unsupported(h, "external key");
    const bool aes = (c.flags & kFlagAes) != 0;
    const uint32_t hashBytes = aes ? 32u : 20u;  // AES pads the SHA-1 hash to two blocks
    // The stored hash size is that of the plain SHA-1 value, 20, for both ciphers; only the number
    // of encrypted bytes differs. RC4 therefore fills just the first 20 bytes.
    if (c.verifierHashSize != 20 || !copyArray(bytes, length, verifier + 40, c.encryptedVerifierHash, hashBytes))
        return unsupported(h, "truncated verifier hash");
    // Counted from the version field. With a 32-byte header and RC4 the verifier starts at 44, so
    // the total is 44 + 40 + 20 = 104. It is set before the algorithm checks, so a refusal below
    // still carries it.
    h.headerSize = verifier + 40 + hashBytes;
    if (c.algIdHash != 0 && c.algIdHash != kAlgSha1) return unsupported(h, "hash algorithm is not SHA-1");
    if (aes) {
        // The algorithm id fixes the key size, and the size field must agree with it. An unknown
        // id gives 0 and is refused even if the size field is 0 too.
        const uint32_t want = c.algId == kAlgAes128 ? 128u : c.algId == kAlgAes192 ? 192u : c.algId == kAlgAes256 ? 256u : 0u;
        if (want == 0 || c.keyBits != want) return unsupported(h, "AES key size does not match the algorithm");
        h.scheme = CipherScheme::Ecma376Standard;
        return h;
    }
    // An algorithm id of 0 is accepted as RC4 only when the CryptoAPI flag is set; without either
    // there is nothing to tell the cipher from.
    if ((c.flags & kFlagCryptoApi) == 0 && c.algId == 0) return unsupported(h, "no cipher named");
    if (c.algId != 0 && c.algId != kAlgRc4) return unsupported(h, "cipher is not RC4");
    // A size of 0 stands for the 40-bit default. It has to be replaced before the range check,
    // which would refuse it.
    if (c.keyBits == 0) c.keyBits = 40;
    if (c.keyBits < 40 || c.keyBits > 128 || c.keyBits % 8 != 0) return unsupported(h, "RC4 key size out of range");
    h.scheme = CipherScheme::Rc4CryptoApi;
    return h;
}

// ---- agile XML: attributes of two elements, read without a DOM ----

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
        s.remove_prefix(1);
    return s;
}

// The attributes of the first start tag whose local name is `local` and
// which passes `accept`. Bounded by the text: each step moves forward.
struct Attributes {
    // Names and values are views into the searched XML, so they are valid only as long as that
    // text; text() and binary() make the copies that outlive it.
    std::vector<std::pair<std::string_view, std::string_view>> items;
    std::optional<std::string_view> get(std::string_view name) const {
        for (const auto &[k, v] : items)
            if (k == name) return v;
        return std::nullopt;
    }
};

// A matching tag without the `required` attribute is passed over and the search goes on, whereas a
// malformed attribute in a matching tag ends it with no result. An empty `required` accepts the
// first matching tag.
std::optional<Attributes> findElement(std::string_view xml, std::string_view local, std::string_view required) {
    std::size_t at = 0;
    while ((at = xml.find('<', at)) != std::string_view::npos) {
        ++at;
        std::size_t nameEnd = at;
        while (nameEnd < xml.size() && xml[nameEnd] != ' ' && xml[nameEnd] != '>' && xml[nameEnd] != '/' &&
               xml[nameEnd] != '\t' && xml[nameEnd] != '\r' && xml[nameEnd] != '\n')
            ++nameEnd;
        // A closing tag never matches: the name stops at its slash and is empty. The namespace
        // prefix is cut off, so p:encryptedKey is found as encryptedKey whatever prefix the
        // document chose.
        std::string_view name = xml.substr(at, nameEnd - at);
        if (const auto colon = name.rfind(':'); colon != std::string_view::npos) name.remove_prefix(colon + 1);
        if (name != local) continue;
        Attributes a;
        std::string_view rest = xml.substr(nameEnd);
        for (;;) {
            rest = trimmed(rest);
            if (rest.empty() || rest.front() == '>' || rest.front() == '/') break;
            const auto eq = rest.find('=');
            // Also guarantees that a character follows the equals sign, which the quote test reads
            // next.
            if (eq == std::string_view::npos || eq + 1 >= rest.size()) return std::nullopt;
            const std::string_view key = rest.substr(0, eq);
            const char quote = rest[eq + 1];
            if (quote != '"' && quote != '\'') return std::nullopt;
            // The value ends at the same kind of quote that opened it, so the other kind may occur
            // inside, as may '>' and '/'.
            const auto close = rest.find(quote, eq + 2);
            if (close == std::string_view::npos) return std::nullopt;
            a.items.emplace_back(key, rest.substr(eq + 2, close - eq - 2));
            rest.remove_prefix(close + 1);
        }
        if (required.empty() || a.get(required)) return a;
    }
    return std::nullopt;
}

bool number(const Attributes &a, std::string_view name, uint32_t &out) {
    const auto v = a.get(name);
    // Ten digits are enough for any 32-bit value and cannot overflow the 64-bit sum. 4294967296
    // also has ten digits, so the range still has to be checked after the loop.
    if (!v || v->empty() || v->size() > 10) return false;
    uint64_t n = 0;
    for (const char c : *v) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + static_cast<uint64_t>(c - '0');
    }
    if (n > 0xFFFFFFFFu) return false;
    out = static_cast<uint32_t>(n);
    return true;
}

// Fails only when the attribute is absent; an empty value is accepted and stored as an empty
// string.
bool text(const Attributes &a, std::string_view name, std::string &out) {
    const auto v = a.get(name);
    if (!v) return false;
    out.assign(v->begin(), v->end());
    return true;
}

// `out` is replaced only after the whole value has decoded. An empty value succeeds and gives no
// bytes.
bool binary(const Attributes &a, std::string_view name, std::vector<uint8_t> &out) {
    const auto v = a.get(name);
    if (!v) return false;
    auto decoded = decodeBase64(std::string(*v));
    if (!decoded) return false;
    out = std::move(*decoded);
    return true;
}

// MS-OFFCRYPTO 2.3.4.10: Version 4.4, Reserved 0x40, then the XML.
EncryptionHeader parseAgile(EncryptionHeader h, const uint8_t *bytes, uint32_t length) {
    // Must come before the subtractions below, which would wrap for fewer than 8 bytes.
    if (length <= 8) return unsupported(h, "empty descriptor");
    if (length - 8 > limits::kMaxEncryptionDescriptor) return unsupported(h, "descriptor too large");
    const std::string_view xml(reinterpret_cast<const char *>(bytes + 8), length - 8);
    // Asking for an attribute as well as a name selects the right element: an encryptedKey without
    // spinCount is skipped in favour of a later one that has it.
    const auto keyData = findElement(xml, "keyData", "saltValue");
    const auto key = findElement(xml, "encryptedKey", "spinCount");
    if (!keyData || !key) return unsupported(h, "descriptor without key data or password key");
    AgileHeader &g = h.agile;
    // The chain stops at the first failure, leaving the later fields at their defaults. Algorithm
    // names and sizes are stored as read and not compared with any list here.
    const bool ok = binary(*keyData, "saltValue", g.keyDataSalt) && number(*keyData, "blockSize", g.blockSize) &&
                    number(*keyData, "keyBits", g.keyBits) && text(*keyData, "cipherAlgorithm", g.cipherAlgorithm) &&
                    text(*keyData, "cipherChaining", g.cipherChaining) &&
                    text(*keyData, "hashAlgorithm", g.hashAlgorithm) && number(*key, "spinCount", g.spinCount) &&
                    number(*key, "blockSize", g.passwordBlockSize) && number(*key, "keyBits", g.passwordKeyBits) &&
                    text(*key, "hashAlgorithm", g.passwordHashAlgorithm) &&
                    text(*key, "cipherAlgorithm", g.passwordCipherAlgorithm) &&
                    text(*key, "cipherChaining", g.passwordCipherChaining) &&
                    binary(*key, "saltValue", g.passwordSalt) &&
                    binary(*key, "encryptedVerifierHashInput", g.encryptedVerifierHashInput) &&
                    binary(*key, "encryptedVerifierHashValue", g.encryptedVerifierHashValue) &&
                    binary(*key, "encryptedKeyValue", g.encryptedKeyValue);
    if (!ok) return unsupported(h, "descriptor attributes missing or malformed");
    h.headerSize = length;
    h.scheme = CipherScheme::Ecma376Agile;
    return h;
}

}  // namespace

// There is no default case, so a compiler that warns about switches can point out a newly added
// scheme. Unsupported and values outside the enumeration share the final return.
const char *cipherSchemeName(CipherScheme scheme) {
    switch (scheme) {
    case CipherScheme::XorObfuscation: return "xor";
    case CipherScheme::Rc4: return "rc4";
    case CipherScheme::Rc4CryptoApi: return "rc4-cryptoapi";
    case CipherScheme::Ecma376Standard: return "ecma376-standard";
    case CipherScheme::Ecma376Agile: return "ecma376-agile";
    case CipherScheme::Unsupported: break;
    }
    return "unsupported";
}

EncryptionHeader parseEncryptionHeader(const uint8_t *bytes, uint32_t length) {
    EncryptionHeader h;
    if (!loadLe16(bytes, length, 0, h.versionMajor) || !loadLe16(bytes, length, 2, h.versionMinor))
        return unsupported(h, "truncated version");
    if (h.versionMajor == 1 && h.versionMinor == 1) {
        // MS-OFFCRYPTO 2.3.6.1
        if (!copyArray(bytes, length, 4, h.rc4.salt) || !copyArray(bytes, length, 20, h.rc4.encryptedVerifier) ||
            !copyArray(bytes, length, 36, h.rc4.encryptedVerifierHash))
            return unsupported(h, "truncated RC4 header");
        // The version takes 4 bytes, followed by salt, verifier and verifier hash of 16 each: 4 +
        // 3 * 16 = 52.
        h.headerSize = 52;
        h.scheme = CipherScheme::Rc4;
        return h;
    }
    if (h.versionMajor == 4 && h.versionMinor == 4) return parseAgile(h, bytes, length);
    if (h.versionMajor >= 2 && h.versionMajor <= 4 && h.versionMinor == 2) return parseCryptoApi(h, bytes, length);
    if (h.versionMinor == 3 && (h.versionMajor == 3 || h.versionMajor == 4)) return unsupported(h, "extensible encryption");
    return unsupported(h, "unknown encryption version");
}

std::optional<WordFib> parseWordFib(const uint8_t *bytes, uint32_t length) {
    // MS-DOC 2.5.2 FibBase: wIdent 0, nFib 2, flags 0x0A, lKey 0x0E.
    WordFib f;
    uint16_t flags = 0;
    // The key field ends at byte 18, so a shorter stream gives no result even if its identifier is
    // right.
    if (!loadLe16(bytes, length, 0, f.ident) || !loadLe16(bytes, length, 2, f.nFib) ||
        !loadLe16(bytes, length, 0x0A, flags) || !loadLe32(bytes, length, 0x0E, f.lKey))
        return std::nullopt;
    if (f.ident != 0xA5EC && f.ident != 0xA5DC) return std::nullopt;
    f.encrypted = (flags & 0x0100) != 0;
    f.tableOne = (flags & 0x0200) != 0;
    f.obfuscated = (flags & 0x8000) != 0;
    // Word 6 writes nFib 101..105; Word 97 and later 0x00C1 and above.
    f.word97 = f.nFib >= 0x00C1;
    return f;
}

std::optional<FilePass> findFilePass(const uint8_t *bytes, uint32_t length) {
    // Every record whose header fits, its data as far as the stream holds
    // it; the globals end at EOF.
    biff::RecordReader reader(bytes, length);
    for (uint32_t records = 0; records < limits::kMaxGlobalsRecords; ++records) {
        const auto record = reader.next();
        if (!record) return std::nullopt;
        // The declared length, which may be more than the stream holds; reads of the body are
        // bounded by `available` instead.
        const uint16_t size = record->length;
        if (record->type == kBiffFilePass) {
            const uint32_t available = reader.available(*record);
            FilePass f;
            f.recordPosition = static_cast<uint32_t>(record->position);
            f.dataLength = size;
            const uint8_t *body = bytes + record->data();
            uint16_t first = 0;
            // BIFF8 bodies start with wEncryptionType (0 XOR, 1 RC4); a BIFF5
            // body is the 4-byte XOR key and verifier alone.
            if (size == 4 || !loadLe16(body, available, 0, first) || (first != 0 && first != 1)) {
                // Size 4 is tested before the type because a BIFF5 key may itself be 0 or 1 and
                // would look like a BIFF8 type. Any other first value, or a body too short to hold
                // one, is taken as BIFF5 as well.
                f.biff8 = false;
                f.header.scheme = CipherScheme::XorObfuscation;
                if (!loadLe16(body, available, 0, f.header.xorObfuscation.key) ||
                    !loadLe16(body, available, 2, f.header.xorObfuscation.verifier))
                    f.header = unsupported(f.header, "truncated XOR header");
                return f;
            }
            if (first == 0) {
                f.header.scheme = CipherScheme::XorObfuscation;
                if (!loadLe16(body, available, 2, f.header.xorObfuscation.key) ||
                    !loadLe16(body, available, 4, f.header.xorObfuscation.verifier))
                    f.header = unsupported(f.header, "truncated XOR header");
                return f;
            }
            // The type was read from the body, so at least 2 bytes are available and the
            // subtraction cannot wrap. The version field follows the type directly.
            f.header = parseEncryptionHeader(body + 2, available - 2);
            return f;
        }
    }
    return std::nullopt;
}

std::optional<PowerPointEncryption> findPowerPointEncryption(const uint8_t *currentUser, uint32_t currentUserLength,
                                                             const uint8_t *document, uint32_t documentLength) {
    PowerPointEncryption p;
    // MS-PPT 2.3.2 CurrentUserAtom: 8-byte header, size, headerToken, offsetToCurrentEdit.
    uint32_t token = 0, edit = 0;
    p.tokenSaysEncrypted = loadLe32(currentUser, currentUserLength, 12, token) && token == kPptEncryptedToken;
    if (!loadLe32(currentUser, currentUserLength, 16, edit)) {
        if (!p.tokenSaysEncrypted) return std::nullopt;
        p.header = unsupported(EncryptionHeader{}, "no current edit");
        return p;
    }
    // MS-PPT 2.3.3 UserEditAtom chain, newest first; 2.3.4 PersistDirectoryAtom.
    std::map<uint32_t, uint32_t> seen;  // persist id -> position, the first (newest) edit wins
    bool haveSession = false;
    std::vector<uint32_t> visited;
    for (uint32_t edits = 0; edits < limits::kMaxUserEdits && edit != 0; ++edits) {
        // Positions are checked before any sum is formed from them.
        if (edit >= documentLength || std::find(visited.begin(), visited.end(), edit) != visited.end()) break;
        visited.push_back(edit);
        uint16_t type = 0;
        uint32_t length = 0, lastEdit = 0, directory = 0, session = 0;
        if (!loadLe16(document, documentLength, edit + 2, type) || type != 0x0FF5 ||
            !loadLe32(document, documentLength, edit + 4, length) || length < 28 ||
            !loadLe32(document, documentLength, edit + 8 + 8, lastEdit) ||
            !loadLe32(document, documentLength, edit + 8 + 12, directory))
            break;
        // Only the newest edit, the first one visited, can name the session, and only if its atom
        // is long enough to hold the field at body offset 28.
        if (edits == 0 && length >= 32 && loadLe32(document, documentLength, edit + 8 + 28, session)) {
            haveSession = true;
            p.cryptSessionId = session;
        }
        uint32_t directoryLength = 0;
        if (directory < documentLength && loadLe16(document, documentLength, directory + 2, type) && type == 0x1772 &&
            loadLe32(document, documentLength, directory + 4, directoryLength)) {
            // Cannot wrap, since the length field just before it was read from inside the
            // document. The end is summed in 64 bits because directoryLength comes unchecked from
            // the file.
            const uint32_t begin = directory + 8;
            const uint32_t end = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{begin} + directoryLength, documentLength));
            for (uint32_t at = begin; at + 4 <= end;) {
                const uint32_t entry = le32(document + at);
                // The low 20 bits are the first id, the high 12 the number of positions that
                // follow. 0x00300001 gives first 1 and count 3, so the next three words are the
                // positions of objects 1, 2 and 3.
                const uint32_t first = entry & 0xFFFFFu;
                const uint32_t count = entry >> 20;
                at += 4;
                for (uint32_t k = 0; k < count && at + 4 <= end; ++k, at += 4) {
                    if (seen.size() < limits::kMaxPersistObjects) seen.emplace(first + k, le32(document + at));
                }
            }
        }
        // Reached even when the directory was unusable, so older edits still contribute their
        // objects. An offset of 0 ends the chain, and the visited list stops one that loops.
        edit = lastEdit;
    }
    if (!p.tokenSaysEncrypted && !haveSession) return std::nullopt;
    // The map is ordered by key, so the objects come out in ascending id order without duplicates.
    p.persistObjects.assign(seen.begin(), seen.end());
    for (const auto &[id, position] : p.persistObjects) {
        if (!haveSession || id != p.cryptSessionId) continue;
        uint16_t type = 0;
        uint32_t size = 0;
        if (position >= documentLength || !loadLe16(document, documentLength, position + 2, type) ||
            type != kPptCryptSession10 ||
            !loadLe32(document, documentLength, position + 4, size))
            break;
        p.cryptSessionPosition = position;
        // At most documentLength, because the size field before it was read successfully; the
        // remaining length below therefore cannot go negative, and an oversized container is cut
        // at the document's end.
        const uint32_t body = position + 8;
        // Its body is the encryption header (RC4 CryptoAPI).
        p.header = parseEncryptionHeader(document + body, std::min<uint32_t>(size, documentLength - body));
        return p;
    }
    // An edit that names a session which is not there only counts when
    // the token says encrypted too.
    if (!p.tokenSaysEncrypted) return std::nullopt;
    p.header = unsupported(EncryptionHeader{}, "no CryptSession10Container");
    return p;
}

// Whitespace is skipped anywhere and missing padding is accepted, but other foreign characters,
// more than two '=' or data after one give no result. Empty text gives an empty vector.
std::optional<std::vector<uint8_t>> decodeBase64(const std::string &text) {
    std::vector<uint8_t> out;
    out.reserve(text.size() / 4 * 3);
    uint32_t accumulator = 0;
    int bits = 0;
    std::size_t padding = 0;
    for (const char c : text) {
        int v = -1;
        if (c >= 'A' && c <= 'Z') v = c - 'A';
        else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
        else if (c >= '0' && c <= '9') v = c - '0' + 52;
        else if (c == '+') v = 62;
        else if (c == '/') v = 63;
        else if (c == '=') { ++padding; continue; }
        else if (c == ' ' || c == '\r' || c == '\n' || c == '\t') continue;
        else return std::nullopt;
        if (padding != 0) return std::nullopt;  // data after padding
        // Never more than 12 of these bits are still needed, so the mask only drops used ones. For
        // "QUI=" the values 16, 20 and 8 give 1044 after two characters, and 1044 >> 4 is 65; the
        // third leads to 66 and leaves 2 bits, which are dropped.
        accumulator = ((accumulator << 6) | static_cast<uint32_t>(v)) & 0xFFFFFFu;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<uint8_t>(accumulator >> bits));
        }
    }
    if (padding > 2) return std::nullopt;
    return out;
}

}  // namespace varnoq
