// GoogleTest assertions over the compound-file helpers of testing/: the
// sibling order of a directory, and byte-wise equality that names the first
// difference instead of dumping both images.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace varnoq::test {

::testing::AssertionResult cfbOrderHolds(const std::vector<uint8_t> &directory);
::testing::AssertionResult cfbFileOrderHolds(const std::vector<uint8_t> &file);
::testing::AssertionResult sameBytes(const std::vector<uint8_t> &expected, const std::vector<uint8_t> &actual);

}  // namespace varnoq::test
