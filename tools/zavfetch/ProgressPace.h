#pragma once
// When zavfetch shows a progress line. On a terminal the line is redrawn in place at every sample
// (every 500 ms). Otherwise every line stays in a log, so a line is shown only when it brings
// news: the first sample, a change of activity, a new 5 % step of the file (or a step back, when
// the server sends the whole file again), or 10 s without a line.

#include <cstdint>
#include <string>

namespace zavfetch {

class TProgressPace {
public:
    static constexpr int kPercentStep = 5;
    static constexpr int64_t kQuietMs = 10000;

    explicit TProgressPace(bool terminal) : terminal_(terminal) {}

    // Whether the sample taken at `nowMs` (a steady clock in milliseconds) is shown. `percent` is
    // the share of the file done, or -1 when it is not known; `activity` what the engine does.
    // A sample that is shown counts as the last line.
    bool Due(int64_t nowMs, int percent, const std::string& activity) {
        const int step = percent < 0 ? -1 : percent / kPercentStep;
        const bool due = terminal_ || !shown_ || activity != activity_ || step != step_ ||
                         nowMs - lastMs_ >= kQuietMs;
        if (due) {
            shown_ = true;
            lastMs_ = nowMs;
            activity_ = activity;
            step_ = step;
        }
        return due;
    }

private:
    bool terminal_;
    bool shown_ = false;
    int64_t lastMs_ = 0;
    int step_ = -1;
    std::string activity_;
};

}  // namespace zavfetch
