// A test suite whose tests share one engine loaded with the default
// signatures of the build: loaded once before the suite, dropped after it.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "varnoq/engine.hpp"

namespace varnoq::test {

template <typename Base = ::testing::Test>
class DefaultEngineSuite : public Base {
protected:
    static void SetUpTestSuite() {
        engine_ = std::make_unique<Engine>();
        ASSERT_EQ(engine_->loadFolder(std::filesystem::path(VARNOQ_BIN_DIR) / "qz3"), ENGINE_OK);
    }
    static void TearDownTestSuite() { engine_.reset(); }
    static inline std::unique_ptr<Engine> engine_;
};

}  // namespace varnoq::test
