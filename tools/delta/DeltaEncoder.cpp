// The delta encoder: a suffix array of the old file finds the longest old match at each position
// of the new file, a hash of the new file finds earlier repeats (new-copies), and a cost model in
// the format's real byte sizes chooses between copies and literals, one step ahead (lazy).

#include "DeltaEncoder.h"

#include <divsufsort.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>

#include "DeltaFormat.h"

namespace dtz {

namespace {

using delta::kMaxOffset;
using delta::kNewCopyStep;

// Length of the common prefix of a[0..an) and b[0..bn).
inline size_t CommonPrefix(const uint8_t* a, size_t an, const uint8_t* b, size_t bn) {
    const size_t n = std::min(an, bn);
    size_t k = 0;
    while (k + 8 <= n) {
        uint64_t x, y;
        std::memcpy(&x, a + k, 8);
        std::memcpy(&y, b + k, 8);
        if (x != y) return k + static_cast<size_t>(std::countr_zero(x ^ y) >> 3);
        k += 8;
    }
    while (k < n && a[k] == b[k]) ++k;
    return k;
}

struct Match {
    uint64_t length = 0;
    uint64_t offset = 0;  // old position, or distance back for a new-copy
    bool fromNew = false;
    double gain = 0;      // estimated bits saved against sending the bytes as literals
};

// The old file's suffix array and the longest-match search over it.
class OldIndex {
public:
    explicit OldIndex(std::span<const uint8_t> old) : old_(old) {
        // Positions past the format's largest position cannot start a copy; they still count as
        // the tail of copies that start earlier.
        n_ = std::min<size_t>(old.size(), size_t{kMaxOffset} + 1);
        if (n_ == 0) return;
        sa_.reset(new saidx_t[n_]);
        if (divsufsort(old.data(), sa_.get(), static_cast<saidx_t>(n_)) != 0)
            throw std::runtime_error("suffix sorting of the old file failed");
    }

    // Longest prefix of q that occurs in the old file; its position goes to `pos`.
    size_t Longest(const uint8_t* q, size_t qn, uint64_t& pos) const {
        if (n_ == 0 || qn == 0) return 0;
        size_t lo = 0, hi = n_ - 1;
        size_t llo = Lcp(q, qn, sa_[lo]), lhi = Lcp(q, qn, sa_[hi]);
        // Every suffix between lo and hi shares at least min(llo, lhi) bytes with q, so each
        // comparison starts there (the classic bound of suffix array searches).
        while (hi - lo > 1) {
            const size_t mid = lo + (hi - lo) / 2;
            const size_t m = std::min(llo, lhi);
            const size_t s = static_cast<size_t>(sa_[mid]);
            const size_t k = m + CommonPrefix(q + m, qn - m, old_.data() + s + m, old_.size() - s - m);
            if (k == qn) {
                pos = s;
                return k;
            }
            if (s + k == old_.size() || old_[s + k] < q[k]) {
                lo = mid;
                llo = k;
            } else {
                hi = mid;
                lhi = k;
            }
        }
        if (llo >= lhi) {
            pos = static_cast<uint64_t>(sa_[lo]);
            return llo;
        }
        pos = static_cast<uint64_t>(sa_[hi]);
        return lhi;
    }

private:
    size_t Lcp(const uint8_t* q, size_t qn, saidx_t s) const {
        const size_t p = static_cast<size_t>(s);
        return CommonPrefix(q, qn, old_.data() + p, old_.size() - p);
    }

    std::span<const uint8_t> old_;
    size_t n_ = 0;
    std::unique_ptr<saidx_t[]> sa_;
};

// Earlier positions of the new file by a hash of their first kHashBytes bytes: the kWays most
// recent positions for each hash value, so that a repeat far back survives later collisions.
class NewIndex {
public:
    static constexpr size_t kHashBytes = 8;
    static constexpr size_t kWays = 4;

    explicit NewIndex(std::span<const uint8_t> data) : data_(data) {
        int bits = 10;
        while (bits < 22 && (size_t{1} << bits) < data.size() / 2) ++bits;
        shift_ = 64 - bits;
        table_.assign((size_t{1} << bits) * kWays, kEmpty);
    }

    // Records every position before `end`.
    void InsertUpTo(size_t end) {
        end = std::min(end, data_.size() >= kHashBytes ? data_.size() - kHashBytes + 1 : 0);
        for (; next_ < end; ++next_) {
            uint32_t* slot = &table_[Hash(next_) * kWays];
            for (size_t w = kWays - 1; w > 0; --w) slot[w] = slot[w - 1];
            slot[0] = static_cast<uint32_t>(next_);
        }
    }

    // Calls fn(j) for each recorded earlier position j whose bytes may match those at i.
    template <class Fn>
    void ForEachCandidate(size_t i, Fn&& fn) const {
        if (i + kHashBytes > data_.size()) return;
        const uint32_t* slot = &table_[Hash(i) * kWays];
        for (size_t w = 0; w < kWays && slot[w] != kEmpty; ++w)
            if (slot[w] < i) fn(static_cast<size_t>(slot[w]));
    }

private:
    static constexpr uint32_t kEmpty = std::numeric_limits<uint32_t>::max();
    size_t Hash(size_t i) const {
        uint64_t v;
        std::memcpy(&v, data_.data() + i, 8);
        return static_cast<size_t>((v * 0x9E3779B97F4A7C15ull) >> shift_);
    }

    std::span<const uint8_t> data_;
    std::vector<uint32_t> table_;
    int shift_ = 0;
    size_t next_ = 0;
};

// Estimated costs in bits after the update content is gzip'ed. The flag-carrying first bytes of
// commands and fields repeat a lot and pack well, the low bytes of positions and distances
// hardly at all. Literal bytes cost what their block's byte statistics say (see LiteralCosts).
constexpr double kLiteralHeaderBits = 6.0;
constexpr size_t kCostBlock = size_t{1} << 16;

// Order-0 entropy in bits per byte of each 64 KiB block of `data`: about what gzip's Huffman
// stage makes of literals there (machine code about 6, packed data 8).
std::vector<float> LiteralCosts(std::span<const uint8_t> data) {
    std::vector<float> costs;
    for (size_t at = 0; at < data.size(); at += kCostBlock) {
        const size_t n = std::min(kCostBlock, data.size() - at);
        uint32_t count[256] = {};
        for (size_t k = 0; k < n; ++k) ++count[data[at + k]];
        double bits = 0;
        for (uint32_t c : count)
            if (c) bits -= static_cast<double>(c) * std::log2(static_cast<double>(c) / static_cast<double>(n));
        costs.push_back(static_cast<float>(std::clamp(bits / static_cast<double>(n), 1.0, 8.0)));
    }
    return costs;
}

double CopyBits(uint64_t length, uint64_t offset) {
    const int lenBytes = delta::CopyLengthSize(static_cast<uint32_t>(std::min<uint64_t>(length, delta::kMaxCopyLength)));
    const int offBytes = delta::OffsetSize(static_cast<uint32_t>(offset));
    return 5.0 + 8.0 * (lenBytes - 1) + 4.0 + 7.5 * (offBytes - 1);
}

class Encoder {
public:
    Encoder(std::span<const uint8_t> older, std::span<const uint8_t> newer)
        : old_(older), new_(newer), oldIndex_(older), newIndex_(newer), literalBits_(LiteralCosts(newer)) {}

    void Run(delta::DeltaWriter& writer, const DeltaProgress& progress) {
        const size_t n = new_.size();
        size_t i = 0, litStart = 0;
        size_t nextReport = 0;
        Match ahead;
        bool haveAhead = false;
        while (i < n) {
            if (progress && i >= nextReport) {
                progress(i, n);
                nextReport = i + (size_t{1} << 20);
            }
            Match here = haveAhead ? ahead : Best(i);
            haveAhead = false;
            if (here.gain <= 0) {
                ++i;
                continue;
            }
            // One step of lazy evaluation: a better copy one byte later is worth a literal.
            if (i + 1 < n) {
                ahead = Best(i + 1);
                haveAhead = true;
                if (ahead.gain > here.gain + LiteralBits(i)) {
                    ++i;
                    continue;
                }
            }
            haveAhead = false;
            // An old match may also reach back into the literal run before it.
            if (!here.fromNew) {
                while (i > litStart && here.offset > 0 && old_[here.offset - 1] == new_[i - 1]) {
                    --i;
                    --here.offset;
                    ++here.length;
                }
            }
            writer.Literal(new_.subspan(litStart, i - litStart));
            if (here.fromNew)
                writer.NewCopy(here.offset, here.length);
            else
                writer.OldCopy(here.offset, here.length);
            i += here.length;
            litStart = i;
        }
        writer.Literal(new_.subspan(litStart, n - litStart));
        writer.End();
        if (progress) progress(n, n);
    }

private:
    // The most valuable copy that can start at new position i (gain <= 0 when none pays).
    Match Best(size_t i) {
        Match best;
        const uint8_t* q = new_.data() + i;
        const size_t qn = new_.size() - i;
        uint64_t pos = 0;
        const size_t len = oldIndex_.Longest(q, qn, pos);
        if (len > 0) Consider(best, i, len, pos, false);

        newIndex_.InsertUpTo(i);
        newIndex_.ForEachCandidate(i, [&](size_t j) {
            if (i - j > kMaxOffset) return;
            const size_t m = CommonPrefix(q, qn, new_.data() + j, new_.size() - j);
            if (m < NewIndex::kHashBytes) return;
            size_t d = i - j;
            size_t l = m;
            if (d < kNewCopyStep && l > d) {
                // The bytes repeat with period d from j on. Reach back to where the repetition
                // starts: any multiple of d within it is a distance too, and a longer one lets
                // the copy be longer.
                size_t s = j;
                while (s > 0 && new_[s - 1] == new_[s - 1 + d]) --s;
                const size_t span = i - s;
                d = std::min<size_t>(span / d * d, kMaxOffset / d * d);
                if (d < kNewCopyStep) l = std::min(l, d);
            }
            Consider(best, i, l, d, true);
        });
        return best;
    }

    double LiteralBits(size_t i) const { return literalBits_[i / kCostBlock]; }

    // Keeps the copy if it saves more than `best`. A copy also ends a literal run, and the run
    // after it needs a header of its own. A copy must also be shorter than the literal it
    // replaces before packing: where the bytes do not pack (random data) the estimate alone
    // would let two-byte commands stand in for three literal bytes at no gain.
    void Consider(Match& best, size_t i, uint64_t length, uint64_t offset, bool fromNew) const {
        const uint64_t copyBytes = static_cast<uint64_t>(
            delta::CopyLengthSize(static_cast<uint32_t>(std::min<uint64_t>(length, delta::kMaxCopyLength))) +
            delta::OffsetSize(static_cast<uint32_t>(offset)) + 1);
        if (length <= copyBytes) return;
        const double gain =
            static_cast<double>(length) * LiteralBits(i) - CopyBits(length, offset) - kLiteralHeaderBits;
        if (gain > best.gain) best = Match{length, offset, fromNew, gain};
    }

    std::span<const uint8_t> old_, new_;
    OldIndex oldIndex_;
    NewIndex newIndex_;
    std::vector<float> literalBits_;
};

}  // namespace

void EncodeDelta(std::span<const uint8_t> older, std::span<const uint8_t> newer, std::vector<uint8_t>& out,
                 DeltaStats* stats, const DeltaProgress& progress) {
    // The patch program is a 32-bit program: its files and their positions fit 32 bits.
    constexpr uint64_t kMaxFile = std::numeric_limits<uint32_t>::max();
    if (older.size() > kMaxFile) throw std::invalid_argument("the old file is larger than 4 GiB - 1 bytes");
    if (newer.size() > kMaxFile) throw std::invalid_argument("the new file is larger than 4 GiB - 1 bytes");
    delta::DeltaWriter writer(out, stats);
    Encoder encoder(older, newer);
    encoder.Run(writer, progress);
}

}  // namespace dtz
