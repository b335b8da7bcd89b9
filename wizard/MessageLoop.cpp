#include "wizard/MessageLoop.h"

#include <exception>

#include "packed/Exception.h"

namespace zav {

void TMessageLoop::Enqueue(Item item) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        queue_.push_back(std::move(item));
    }
    arrived_.notify_one();
    if (WakeHook) WakeHook();
}

void TMessageLoop::Post(TMessage message) { Enqueue(Item{std::move(message), nullptr}); }

void TMessageLoop::PostCall(std::function<void()> call) { Enqueue(Item{TMessage{}, std::move(call)}); }

void TMessageLoop::SetTimer(std::chrono::milliseconds interval, std::function<void()> tick) {
    tick_ = std::move(tick);
    interval_ = interval;
    nextTick_ = Clock::now() + interval;
}

void TMessageLoop::KillTimer() { tick_ = nullptr; }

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

bool TMessageLoop::PumpOnce(std::chrono::milliseconds limit) {
    // Deliver what is queued now; messages posted while delivering wait for the next round, so a
    // handler that posts to itself cannot starve the timer.
    std::deque<Item> batch;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (quit_) return false;
        batch.swap(queue_);
    }
    for (Item& item : batch) {
        if (Quitting()) return false;
        if (item.call) {
            Guard(item.call);
        } else if (Dispatch) {
            Guard([&] { Dispatch(item.message); });
        }
    }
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
    while (PumpOnce(std::chrono::milliseconds(500))) {
    }
}

void TMessageLoop::Quit() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        quit_ = true;
    }
    arrived_.notify_all();
    if (WakeHook) WakeHook();
}

bool TMessageLoop::Quitting() const {
    std::lock_guard<std::mutex> guard(lock_);
    return quit_;
}

}  // namespace zav
