#include "tests/support/cfb_assertions.h"

#include <algorithm>
#include <sstream>

#include "testing/cfb_order.h"

namespace varnoq::test {

::testing::AssertionResult cfbOrderHolds(const std::vector<uint8_t> &directory) {
    const auto problems = cfbOrderProblems(directory);
    if (problems.empty()) return ::testing::AssertionSuccess();
    std::ostringstream out;
    out << problems.size() << " problem(s) with the MS-CFB sibling order:";
    for (const auto &p : problems) out << "\n  " << p.text;
    return ::testing::AssertionFailure() << out.str();
}

::testing::AssertionResult cfbFileOrderHolds(const std::vector<uint8_t> &file) {
    const auto image = cfbDirectoryImage(file);
    if (image.empty()) return ::testing::AssertionFailure() << "the file's directory cannot be read";
    return cfbOrderHolds(image);
}

::testing::AssertionResult sameBytes(const std::vector<uint8_t> &expected, const std::vector<uint8_t> &actual) {
    if (expected == actual) return ::testing::AssertionSuccess();
    auto failure = ::testing::AssertionFailure();
    if (expected.size() != actual.size())
        failure << "sizes differ: expected " << expected.size() << ", actual " << actual.size() << "; ";
    const size_t common = std::min(expected.size(), actual.size());
    for (size_t i = 0; i < common; ++i) {
        if (expected[i] != actual[i]) {
            failure << "first difference at offset " << i << ": expected 0x" << std::hex
                    << static_cast<unsigned>(expected[i]) << ", actual 0x" << static_cast<unsigned>(actual[i]);
            break;
        }
    }
    return failure;
}

}  // namespace varnoq::test
