// Tests that need something from outside the build (the corpus of real
// documents, LibreOffice) skip without it on a developer's machine. With
// VARNOQ_REQUIRE_CORPUS=1, as CI runs, its absence fails the test instead:
// a run there cannot pass by having tested nothing.
//
//   if (!corpus::available()) VARNOQ_SKIP_OR_FAIL() << "no corpus at " << dir;
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace varnoq::test {

inline bool externalsRequired() {
    const char *value = std::getenv("VARNOQ_REQUIRE_CORPUS");
    return value != nullptr && std::strcmp(value, "1") == 0;
}

inline ::testing::TestPartResult::Type missingExternalResult() {
    return externalsRequired() ? ::testing::TestPartResult::kFatalFailure : ::testing::TestPartResult::kSkip;
}

inline const char *missingExternalPrefix() {
    return externalsRequired() ? "required (VARNOQ_REQUIRE_CORPUS=1) and missing:" : "";
}

}  // namespace varnoq::test

// Returns from the test (or SetUp) as GTEST_SKIP() or FAIL() does; the
// message streams after it.
#define VARNOQ_SKIP_OR_FAIL()                                                                                \
    return ::testing::internal::AssertHelper(::varnoq::test::missingExternalResult(), __FILE__, __LINE__, \
                                             ::varnoq::test::missingExternalPrefix()) = ::testing::Message()
