// The package reader: part names, relationships, content types, namespaces
// by URI, and the limits that bound what a hostile ZIP can cost.
#include <gtest/gtest.h>

#include <pugixml.hpp>
#include <string>

#include "engine/limits.h"
#include "package/package_reader.h"
#include "testing/package_builder.h"
#include "testing/package_documents.h"
#include "testing/test_virus_strings.h"

using namespace varnoq;
using namespace varnoq::package;
using namespace varnoq::test;

namespace {

// An empty source stands for the package itself, and an empty expected name means that the target
// names no part.
struct TargetCase {
    const char *source;
    const char *target;
    const char *expected;
};

TEST(PackageNames, TargetsResolveAgainstTheirSourcePart) {
    // Targets resolve against the folder of the source part: from xl/worksheets/sheet1.xml,
    // "../embeddings/oleObject1.bin" drops worksheets and gives xl/embeddings/oleObject1.bin. The
    // rows also fix that a leading slash starts at the root, a doubled slash counts as one, a
    // backslash separates like a slash, %20 becomes a space and a fragment is dropped.
    const TargetCase cases[] = {
        {"word/document.xml", "vbaProject.bin", "word/vbaProject.bin"},
        {"word/document.xml", "/word/vbaProject.bin", "word/vbaProject.bin"},
        {"xl/worksheets/sheet1.xml", "../embeddings/oleObject1.bin", "xl/embeddings/oleObject1.bin"},
        {"xl/workbook.xml", "./worksheets/../macrosheets//sheet1.xml", "xl/macrosheets/sheet1.xml"},
        {"", "word/document.xml", "word/document.xml"},
        {"word/document.xml", "embeddings/Microsoft%20Word%20Document.docm", "word/embeddings/Microsoft Word Document.docm"},
        {"word/document.xml", "media/image1.png#frag", "word/media/image1.png"},
        {"word/document.xml", "../../outside.bin", ""},  // above the root: no part
        {"word/document.xml", "..\\evil.bin", "evil.bin"},
    };
    for (const TargetCase &c : cases)
        EXPECT_EQ(resolveTarget(c.source, c.target), c.expected) << c.source << " + " << c.target;
    // The name goes into a _rels folder beside the source and gains .rels. The empty source
    // follows the same rule, which leaves the bare _rels/.rels.
    EXPECT_EQ(relationshipsPartOf("word/document.xml"), "word/_rels/document.xml.rels");
    EXPECT_EQ(relationshipsPartOf(""), "_rels/.rels");
}

TEST(PackageNames, RelationshipTypesOfBothNamespacesAndNoOther) {
    EXPECT_TRUE(relationshipTypeIs(std::string(reltype::kOfficeDocument), "officeDocument"));
    EXPECT_TRUE(relationshipTypeIs(std::string(reltype::kStrictOfficeDocument), "officeDocument"));
    EXPECT_TRUE(relationshipTypeIs(std::string(reltype::kVbaProject), "vbaProject"));
    // The whole URI counts: an equal last segment under a foreign host is not enough.
    EXPECT_FALSE(relationshipTypeIs("http://example.com/relationships/vbaProject", "vbaProject"));
    EXPECT_FALSE(relationshipTypeIs(std::string(reltype::kVbaProject) + "X", "vbaProject"));
    EXPECT_FALSE(relationshipTypeIs(std::string(reltype::kVbaSignature), "vbaProject"));
}

TEST(PackageXml, ElementsAndAttributesMatchByNamespaceUriNotByPrefix) {
    pugi::xml_document doc;
    // The prefixes a and b share urn:one while the default namespace is urn:two, so a comparison
    // by prefix or by the raw qualified name would give wrong answers below.
    ASSERT_TRUE(doc.load_string("<a:root xmlns:a=\"urn:one\" xmlns=\"urn:two\" xmlns:b=\"urn:one\">"
                                "<child b:attr=\"q\" attr=\"plain\"/><a:child/><c:child xmlns:c=\"urn:three\"/></a:root>"));
    const pugi::xml_node root = doc.document_element();
    EXPECT_TRUE(elementIs(root, "urn:one", "root"));
    EXPECT_FALSE(elementIs(root, "urn:two", "root"));
    const pugi::xml_node first = root.first_child();
    EXPECT_TRUE(elementIs(first, "urn:two", "child"));  // the default namespace
    EXPECT_EQ(attributeValue(first, "urn:one", "attr"), "q");
    EXPECT_EQ(attributeValue(first, {}, "attr"), "plain");  // unprefixed: no namespace
    EXPECT_TRUE(elementIs(first.next_sibling(), "urn:one", "child"));
    // The prefix c is declared on this very element, so the lookup has to begin with the element's
    // own attributes before it goes up to its ancestors.
    EXPECT_TRUE(elementIs(first.next_sibling().next_sibling(), "urn:three", "child"));
}

TEST(PackageReader, ContentTypesMainPartAndRelationships) {
    const std::vector<uint8_t> bytes = docmDocument("Sub A()\r\nEnd Sub\r\n", PackageOptions{false, true});
    Package pkg;
    ASSERT_EQ(pkg.open(bytes.data(), bytes.size()), OpenStatus::Ok);
    EXPECT_EQ(pkg.mainPart(), "word/document.xml");
    // Content types come back folded to one case, so the expected constant goes through the same
    // folding.
    EXPECT_EQ(pkg.contentType("word/document.xml"), foldPartName(kDocmMainType));
    EXPECT_EQ(pkg.contentType("WORD/VBAPROJECT.BIN"), "application/vnd.ms-office.vbaproject");  // Default, any case
    EXPECT_EQ(pkg.contentType("word/vbaProjectSignature.bin"), "application/vnd.ms-office.vbaprojectsignature");
    // Lookup ignores case, but the member keeps the spelling stored in the ZIP. The assertion
    // stops the test before the next line would dereference null.
    ASSERT_NE(pkg.find("Word/VbaProject.bin"), nullptr);
    EXPECT_EQ(pkg.find("Word/VbaProject.bin")->name, "word/vbaProject.bin");
    const std::vector<Relationship> rels = pkg.relationships("word/vbaProject.bin");
    ASSERT_EQ(rels.size(), 2u);
    EXPECT_EQ(rels[0].target, "word/vbaData.xml");
    EXPECT_EQ(rels[1].target, "word/vbaProjectSignature.bin");
}

TEST(PackageReader, StrictPackagesAndPrefixedContentTypes) {
    const std::vector<uint8_t> strict = xlsmWorkbook("", "=HALT()", PackageOptions{true, false});
    Package pkg;
    ASSERT_EQ(pkg.open(strict.data(), strict.size()), OpenStatus::Ok);
    EXPECT_EQ(pkg.mainPart(), "xl/workbook.xml");

    PackageBuilder p;
    // The third argument puts the content type elements under the prefix ct, so the reader has to
    // recognise them by namespace.
    p.add("[Content_Types].xml", contentTypesXml({{"xml", "application/xml"}}, {}, "ct"));
    p.add("a.xml", "<a/>");
    const std::vector<uint8_t> prefixed = p.build();
    // The same Package object is opened a second time and must answer from the new bytes. No
    // relationships were added, so Ok does not depend on a main part.
    EXPECT_EQ(pkg.open(prefixed.data(), prefixed.size()), OpenStatus::Ok);
    EXPECT_EQ(pkg.contentType("a.xml"), "application/xml");
}

TEST(PackageReader, WhatIsNoPackage) {
    Package pkg;
    // The text starts with the signature of a local file header, so a check of the first four
    // bytes alone would take it for a ZIP.
    const std::string text = "PK\x03\x04 but no zip at all";
    EXPECT_EQ(pkg.open(reinterpret_cast<const uint8_t *>(text.data()), text.size()), OpenStatus::NotZip);
    PackageBuilder plain;
    plain.add("readme.txt", "a plain zip");
    const std::vector<uint8_t> zip = plain.build();
    EXPECT_EQ(pkg.open(zip.data(), zip.size()), OpenStatus::NotPackage);
    PackageBuilder wrong;
    wrong.add("[Content_Types].xml", "<Types xmlns=\"urn:not-the-content-types\"/>");
    const std::vector<uint8_t> wrongNs = wrong.build();
    EXPECT_EQ(pkg.open(wrongNs.data(), wrongNs.size()), OpenStatus::NotPackage);
    PackageBuilder broken;
    // The root element is not closed, so the XML does not parse.
    broken.add("[Content_Types].xml", "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">");
    const std::vector<uint8_t> unparsable = broken.build();
    EXPECT_EQ(pkg.open(unparsable.data(), unparsable.size()), OpenStatus::NotPackage);
}

TEST(PackageLimits, MemberReadsStopAtTheCallersLimitAndAtTheInflationBudget) {
    // A ZIP bomb in small: 200 MiB of zeros deflate to about 200 KiB, more
    // than 100 times the package plus the floor.
    const std::vector<uint8_t> zeros(200u << 20, 0);
    PackageBuilder p;
    p.add("[Content_Types].xml", contentTypesXml({{"bin", "application/octet-stream"}}, {}));
    p.add("small.bin", std::vector<uint8_t>(100, 1));
    p.add("bomb.bin", zeros);
    const std::vector<uint8_t> bytes = p.build();
    // Shows that the zeros were really deflated. Stored as they are, they would raise the package
    // size and the budget that grows with it, and the read below would not reach the limit.
    ASSERT_LT(bytes.size(), 2u << 20);
    Package pkg;
    ASSERT_EQ(pkg.open(bytes.data(), bytes.size()), OpenStatus::Ok);
    std::vector<uint8_t> out;
    // One byte over the limit is refused and exactly 100 passes. The refusal leaves the package
    // usable, as the next read shows.
    EXPECT_EQ(pkg.read(*pkg.find("small.bin"), out, 99), ReadStatus::TooLarge);
    EXPECT_EQ(pkg.read(*pkg.find("small.bin"), out, 100), ReadStatus::Ok);
    EXPECT_EQ(out.size(), 100u);
    EXPECT_EQ(pkg.read(*pkg.find("bomb.bin"), out, limits::kMaxInflatedPerMember), ReadStatus::InflateLimit);
    // The buffer held the 100 bytes of small.bin before this read; a stopped read must not leave
    // old or partial data.
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(pkg.inflateLimitReached());
    // The budget is spent for the rest of the package too.
    EXPECT_EQ(pkg.read(*pkg.find("small.bin"), out, 100), ReadStatus::InflateLimit);
}

TEST(PackageLimits, XmlPartsAndMemberCountAreBounded) {
    std::string huge = contentTypesXml({{"xml", "application/xml"}}, {});
    // "</Types>" is 8 characters, so the spaces go in just before the closing tag and the XML
    // stays well formed. The padding alone equals the limit, and the markup takes the part over
    // it.
    huge.insert(huge.size() - 8, std::string(limits::kMaxXmlPart, ' '));
    PackageBuilder big;
    big.add("[Content_Types].xml", huge);
    const std::vector<uint8_t> bigXml = big.build();
    Package pkg;
    EXPECT_EQ(pkg.open(bigXml.data(), bigXml.size()), OpenStatus::NotPackage);

    PackageBuilder many;
    many.add("[Content_Types].xml", contentTypesXml({}, {}));
    // The content types part is a member as well, so these additions make the total one more than
    // the limit.
    for (uint32_t i = 0; i < limits::kMaxPackageMembers; ++i) many.add("m" + std::to_string(i), "", false);
    const std::vector<uint8_t> tooMany = many.build();
    EXPECT_EQ(pkg.open(tooMany.data(), tooMany.size()), OpenStatus::TooManyMembers);
}

}  // namespace
