// Writes ZIP packages (Office Open XML) from C++ calls, through libzip:
// members stored or deflated, in the order added. The OOXML helpers write
// the content types and relationships parts; test_documents.h builds whole
// .docm/.xlsm/.pptm/.xlsb/.docx test documents from them.
//
//   PackageBuilder p;
//   p.add("[Content_Types].xml", contentTypesXml({{"rels", kRelsType}}, {}));
//   std::vector<uint8_t> zip = p.build();
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace varnoq::test {

class PackageBuilder {
public:
    PackageBuilder &add(std::string name, std::vector<uint8_t> bytes, bool deflate = true);
    PackageBuilder &add(std::string name, std::string_view text, bool deflate = true);
    // Drops a member added before (to make a damaged package).
    PackageBuilder &remove(std::string_view name);
    std::vector<uint8_t> build() const;

private:
    struct Entry {
        std::string name;
        std::vector<uint8_t> bytes;
        bool deflate;
    };
    std::vector<Entry> entries_;
};

// [Content_Types].xml: Default (extension, type) and Override (part name
// with its leading "/", type) entries. prefix: element prefix bound to the
// content-types namespace ("" for the default namespace).
std::string contentTypesXml(const std::vector<std::pair<std::string, std::string>> &defaults,
                            const std::vector<std::pair<std::string, std::string>> &overrides,
                            std::string_view prefix = "");

struct RelationshipEntry {
    std::string id;
    std::string type;  // full URI
    std::string target;
    bool external = false;
};
std::string relationshipsXml(const std::vector<RelationshipEntry> &relationships);

// Relationship type URIs as Office writes them.
namespace reltype {
inline constexpr std::string_view kOfficeDocument =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument";
inline constexpr std::string_view kStrictOfficeDocument =
    "http://purl.oclc.org/ooxml/officeDocument/relationships/officeDocument";
inline constexpr std::string_view kVbaProject = "http://schemas.microsoft.com/office/2006/relationships/vbaProject";
inline constexpr std::string_view kWordVbaData = "http://schemas.microsoft.com/office/2006/relationships/wordVbaData";
inline constexpr std::string_view kVbaSignature =
    "http://schemas.microsoft.com/office/2006/relationships/vbaProjectSignature";
inline constexpr std::string_view kMacroSheet = "http://schemas.microsoft.com/office/2006/relationships/xlMacrosheet";
inline constexpr std::string_view kWorksheet =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet";
inline constexpr std::string_view kStrictWorksheet = "http://purl.oclc.org/ooxml/officeDocument/relationships/worksheet";
inline constexpr std::string_view kCalcChain =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/calcChain";
inline constexpr std::string_view kOleObject =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/oleObject";
inline constexpr std::string_view kPackage = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/package";
inline constexpr std::string_view kSlide = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/slide";
}  // namespace reltype

}  // namespace varnoq::test
