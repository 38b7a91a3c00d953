// A main-window logic over the fakes, with the signature resources present
// and a temporary folder, ready for start-up or a scan.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "app/trovel_logic.h"
#include "tests/app/fakes.h"

namespace varnoq::app::testing {

class AppFixture : public ::testing::Test {
protected:
    AppFixture() : platform(log), engine(log), view(log) {
        platform.resources[SignatureFile::Index] = {0x11, 0x22, 0x33};
        platform.resources[SignatureFile::Signatures] = {0x44, 0x55};
    }
    ~AppFixture() override {
        if (logic) {
            logic->onDestroy();
            logic.reset();
        }
    }
    MainWindowLogic &window() {
        if (!logic) logic = std::make_unique<MainWindowLogic>(view, platform, engine);
        return *logic;
    }
    // Runs a Scan and waits for its worker (the fake view serves nothing).
    void scanAndWait() {
        window().scanCommand();
        window().waitForWorkers();
    }
    EventLog log;
    FakePlatform platform;
    FakeEngine engine;
    FakeView view;
    std::unique_ptr<MainWindowLogic> logic;
};

}  // namespace varnoq::app::testing
