// The signature database: loading both files, composing names, the nine
// group lists and the record identifiers.
#include "engine/signatures/signature_database.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "engine/signatures/signature_format.h"
#include "engine/signatures/signature_index.h"
#include "platform/platform.h"
#include "varnoq/varnoq.h"

namespace varnoq {

namespace {

constexpr NamePrefix kCategoryPrefixes[] = {
    {0, ""},
    {1, "AdTool."},
    {2, "AdWare."},
    {3, "Backdoor."},
    {4, "BadJoke."},
    {5, "Constructor."},
    {6, "DoS."},
    {7, "Email-Flooder."},
    {8, "Email-Worm."},
    {9, "Exploit."},
    {10, "Flooder."},
    {11, "HackTool."},
    {12, "Hoax."},
    {13, "IM-Flooder."},
    {14, "IM-Worm."},
    {15, "IRC-Worm."},
    {16, "Joke."},
    {17, "Malware."},
    {18, "NetTool."},
    {19, "Net-Worm."},
    {20, "Nuker."},
    {21, "P2P-Worm."},
    {22, "Packed."},
    {23, "Porn-Dialer."},
    {24, "Porn-Downloader."},
    {25, "Porn-Tool."},
    {26, "RiskTool."},
    {27, "Rootkit."},
    {28, "SMS-Flooder."},
    {29, "Sniffer."},
    {30, "SpamTool."},
    {31, "Spoofer."},
    {32, "Trojan."},
    {33, "Trojan-AOL."},
    {34, "Trojan-ArcBomb."},
    {35, "Trojan-Clicker."},
    {36, "Trojan-DDoS."},
    {37, "Trojan-Downloader."},
    {38, "Trojan-Dropper."},
    {39, "Trojan-IM."},
    {40, "Trojan-Notifier."},
    {41, "Trojan-Proxy."},
    {42, "Trojan-PSW."},
    {43, "Trojan-Spy."},
    {44, "VirTool."},
    {45, "Virus."},
    {46, "Worm."},
    {kPrefixEndMarker, ""},
};

// Code 29 has no row.
constexpr NamePrefix kPlatformPrefixes[] = {
    {0, ""},
    {1, "ARP."},
    {2, "ASF."},
    {3, "ASP."},
    {4, "BAT."},
    {5, "DOS."},
    {6, "HTML."},
    {7, "IIS."},
    {8, "IRC."},
    {9, "Java."},
    {10, "JS."},
    {11, "Linux."},
    {12, "MSIL."},
    {13, "MSOutlook."},
    {14, "MSWord."},
    {15, "NSIS."},
    {16, "Perl."},
    {17, "PHP."},
    {18, "Ruby."},
    {19, "Unix."},
    {20, "VBS."},
    {21, "Win16."},
    {22, "Win32."},
    {23, "Win9x."},
    {24, "Boot."},
    {25, "OS2."},
    {26, "FreeBSD."},
    {27, "Script."},
    {28, "Macro."},
    {30, "MSOffice."},
    {31, "MSAccess."},
    {32, "MSExcel."},
    {33, "MSPPoint."},
    {34, "MSProject."},
    {35, "MSVisio."},
    {kPrefixEndMarker, ""},
};

static_assert(std::size(kCategoryPrefixes) == 47 + 1);
static_assert(std::size(kPlatformPrefixes) == 35 + 1);

// Appends text to the name at position len, never past the terminator.
void appendName(char *out, std::size_t &len, std::string_view text) {
    const std::size_t room = limits::kVirusNameSize - 1 - len;
    const std::size_t n = std::min(text.size(), room);
    if (n == 0) return;
    std::memcpy(out + len, text.data(), n);
    len += n;
}

}  // namespace

std::span<const NamePrefix> categoryPrefixes() { return kCategoryPrefixes; }
std::span<const NamePrefix> platformPrefixes() { return kPlatformPrefixes; }

std::string_view prefixText(std::span<const NamePrefix> table, uint8_t code) {
    for (const NamePrefix &row : table) {
        if (row.code == code) return row.text;
        if (row.code == kPrefixEndMarker) break;
    }
    return {};
}

void composeVirusName(const uint8_t *indexRecord, char out[64]) {
    std::memset(out, 0, limits::kVirusNameSize);
    if (indexRecord == nullptr) return;
    std::size_t len = 0;
    appendName(out, len, prefixText(kCategoryPrefixes, indexRecord[sigfile::kIndexCategoryOffset]));
    appendName(out, len, prefixText(kPlatformPrefixes, indexRecord[sigfile::kIndexPlatformOffset]));
    // The name text ends at its first zero byte or after all 20 bytes.
    const auto *text = reinterpret_cast<const char *>(indexRecord + sigfile::kIndexNameOffset);
    std::size_t n = 0;
    while (n < limits::kNameTextSize && text[n] != 0) ++n;
    appendName(out, len, std::string_view(text, n));
}

SignatureDatabase::SignatureDatabase() = default;

SignatureDatabase::~SignatureDatabase() { unload(); }

int32_t SignatureDatabase::loadFolder(const std::u16string &folder) {
    // An empty folder would name the root of the file system.
    if (folder.empty()) return ENGINE_E_PATH;
    std::u16string base = folder;
    // Windows: "/" becomes "\"; on POSIX "/" is the separator and "\" is an
    // ordinary character of a name, so the folder stays as given.
    if (platform::kSeparator != u'/') std::replace(base.begin(), base.end(), u'/', platform::kSeparator);
    if (base.back() != platform::kSeparator) base.push_back(platform::kSeparator);
    std::u16string index = base, signatures = base;
    for (const char *p = sigfile::kIndexFileName; *p != 0; ++p) index.push_back(static_cast<char16_t>(*p));
    for (const char *p = sigfile::kSignatureFileName; *p != 0; ++p) signatures.push_back(static_cast<char16_t>(*p));
    return loadDatabase(platform::fromUtf16(index), platform::fromUtf16(signatures));
}

int32_t SignatureDatabase::loadFolder(const std::filesystem::path &folder) {
    // The native form as given: no round trip through UTF-16.
    using Native = std::filesystem::path::string_type;
    using Unit = std::filesystem::path::value_type;
    Native base = folder.native();
    if (base.empty()) return ENGINE_E_PATH;
    const auto separator = static_cast<Unit>(platform::kSeparator);
    if (separator != Unit('/')) std::replace(base.begin(), base.end(), Unit('/'), separator);
    if (base.back() != separator) base.push_back(separator);
    std::filesystem::path index(base), signatures(base);
    index += sigfile::kIndexFileName;
    signatures += sigfile::kSignatureFileName;
    return loadDatabase(index, signatures);
}

int32_t SignatureDatabase::loadFiles(const std::filesystem::path *index, const std::filesystem::path *signatures) {
    if (isLoaded() || index == nullptr || signatures == nullptr) return ENGINE_OK;
    try {
        return loadDatabase(*index, *signatures) == ENGINE_OK ? ENGINE_OK : ENGINE_E_LOAD;
    } catch (...) {
        return ENGINE_E_EXCEPTION;
    }
}

namespace {

// Adds every record of checked clear bodies, in file order.
void addAll(SignatureDatabase &engine, const sigfile::ClearBodies &bodies,
            std::array<SignatureList, limits::kSignatureGroups> &groups) {
    // One allocation per group instead of a growth series; without the
    // memory, entries are still added (or skipped) one by one.
    std::array<std::size_t, limits::kSignatureGroups> counts{};
    for (uint32_t i = 0; i < bodies.count; ++i) {
        const uint8_t g = bodies.signatureRecord(i)[sigfile::kRecordGroupOffset];
        if (g < limits::kSignatureGroups) ++counts[g];
    }
    for (std::size_t g = 0; g < groups.size(); ++g) {
        try {
            groups[g].reserve(groups[g].size() + counts[g]);
        } catch (const std::bad_alloc &) {
        }
    }
    for (uint32_t i = 0; i < bodies.count; ++i) {
        char name[limits::kVirusNameSize];
        composeVirusName(bodies.indexRecord(i), name);
        const uint8_t *record = bodies.signatureRecord(i);
        // A record that cannot be stored is skipped; loading goes on.
        (void)engine.addEntry(record, name, record[sigfile::kRecordGroupOffset]);
    }
}

}  // namespace

int32_t SignatureDatabase::loadDatabase(const std::filesystem::path &index, const std::filesystem::path &signatures) {
    sigfile::ClearBodies bodies;
    bool opened = false;
    const int32_t status = sigfile::readFiles(index, signatures, sigfile::Keys{}, bodies, opened);
    if (status != ENGINE_OK || !opened) return status;
    addAll(*this, bodies, groups_);
    buildIndexes();
    loaded_ = 1;
    return ENGINE_OK;
}

int32_t SignatureDatabase::loadImages(const uint8_t *index, std::size_t indexSize, const uint8_t *signatures,
                               std::size_t signaturesSize) {
    // A null image of size 0 is an empty file; with bytes it is a fault.
    if ((index == nullptr && indexSize != 0) || (signatures == nullptr && signaturesSize != 0))
        return ENGINE_E_ARGUMENT;
    sigfile::ClearBodies bodies;
    bool opened = false;
    const int32_t status =
        sigfile::readImages(index, indexSize, signatures, signaturesSize, sigfile::Keys{}, bodies, opened);
    if (status != ENGINE_OK || !opened) return status;
    addAll(*this, bodies, groups_);
    buildIndexes();
    loaded_ = 1;
    return ENGINE_OK;
}

int32_t SignatureDatabase::addEntry(const uint8_t *record, const char *name, uint32_t group) {
    if (record == nullptr || name == nullptr) return ENGINE_E_ARGUMENT;
    SignatureEntry entry;
    entry.identifier = entryCounter_;
    entry.attributeA = record[sigfile::kRecordAttributeAOffset];
    entry.attributeB = record[sigfile::kRecordAttributeBOffset];
    entry.group = record[sigfile::kRecordGroupOffset];
    for (std::size_t i = 0; i < entry.subs.size(); ++i)
        entry.subs[i] =
            sigfile::decodeSubSignature(record + sigfile::kRecordSubsOffset + i * sigfile::kSubSignatureSize);
    std::memcpy(entry.name.data(), name, entry.name.size());
    // Always terminated, so the 64-byte answer field is too.
    entry.name.back() = 0;
    if (group < limits::kSignatureGroups) {
        try {
            groups_[group].index.reset();  // built over the entries as they were
            groups_[group].push_back(entry);
        } catch (const std::bad_alloc &) {
            return ENGINE_E_NO_MEMORY;  // not stored, not counted
        }
    }
    ++entryCounter_;
    return ENGINE_OK;
}

void SignatureDatabase::buildIndexes() {
    // A group of a few entries is walked faster than it is looked up: the
    // walk compares one anchor per entry and position, the index does
    // about three entries' worth of work per position. Without memory for
    // an index the group is walked as well; the answers are the same.
    for (SignatureList &list : groups_)
        list.index = list.size() >= SignatureIndex::kWorthwhileEntries ? SignatureIndex::build(list) : nullptr;
}

int32_t SignatureDatabase::unload() {
    for (SignatureList &list : groups_) {
        list.index.reset();
        SignatureList().swap(list);
    }
    loaded_ = 0;
    entryCounter_ = 0;
    return ENGINE_OK;
}

}  // namespace varnoq
