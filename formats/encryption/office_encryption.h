// Recognition of password-protected Office documents: the encryption
// headers of Word, Excel and PowerPoint 97-2003 (and their 95-era forms)
// and of encrypted OOXML packages. Pure, bounded parsers over bytes; the
// key derivations and ciphers are elsewhere (engine/office_decryption).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace varnoq {

enum class CipherScheme : uint8_t {
    XorObfuscation,   // MS-OFFCRYPTO 2.3.7
    Rc4,              // MS-OFFCRYPTO 2.3.6, 40-bit, MD5
    Rc4CryptoApi,     // MS-OFFCRYPTO 2.3.5
    Ecma376Standard,  // MS-OFFCRYPTO 2.3.4.5, AES, SHA-1
    Ecma376Agile,     // MS-OFFCRYPTO 2.3.4.10, XML descriptor
    Unsupported,      // a header this reader does not know (or a damaged one)
};

// Stable short names (reports, the corpus table).
const char *cipherSchemeName(CipherScheme scheme);

// MS-OFFCRYPTO 2.3.6.1 RC4 encryption header (version 1.1).
struct Rc4Header {
    std::array<uint8_t, 16> salt{};
    std::array<uint8_t, 16> encryptedVerifier{};
    std::array<uint8_t, 16> encryptedVerifierHash{};
};

// MS-OFFCRYPTO 2.3.2 EncryptionHeader + 2.3.3 EncryptionVerifier: RC4
// CryptoAPI (2.3.5.1) and ECMA-376 Standard (2.3.4.5) share this layout.
struct CryptoApiHeader {
    uint32_t flags = 0;
    uint32_t algId = 0;
    uint32_t algIdHash = 0;
    uint32_t keyBits = 0;  // 0 means 40 for RC4
    std::array<uint8_t, 16> salt{};
    std::array<uint8_t, 16> encryptedVerifier{};
    uint32_t verifierHashSize = 0;
    std::array<uint8_t, 32> encryptedVerifierHash{};  // 20 bytes used by RC4, 32 by AES
};

// MS-OFFCRYPTO 2.3.4.10 agile descriptor: the keyData element and the
// password key encryptor.
struct AgileHeader {
    // keyData
    std::vector<uint8_t> keyDataSalt;
    uint32_t blockSize = 0;
    uint32_t keyBits = 0;
    std::string cipherAlgorithm;  // "AES" is the one read
    std::string cipherChaining;   // "ChainingModeCBC"
    std::string hashAlgorithm;    // "SHA1", "SHA512", ...
    // encryptedKey (password key encryptor)
    uint32_t spinCount = 0;
    uint32_t passwordBlockSize = 0;
    uint32_t passwordKeyBits = 0;
    std::string passwordHashAlgorithm;
    std::string passwordCipherAlgorithm;
    std::string passwordCipherChaining;
    std::vector<uint8_t> passwordSalt;
    std::vector<uint8_t> encryptedVerifierHashInput;
    std::vector<uint8_t> encryptedVerifierHashValue;
    std::vector<uint8_t> encryptedKeyValue;
};

struct XorHeader {
    uint16_t key = 0;       // Excel: FILEPASS key; Word: high half of lKey
    uint16_t verifier = 0;  // Excel: verificationBytes
    uint32_t wordKey = 0;   // Word: FibBase.lKey (the 32-bit verifier)
};

// One parsed header. `scheme` says which of the parts is filled.
struct EncryptionHeader {
    CipherScheme scheme = CipherScheme::Unsupported;
    uint16_t versionMajor = 0;
    uint16_t versionMinor = 0;
    uint32_t headerSize = 0;  // bytes of the header as stored (where it is the prefix of a stream)
    XorHeader xorObfuscation;
    Rc4Header rc4;
    CryptoApiHeader cryptoApi;
    AgileHeader agile;
    std::string problem;  // why Unsupported
};

// The binary header the 97-2003 formats and OOXML's "EncryptionInfo"
// stream start with: version 1.1 RC4, x.2 RC4 CryptoAPI or Standard, 4.4
// Agile. Never fails: an unknown or damaged header is Unsupported.
EncryptionHeader parseEncryptionHeader(const uint8_t *bytes, uint32_t length);

// ---- Word (MS-DOC 2.5.2 FibBase, 2.2.6) ----
inline constexpr uint32_t kWordPlainPrefix = 68;  // FibBase is never encrypted
struct WordFib {
    uint16_t ident = 0;
    uint16_t nFib = 0;
    bool encrypted = false;   // fEncrypted
    bool obfuscated = false;  // fObfuscated (XOR)
    bool tableOne = false;    // fWhichTblStm: "1Table" (else "0Table")
    uint32_t lKey = 0;
    bool word97 = false;      // nFib of Word 97 and later (Word 6/95 below)
};
std::optional<WordFib> parseWordFib(const uint8_t *bytes, uint32_t length);

// ---- Excel (MS-XLS 2.4.117 FilePass, 2.2.10) ----
inline constexpr uint16_t kBiffBof8 = 0x0809;
inline constexpr uint16_t kBiffFilePass = 0x002F;
struct FilePass {
    uint32_t recordPosition = 0;  // stream position of the record header
    uint16_t dataLength = 0;
    bool biff8 = true;            // BIFF5 FILEPASS is XOR without a type field
    EncryptionHeader header;
};
// The FILEPASS record of the workbook globals: looked for from position 0
// until EOF, the first BoundSheet8-free stretch of records that Excel
// writes it in (at most `limits::kMaxGlobalsRecords` records).
std::optional<FilePass> findFilePass(const uint8_t *bytes, uint32_t length);

// ---- PowerPoint (MS-PPT 2.3.7 CryptSession10Container) ----
inline constexpr uint16_t kPptCryptSession10 = 0x2F14;
inline constexpr uint32_t kPptEncryptedToken = 0xF3D1C4DFu;  // CurrentUserAtom.headerToken
struct PowerPointEncryption {
    bool tokenSaysEncrypted = false;  // from the "Current User" stream
    std::optional<uint32_t> cryptSessionPosition;  // the CryptSession10Container's stream position
    uint32_t cryptSessionId = 0;
    EncryptionHeader header;
    // Every persist object of the newest edit's view: (persist id, stream
    // position), in id order; each is encrypted on its own (MS-PPT 2.3.7).
    std::vector<std::pair<uint32_t, uint32_t>> persistObjects;
};
// currentUser: the "Current User" stream (may be null); document: the
// "PowerPoint Document" stream. The newest UserEditAtom names the
// CryptSession10Container through the persist directories, which (like
// the edits themselves) are never encrypted. Nothing when the token does
// not say encrypted and the edit names no CryptSession10Container.
std::optional<PowerPointEncryption> findPowerPointEncryption(const uint8_t *currentUser, uint32_t currentUserLength,
                                                             const uint8_t *document, uint32_t documentLength);

// ---- small helpers shared with the decryption ----
// The decoded bytes of base64 text (whitespace ignored); nothing on
// anything else.
std::optional<std::vector<uint8_t>> decodeBase64(const std::string &text);

}  // namespace varnoq
