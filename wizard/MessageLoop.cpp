#include "wizard/MessageLoop.h"

#include <exception>

#include "packed/Exception.h"

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#endif

namespace zav {

#ifdef _WIN32
namespace {

// The loop's messages on a window: WM_USER+1 up to WM_APP-1 (WM_USER itself is the dialog
// manager's DM_GETDEFID, which IsDialogMessage sends to the window), and the wake-up of PostCall.
constexpr UINT kFirstPosted = WM_USER + 1;
constexpr UINT kLastPosted = WM_APP - 1;
constexpr UINT kWakeMessage = WM_APP + 1;
constexpr UINT_PTR kTimerId = 1;

bool IsPosted(uint32_t msg) { return msg >= kFirstPosted && msg <= kLastPosted; }

}  // namespace
#endif

void TMessageLoop::Enqueue(Item item) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        queue_.push_back(std::move(item));
#ifdef _WIN32
        // A failed post (a full queue) leaves the item for the next message the window gets:
        // at the latest the timer's.
        if (window_ != nullptr) ::PostMessageW(static_cast<HWND>(window_), kWakeMessage, 0, 0);
#endif
    }
    arrived_.notify_one();
    if (WakeHook) WakeHook();
}

void TMessageLoop::Post(TMessage message) {
#ifdef _WIN32
    if (PostToWindow(message)) return;
#endif
    Enqueue(Item{std::move(message), nullptr});
}

void TMessageLoop::PostCall(std::function<void()> call) { Enqueue(Item{TMessage{}, std::move(call)}); }

void TMessageLoop::SetTimer(std::chrono::milliseconds interval, std::function<void()> tick) {
    tick_ = std::move(tick);
    interval_ = interval;
    nextTick_ = Clock::now() + interval;
#ifdef _WIN32
    if (window_ != nullptr) ::SetTimer(static_cast<HWND>(window_), kTimerId, static_cast<UINT>(interval.count()), nullptr);
#endif
}

void TMessageLoop::KillTimer() {
    tick_ = nullptr;
#ifdef _WIN32
    if (window_ != nullptr) ::KillTimer(static_cast<HWND>(window_), kTimerId);
#endif
}

bool TMessageLoop::Guard(const std::function<void()>& event) {
    try {
        event();
        return true;
    } catch (const EAbort&) {
        return false;
    } catch (const std::exception& e) {
        if (OnUnhandled) OnUnhandled(e.what());
        return false;
    }
}

void TMessageLoop::DeliverQueued() {
    // Deliver what is queued now; messages posted while delivering wait for the next round, so a
    // handler that posts to itself cannot starve the timer.
    std::deque<Item> batch;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (quit_) return;
        batch.swap(queue_);
    }
    for (Item& item : batch) {
        if (Quitting()) return;
        if (item.call) {
            Guard(item.call);
        } else if (Dispatch) {
            Guard([&] { Dispatch(item.message); });
        }
    }
}

bool TMessageLoop::PumpOnce(std::chrono::milliseconds limit) {
#ifdef _WIN32
    if (window_ != nullptr) {
        PumpWindow(limit);
        return !Quitting();
    }
#endif
    DeliverQueued();
    if (Quitting()) return false;
    if (tick_ && Clock::now() >= nextTick_) {
        nextTick_ = Clock::now() + interval_;
        auto tick = tick_;
        Guard(tick);
    }
    if (Quitting()) return false;

    auto deadline = Clock::now() + limit;
    if (tick_ && nextTick_ < deadline) deadline = nextTick_;
    if (WaitHook) {
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (!queue_.empty()) return true;
        }
        double seconds = std::chrono::duration<double>(deadline - Clock::now()).count();
        WaitHook(seconds > 0 ? seconds : 0);
    } else {
        std::unique_lock<std::mutex> guard(lock_);
        arrived_.wait_until(guard, deadline, [&] { return !queue_.empty() || quit_; });
    }
    return !Quitting();
}

void TMessageLoop::Run() {
#ifdef _WIN32
    if (window_ != nullptr) {
        // The thread's message loop. IsDialogMessage gives the form the keys of a dialog: Tab
        // between the controls, Enter for the default button, Escape, and the buttons' Alt keys.
        // It ends at the WM_QUIT that Quit posts, and takes it: a WM_QUIT left in the queue would
        // end the next modal loop of the thread (a message box) at once.
        if (Quitting()) return;
        MSG msg;
        for (;;) {
            const BOOL got = ::GetMessageW(&msg, nullptr, 0, 0);
            if (got == 0 || got == -1) break;  // WM_QUIT, or no queue left to read
            if (window_ == nullptr || !::IsDialogMessageW(static_cast<HWND>(window_), &msg)) {
                ::TranslateMessage(&msg);
                ::DispatchMessageW(&msg);
            }
        }
        std::lock_guard<std::mutex> guard(lock_);
        quit_ = true;
        return;
    }
#endif
    while (PumpOnce(std::chrono::milliseconds(500))) {
    }
}

void TMessageLoop::Quit() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        quit_ = true;
#ifdef _WIN32
        if (window_ != nullptr) ::PostThreadMessageW(thread_, WM_QUIT, 0, 0);
#endif
    }
    arrived_.notify_all();
    if (WakeHook) WakeHook();
}

bool TMessageLoop::Quitting() const {
    std::lock_guard<std::mutex> guard(lock_);
    return quit_;
}

#ifdef _WIN32

bool TMessageLoop::PostToWindow(TMessage& message) {
    std::lock_guard<std::mutex> guard(lock_);
    if (window_ == nullptr || !IsPosted(message.Msg)) return false;
    // The stream travels as WParam and belongs to the message until the window procedure takes
    // it back; a post that fails (a full queue) leaves it here, for the loop's own queue.
    if (!::PostMessageW(static_cast<HWND>(window_), message.Msg, reinterpret_cast<WPARAM>(message.WParam.get()),
                        static_cast<LPARAM>(message.LParam)))
        return false;
    (void)message.WParam.release();
    return true;
}

void TMessageLoop::UseWindow(void* window) {
    void* previous = nullptr;
    {
        std::lock_guard<std::mutex> guard(lock_);
        previous = window_;
        window_ = window;
        thread_ = ::GetCurrentThreadId();
    }
    if (previous != nullptr) {
        // Take back what the old window has not received: posts after the switch above go to the
        // new place, so nothing is left behind or delivered twice.
        HWND old = static_cast<HWND>(previous);
        ::KillTimer(old, kTimerId);
        std::deque<Item> back;
        MSG msg;
        while (::PeekMessageW(&msg, old, kFirstPosted, kWakeMessage, PM_REMOVE)) {
            if (!IsPosted(msg.message)) continue;
            back.push_back(Item{TMessage{msg.message, std::unique_ptr<TStream>(reinterpret_cast<TStream*>(msg.wParam)),
                                         static_cast<int32_t>(msg.lParam)},
                                nullptr});
        }
        std::lock_guard<std::mutex> guard(lock_);
        queue_.insert(queue_.begin(), std::make_move_iterator(back.begin()), std::make_move_iterator(back.end()));
    }
    if (window != nullptr) {
        HWND hwnd = static_cast<HWND>(window);
        if (tick_) ::SetTimer(hwnd, kTimerId, static_cast<UINT>(interval_.count()), nullptr);
        bool queued = false;
        {
            std::lock_guard<std::mutex> guard(lock_);
            queued = !queue_.empty();
        }
        if (queued) ::PostMessageW(hwnd, kWakeMessage, 0, 0);
    }
}

bool TMessageLoop::HandleWindowMessage(uint32_t msg, uintptr_t wParam, intptr_t lParam) {
    if (IsPosted(msg)) {
        TMessage message{msg, std::unique_ptr<TStream>(reinterpret_cast<TStream*>(wParam)), static_cast<int32_t>(lParam)};
        if (Dispatch) Guard([&] { Dispatch(message); });
        return true;
    }
    if (msg == kWakeMessage) {
        DeliverQueued();
        return true;
    }
    if (msg == WM_TIMER && wParam == kTimerId) {
        if (tick_) {
            auto tick = tick_;  // the tick may stop or replace the timer
            Guard(tick);
        }
        return true;
    }
    return false;
}

void TMessageLoop::PumpWindow(std::chrono::milliseconds limit) {
    MSG msg;
    if (!::PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE))
        ::MsgWaitForMultipleObjects(0, nullptr, FALSE, static_cast<DWORD>(limit.count()), QS_ALLINPUT);
    while (!Quitting() && ::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        if (msg.message == WM_QUIT) {
            std::lock_guard<std::mutex> guard(lock_);
            quit_ = true;
            break;
        }
        if (window_ == nullptr || !::IsDialogMessageW(static_cast<HWND>(window_), &msg)) {
            ::TranslateMessage(&msg);
            ::DispatchMessageW(&msg);
        }
    }
}

#endif


}  // namespace zav
