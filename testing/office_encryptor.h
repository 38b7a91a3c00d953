// Encrypts test documents the way Office does, on libgcrypt: Excel
// 97-2003 workbooks (FILEPASS with RC4 or RC4 CryptoAPI), Word 97-2003
// documents (RC4 or RC4 CryptoAPI header in the table stream, or XOR
// obfuscation keyed by the FIB's lKey), PowerPoint
// 97-2003 presentations (RC4 CryptoAPI per persist object) and OOXML
// packages (ECMA-376 Agile with AES-256 and SHA-512). Written from the
// format documents apart from the engine's decryptor; the corpus tests
// check both against documents made by Office.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace varnoq::test {

// WordXor: Word 97-2003 XOR obfuscation (Word documents only).
enum class TestCipher { Rc4, Rc4CryptoApi, WordXor };

// A copy of a plain compound document (from the test-document builders)
// with its "Workbook", "WordDocument" (and table) or "PowerPoint
// Document" (RC4 CryptoAPI only) streams encrypted
// under password. Everything else stays as it was (VBA storages are never
// encrypted).
std::vector<uint8_t> encryptBinaryDocument(const std::vector<uint8_t> &plain, TestCipher cipher,
                                           const std::u16string &password);

// A compound file holding "EncryptionInfo" (agile, AES-256, SHA-512, the
// given spin count) and "EncryptedPackage" for the package bytes.
std::vector<uint8_t> encryptPackage(const std::vector<uint8_t> &package, const std::u16string &password,
                                    uint32_t spinCount = 1000);

}  // namespace varnoq::test
