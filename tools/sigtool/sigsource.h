// The signature source format: the human-editable text that `build`
// compiles into the two signature files and `dump` prints them back as.
// README.md, "Signature source format", describes it.
//
//   # comment
//   signature Virus.MSWord.Example
//       group VbaModuleSource            # or a number 0-255
//       attributes 0 0                   # optional, bytes 4 and 5 of the record
//       sub offset=0 slack=512 "Sub AutoOpen()" 0D0A
//       sub offset=0 slack=0 length=20 anchor=0x41424344 crc=0x01234567
//   end
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/signatures/signature_format.h"

namespace varnoq::sigtool {

struct SourceEntry {
    sigfile::Definition definition;
    // Pattern bytes of each sub-signature when known (a raw sub-signature,
    // and every one read back from the files, has none).
    std::array<std::optional<std::string>, 3> patterns;
    // Sub-signatures written out; the rest of the record is zero.
    int subCount = 0;
    // Where the entry began ("signature" line).
    std::string file;
    int line = 0;
};

struct SourceError {
    std::string file;
    int line = 0;
    std::string message;
    std::string format() const;  // "file:line: error: message"
};

// Parses one source text; entries are appended in order, every error found
// is appended (parsing goes on after an error).
void parseSource(std::string_view text, const std::string &fileName, std::vector<SourceEntry> &entries,
                 std::vector<SourceError> &errors);

// "Virus.MSWord.Abc" → codes and text, or an error message. A part may be
// "<N>" for the bare code N (one without a row, or 0).
struct ParsedName {
    uint8_t category = 0;
    uint8_t platform = 0;
    std::string text;
};
std::optional<ParsedName> parseVirusName(std::string_view name, std::string &error);
// The source spelling of a record's name: table texts, "<N>" where the
// code has no non-empty row.
std::string formatVirusName(uint8_t category, uint8_t platform, std::string_view text);

// Group names of the format (Dormant ... MacroSheet); empty above 8.
std::string_view groupName(uint8_t group);

// Sub-signatures a record needs written: up to the last that is not all
// zero, and one for a matched group whose three are zero (so that `build`
// accepts it back).
int subCountFor(const sigfile::Definition &definition);
// A record read back from the files, as an entry.
SourceEntry entryFromDefinition(const sigfile::Definition &definition);

// One entry in the source format, ending with "end\n". With an
// identifier, a comment line naming it (and the virusId it reports) comes
// first.
std::string formatEntry(const SourceEntry &entry, std::optional<uint32_t> identifier);

}  // namespace varnoq::sigtool
