// Writes signature databases for tests: the two files exactly as
// varnoq-sigtool build writes them (same encoder, same cipher), or with
// chosen damage (a header byte, a cut, a different record count).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "engine/signatures/signature_database.h"
#include "engine/signatures/signature_format.h"

namespace varnoq::test {

// Category and platform codes of the name tables that tests use most.
inline constexpr uint8_t kCategoryVirus = 45;
inline constexpr uint8_t kPlatformMacro = 28;
inline constexpr uint8_t kPlatformMSWord = 14;
inline constexpr uint8_t kPlatformMSOffice = 30;
inline constexpr uint8_t kPlatformMSExcel = 32;
inline constexpr uint8_t kPlatformMSPPoint = 33;

// A sub-signature over these pattern bytes (anchor and CRC-32 computed);
// the pattern needs at least 4 bytes (std::invalid_argument otherwise).
SubSignature patternSub(std::string_view pattern, uint32_t offset = 0, uint16_t slack = 0);

class SignatureDatabaseWriter {
public:
    // Appends one record; the result is its identifier (position).
    uint32_t add(const sigfile::Definition &definition);
    // A signature of one sub-signature; the name composes to
    // "Virus." + platform + nameText.
    uint32_t add(SignatureGroup group, std::string_view nameText, const SubSignature &sub,
                 uint8_t platform = kPlatformMSWord, uint8_t category = kCategoryVirus);
    // The pattern anywhere in the first 64 KiB of a span (offset 0, slack 65535).
    uint32_t addPattern(SignatureGroup group, std::string_view nameText, std::string_view pattern,
                        uint8_t platform = kPlatformMSWord);

    const std::vector<sigfile::Definition> &definitions() const { return definitions_; }
    // Whole file images with this build's keys (std::runtime_error when the
    // definitions cannot be encoded).
    sigfile::Images images() const;

    // qz100031.qzi / qz100031.qzr in the folder (created when missing).
    void writeFolder(const std::filesystem::path &folder) const;
    void writeFiles(const std::filesystem::path &index, const std::filesystem::path &signatures) const;

private:
    std::vector<sigfile::Definition> definitions_;
};

// Writes bytes to a file (truncating); throws std::runtime_error when it cannot.
void writeFileBytes(const std::filesystem::path &path, const std::vector<uint8_t> &bytes);

}  // namespace varnoq::test
