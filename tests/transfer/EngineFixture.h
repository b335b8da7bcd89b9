#pragma once
// One engine per test, talking to a queue owner, with time-outs shortened so that a 60 s
// time-out passes in 1.2 s. TearDown checks that the engine freed itself and that no stream
// leaked.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "tests/transfer/TestServers.h"

namespace zav::test {

class EngineFixture : public ::testing::Test {
protected:
    void SetUp() override {
        engine = new TkvInternetFile(&owner, password);
        // One second of the engine's time-outs lasts 20 ms here: 60 s is 1.2 s, 30 s is 0.6 s.
        engine->TimeoutSecond = std::chrono::milliseconds(20);
    }
    void TearDown() override {
        if (engine != nullptr) engine->Shutdown();
        EXPECT_TRUE(WaitEnginesGone());
        // Streams handed back are the owner's to free; none may be left anywhere else.
        while (owner.Wait(std::chrono::milliseconds(0))) {
        }
        EXPECT_EQ(CountedStream::live.load(), 0);
    }
    // Queues `url` into a counted memory stream.
    bool Queue(const std::string& url, int64_t size = 0, int64_t offset = 0, bool packed = false) {
        std::unique_ptr<TStream> stream = std::make_unique<CountedStream>();
        return engine->QueueTransfer("", url, std::move(stream), packed, size, offset);
    }
    // The next WM_TRANSFER_DONE; fails the test when none comes.
    QueueOwner::Message Done() {
        auto m = owner.Wait(std::chrono::seconds(10));
        EXPECT_TRUE(m.has_value()) << "no WM_TRANSFER_DONE";
        if (!m) return {nullptr, -1};
        return std::move(*m);
    }

    QueueOwner owner;
    // The FTP log-in password of the engine; a fixture's constructor may set another.
    std::string password = "secret";
    TkvInternetFile* engine = nullptr;
};

}  // namespace zav::test
