// The shipped default database: bin/qz3 and the embedded copy hold the same
// files, and each test string is found by its group, anywhere in the first
// 64 KiB of a span.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "engine/signatures/signature_database.h"
#include "engine/signatures/signature_match.h"
#include "signatures/embedded_signatures.h"
#include "testing/test_virus_strings.h"
#include "varnoq/varnoq.h"

namespace fs = std::filesystem;
using varnoq::SignatureDatabase;

namespace {

// A path that cannot be opened gives an empty vector and no error, since the iterators of a failed
// stream compare equal to the end at once. A test that compares contents therefore needs its own
// check for emptiness, as the ASSERT_FALSE on the index below.
std::vector<uint8_t> readAll(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// One database shared by the tests of this file and loaded on the first call. EXPECT only records
// a failed load, so the reference is returned either way, and the next call tries again while
// isLoaded() is false.
SignatureDatabase &embeddedDatabase() {
    static SignatureDatabase db;
    if (!db.isLoaded()) {
        const auto index = varnoq::embedded::descrambled(varnoq::embedded::indexFile());
        const auto records = varnoq::embedded::descrambled(varnoq::embedded::signatureFile());
        EXPECT_EQ(db.loadImages(index.data(), index.size(), records.data(), records.size()), ENGINE_OK);
    }
    return db;
}

TEST(DefaultSignatures, EmbeddedCopyIsTheBuiltFolderUnderTheResourceScramble) {
    const fs::path folder = fs::path(VARNOQ_BIN_DIR) / "qz3";
    const auto index = readAll(folder / "qz100031.qzi");
    const auto records = readAll(folder / "qz100031.qzr");
    ASSERT_FALSE(index.empty());
    EXPECT_EQ(varnoq::embedded::descrambled(varnoq::embedded::indexFile()), index);
    EXPECT_EQ(varnoq::embedded::descrambled(varnoq::embedded::signatureFile()), records);
    // The scrambled image is not the file itself.
    ASSERT_EQ(varnoq::embedded::indexFile().size, index.size());
    EXPECT_EQ(varnoq::embedded::indexFile().bytes[3], index[3] ^ varnoq::embedded::resourceKey());
    // XOR with 0 changes nothing: with a zero key the line above would also pass on an image that
    // was stored unscrambled.
    EXPECT_NE(varnoq::embedded::resourceKey(), 0);

    SignatureDatabase db;
    EXPECT_EQ(db.loadFolder(folder), ENGINE_OK);
    EXPECT_EQ(db.entryCounter(), embeddedDatabase().entryCounter());
}

TEST(DefaultSignatures, EntriesAreTheListedOnes) {
    const SignatureDatabase &db = embeddedDatabase();
    ASSERT_TRUE(db.isLoaded());
    // The loop below looks only at the front entry of each listed group, so this total is what
    // catches an extra entry behind a front one or in an unlisted group.
    EXPECT_EQ(db.entryCounter(), std::size(varnoq::test::kDefaultSignatures));
    for (const auto &t : varnoq::test::kDefaultSignatures) {
        const auto &group = db.group(t.group);
        // front() on an empty group is undefined, so the test has to stop here and not just record
        // the failure.
        ASSERT_FALSE(group.empty()) << t.name;
        EXPECT_EQ(group.front().identifier, t.identifier) << t.name;
        EXPECT_EQ(std::string(group.front().name.data()), t.name);
    }
    EXPECT_EQ(db.group(varnoq::SignatureGroup::MacroHeuristic).front().identifier,
              varnoq::test::kHeuristicIdentifier);
}

TEST(DefaultSignatures, EachTestStringMatchesOnlyItsOwnGroup) {
    const SignatureDatabase &db = embeddedDatabase();
    for (const auto &t : varnoq::test::kDefaultSignatures) {
        // An entry without a pattern has no string to plant in a span.
        if (t.pattern.empty()) continue;
        // At the start, in the middle and at the very end of the 64 KiB the
        // window covers, and in a span shorter than offset + slack.
        for (std::size_t at : {std::size_t{0}, std::size_t{1234}, std::size_t{65535}}) {
            // The 100 spaces keep the string off the end of the span. At 65535 only its first byte
            // lies inside the first 64 KiB, so this pins that a match has to start in the window,
            // not end in it.
            std::string span(at + t.pattern.size() + 100, ' ');
            span.replace(at, t.pattern.size(), t.pattern);
            // All groups get the same span, so a string that a second group also matches fails
            // here under that group's number.
            for (uint32_t g = 0; g < varnoq::limits::kSignatureGroups; ++g) {
                char name[64] = {};
                varnoq::ScanContext context;
                context.nameOut = name;
                const int found = varnoq::matchSignatures(reinterpret_cast<const uint8_t *>(span.data()),
                                                                   static_cast<uint32_t>(span.size()), &db.group(g),
                                                                   context);
                EXPECT_EQ(found, g == t.group ? 1 : 0) << t.name << " in group " << g << " at " << at;
                if (g == t.group) {
                    EXPECT_EQ(context.virusId, varnoq::kVirusIdBase + t.identifier);
                    EXPECT_EQ(std::string(name), t.name);
                }
            }
        }
        // Past the first 64 KiB + pattern the window does not reach.
        std::string far(65536 + t.pattern.size(), ' ');
        // The string starts at 65536, one past the last start that matched above, and ends exactly
        // with the span. Spaces fill everything before it.
        far.replace(65536, t.pattern.size(), t.pattern);
        varnoq::ScanContext context;
        EXPECT_EQ(varnoq::matchSignatures(reinterpret_cast<const uint8_t *>(far.data()),
                                                   static_cast<uint32_t>(far.size()), &db.group(t.group), context),
                  0)
            << t.name;
    }
}

}  // namespace
