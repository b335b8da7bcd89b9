#pragma once
// The main thread's message loop: posted window messages (from the engine's thread and from the
// form itself), the form's one timer, and the guard around every event that swallows the silent
// abort and hands any other error to the application's error box. A headless program and the
// tests pump it themselves; a window toolkit plugs its own wait in. On Windows a native window
// puts the loop on its own message queue (UseWindow): posted messages become PostMessage to that
// window, the timer becomes SetTimer, and Run is the GetMessage/DispatchMessage loop.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "transfer/Streams.h"

namespace zav {

// The silent abort: ends the current event at once, and the loop swallows it without a message.
class EAbort {};

// A posted window message: its number, WParam (a stream, or none) and LParam.
struct TMessage {
    uint32_t Msg = 0;
    std::unique_ptr<TStream> WParam;
    int32_t LParam = 0;
};

class TMessageLoop {
public:
    using Clock = std::chrono::steady_clock;

    // Queues a message for the main thread. Any thread; never blocks on the main thread.
    void Post(TMessage message);
    // Queues a call to run on the main thread inside the event guard. Any thread.
    void PostCall(std::function<void()> call);

    // Starts (or restarts) the timer: `tick` runs every `interval` on the main thread.
    void SetTimer(std::chrono::milliseconds interval, std::function<void()> tick);
    void KillTimer();
    bool TimerEnabled() const { return static_cast<bool>(tick_); }

    // Runs `event` the way the loop runs every event: EAbort is swallowed; any other error goes to
    // OnUnhandled with its text. True when the event ran to its end.
    bool Guard(const std::function<void()>& event);

    // Delivers every message queued now and a due timer tick, then waits up to `limit` for more
    // (or until the next tick). False once Quit has been called.
    bool PumpOnce(std::chrono::milliseconds limit);
    // Pumps until Quit.
    void Run();
    // Ends Run (any thread).
    void Quit();
    bool Quitting() const;

    // Receives every posted message (inside the guard).
    std::function<void(TMessage&)> Dispatch;
    // Receives the text of an error that no handler caught.
    std::function<void(const std::string&)> OnUnhandled;
    // A toolkit's own wait: waits up to `seconds` for the toolkit's events and handles them.
    // Without it the loop waits on its queue alone.
    std::function<void(double seconds)> WaitHook;
    // Wakes the toolkit's wait from another thread (called by Post).
    std::function<void()> WakeHook;

#ifdef _WIN32
    // Puts the loop on the message queue of `window` (an HWND of the calling thread, which runs
    // the loop): Post becomes PostMessage(window, Msg, the stream, LParam), the timer SetTimer on
    // the window, Quit a WM_QUIT to the thread, and Run and PumpOnce take the thread's messages
    // (the window's dialog keys through IsDialogMessage). The window's procedure hands every
    // message to HandleWindowMessage first. Null takes the loop back to its own queue: what the
    // window has not received yet moves there, streams and all, and the timer goes along.
    void UseWindow(void* window);
    // The loop's share of the window procedure: the posted messages (WM_USER+1 and WM_USER+2,
    // each delivered through Dispatch inside the guard, its stream freed afterwards unless the
    // handler took it), the wake-up of PostCall and the timer. True when `msg` was one of them.
    bool HandleWindowMessage(uint32_t msg, uintptr_t wParam, intptr_t lParam);
#endif

private:
    struct Item {
        TMessage message;
        std::function<void()> call;
    };
    void Enqueue(Item item);
    // Delivers the items queued now (PumpOnce's first step).
    void DeliverQueued();
#ifdef _WIN32
    bool PostToWindow(TMessage& message);
    void PumpWindow(std::chrono::milliseconds limit);
    void* window_ = nullptr;  // HWND, guarded by lock_
    unsigned long thread_ = 0;  // the thread that owns window_
#endif

    mutable std::mutex lock_;
    std::condition_variable arrived_;
    std::deque<Item> queue_;
    bool quit_ = false;
    std::function<void()> tick_;
    std::chrono::milliseconds interval_{0};
    Clock::time_point nextTick_{};
};

}  // namespace zav
