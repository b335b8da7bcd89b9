// The main thread's loop on a window's own queue (Windows, run under Wine): posted messages travel
// as PostMessage to the window with their stream, the timer is the window's SetTimer, Run is the
// GetMessage loop, and a window that goes takes nothing with it.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "packed/Exception.h"
#include "transfer/Streams.h"
#include "wizard/MessageLoop.h"

// Last: windows.h defines macros that must not meet the project's headers.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

namespace zav {
namespace {

using namespace std::chrono_literals;

// What reached the loop's Dispatch.
struct Delivered {
    uint32_t msg;
    int32_t lParam;
    std::string stream;  // the stream's bytes; "-" when there was none
};

std::unique_ptr<TStream> StreamOf(const std::string& bytes) {
    auto stream = std::make_unique<TMemoryStream>();
    stream->Write(bytes.data(), bytes.size());
    return stream;
}

std::string BytesOf(const TStream* stream) {
    if (stream == nullptr) return "-";
    const auto& data = static_cast<const TMemoryStream*>(stream)->Data();
    return std::string(data.begin(), data.end());
}

class Win32LoopTest : public ::testing::Test {
protected:
    void SetUp() override {
        WNDCLASSW windowClass{};
        windowClass.lpfnWndProc = &Win32LoopTest::WindowProc;
        windowClass.hInstance = ::GetModuleHandleW(nullptr);
        windowClass.lpszClassName = L"ZavLoopTest";
        ::RegisterClassW(&windowClass);  // fails harmlessly when an earlier test registered it
        window_ = ::CreateWindowExW(0, L"ZavLoopTest", L"", WS_OVERLAPPED, 0, 0, 10, 10, HWND_MESSAGE, nullptr,
                                    ::GetModuleHandleW(nullptr), nullptr);
        ASSERT_NE(window_, nullptr);
        current_ = this;
        loop_.Dispatch = [this](TMessage& m) {
            delivered_.push_back({m.Msg, m.LParam, BytesOf(m.WParam.get())});
            if (throwOn_ == m.LParam) throw Exception("feil i handleren");
            if (abortOn_ == m.LParam) throw EAbort();
        };
        loop_.OnUnhandled = [this](const std::string& text) { unhandled_.push_back(text); };
    }
    void TearDown() override {
        if (window_ != nullptr) {
            loop_.UseWindow(nullptr);
            ::DestroyWindow(window_);
        }
        current_ = nullptr;
    }

    // The window hands the loop its messages first, as the wizard's window does, and records what
    // came through it.
    static LRESULT CALLBACK WindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
        if (current_ != nullptr && hwnd == current_->window_) {
            if (msg == WM_TIMER || (msg >= WM_USER && msg < WM_APP)) current_->seenByWindow_.push_back(msg);
            if (current_->loop_.HandleWindowMessage(msg, wParam, lParam)) return 0;
        }
        return ::DefWindowProcW(hwnd, msg, wParam, lParam);
    }

    // Runs the loop until Quit, with a safety limit: a stuck loop fails instead of hanging.
    void RunFor(std::chrono::milliseconds limit) {
        const DWORD thread = ::GetCurrentThreadId();
        std::atomic<bool> done{false};
        std::atomic<bool> timedOut{false};
        std::thread watchdog([&] {
            const auto deadline = std::chrono::steady_clock::now() + limit;
            while (!done && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
            if (!done) {
                timedOut = true;
                ::PostThreadMessageW(thread, WM_QUIT, 0, 0);
            }
        });
        loop_.Run();
        done = true;
        watchdog.join();
        ASSERT_FALSE(timedOut) << "the loop did not end within " << limit.count() << " ms";
    }

    static inline Win32LoopTest* current_ = nullptr;
    HWND window_ = nullptr;
    TMessageLoop loop_;
    std::vector<Delivered> delivered_;
    std::vector<UINT> seenByWindow_;
    std::vector<std::string> unhandled_;
    int32_t throwOn_ = -1;
    int32_t abortOn_ = -1;
};

TEST_F(Win32LoopTest, MessagesPostedFromAnotherThreadArriveThroughTheWindowInOrder) {
    loop_.UseWindow(window_);
    std::thread engine([this] {
        loop_.Post(TMessage{WM_USER + 1, StreamOf("liste"), 0});
        loop_.Post(TMessage{WM_USER + 1, nullptr, 1});
        loop_.Post(TMessage{WM_USER + 2, nullptr, 0});
        loop_.PostCall([this] { loop_.Quit(); });
    });
    engine.join();

    RunFor(5s);

    ASSERT_EQ(delivered_.size(), 3u);
    EXPECT_EQ(delivered_[0].msg, WM_USER + 1u);
    EXPECT_EQ(delivered_[0].stream, "liste");
    EXPECT_EQ(delivered_[1].lParam, 1);
    EXPECT_EQ(delivered_[1].stream, "-");
    EXPECT_EQ(delivered_[2].msg, WM_USER + 2u);
    // They were real window messages, not the loop's own queue.
    EXPECT_EQ(std::count(seenByWindow_.begin(), seenByWindow_.end(), WM_USER + 1u), 2);
    EXPECT_EQ(std::count(seenByWindow_.begin(), seenByWindow_.end(), WM_USER + 2u), 1);
    EXPECT_TRUE(loop_.Quitting());
    // Run took the WM_QUIT that ended it: a message box shown afterwards must not end at once.
    MSG msg;
    EXPECT_FALSE(::PeekMessageW(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE)) << "Run left its WM_QUIT";
}

TEST_F(Win32LoopTest, TheTimerIsTheWindowsAndStopsWhenKilled) {
    loop_.UseWindow(window_);
    int ticks = 0;
    loop_.SetTimer(20ms, [&] {
        if (++ticks == 3) {
            loop_.KillTimer();
            loop_.PostCall([this] { loop_.Quit(); });
        }
    });

    RunFor(5s);

    EXPECT_EQ(ticks, 3);
    EXPECT_FALSE(loop_.TimerEnabled());
    EXPECT_GE(std::count(seenByWindow_.begin(), seenByWindow_.end(), static_cast<UINT>(WM_TIMER)), 3);
    // Killed: no further WM_TIMER for the loop's timer arrives.
    MSG msg;
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(::PeekMessageW(&msg, window_, WM_TIMER, WM_TIMER, PM_REMOVE));
}

TEST_F(Win32LoopTest, ErrorsInAHandlerAreGuardedAndTheLoopGoesOn) {
    loop_.UseWindow(window_);
    throwOn_ = 7;
    abortOn_ = 8;
    loop_.Post(TMessage{WM_USER + 1, StreamOf("a"), 7});
    loop_.Post(TMessage{WM_USER + 1, StreamOf("b"), 8});
    loop_.Post(TMessage{WM_USER + 1, StreamOf("c"), 9});
    loop_.PostCall([this] { loop_.Quit(); });

    RunFor(5s);

    ASSERT_EQ(delivered_.size(), 3u);
    EXPECT_EQ(delivered_[2].stream, "c");
    // The general error reaches the error box with its text; the silent abort shows nothing.
    EXPECT_EQ(unhandled_, std::vector<std::string>{"feil i handleren"});
}

TEST_F(Win32LoopTest, LeavingTheWindowTakesItsPendingMessagesBackWithTheirStreams) {
    loop_.UseWindow(window_);
    loop_.Post(TMessage{WM_USER + 1, StreamOf("fil"), 0});
    loop_.Post(TMessage{WM_USER + 2, nullptr, 0});

    loop_.UseWindow(nullptr);

    // Nothing is left in the window's queue ...
    MSG msg;
    EXPECT_FALSE(::PeekMessageW(&msg, window_, WM_USER + 1, WM_APP - 1, PM_NOREMOVE));
    // ... and the loop's own queue delivers both, the stream intact.
    loop_.PumpOnce(0ms);
    ASSERT_EQ(delivered_.size(), 2u);
    EXPECT_EQ(delivered_[0].stream, "fil");
    EXPECT_EQ(delivered_[1].msg, WM_USER + 2u);
    EXPECT_TRUE(seenByWindow_.empty());
    // Posts now go to the loop's own queue too.
    loop_.Post(TMessage{WM_USER + 1, nullptr, 3});
    EXPECT_FALSE(::PeekMessageW(&msg, window_, WM_USER + 1, WM_APP - 1, PM_NOREMOVE));
    loop_.PumpOnce(0ms);
    ASSERT_EQ(delivered_.size(), 3u);
    EXPECT_EQ(delivered_[2].lParam, 3);
}

TEST_F(Win32LoopTest, AMessageNumberOutsideTheFormsRangeIsDeliveredFromTheLoopsQueue) {
    // WM_USER itself is the dialog manager's DM_GETDEFID, which the wizard's window answers; the
    // loop keeps such a message on its own queue and wakes the window to deliver it.
    loop_.UseWindow(window_);
    loop_.Post(TMessage{WM_USER, nullptr, 5});
    loop_.PostCall([this] { loop_.Quit(); });

    RunFor(5s);

    ASSERT_EQ(delivered_.size(), 1u);
    EXPECT_EQ(delivered_[0].msg, static_cast<uint32_t>(WM_USER));
    EXPECT_EQ(delivered_[0].lParam, 5);
    EXPECT_EQ(std::count(seenByWindow_.begin(), seenByWindow_.end(), static_cast<UINT>(WM_USER)), 0);
}

}  // namespace
}  // namespace zav
