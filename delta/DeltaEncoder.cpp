// The delta encoder: a suffix array of the old file finds the longest old match at each position
// of the new file, a hash of the new file finds earlier repeats (new-copies), and a shortest-path
// search over positions, priced by the format's real field sizes and what gzip makes of them,
// chooses between copies and literals.

#include "delta/DeltaEncoder.h"

#include <divsufsort.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>

#include "delta/DeltaWriter.h"
#include "patch/UpdateLayout.h"

namespace dtz {

namespace {

using zav::kMaxOperand;
using zav::kNewCopyStep;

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
        n_ = std::min<size_t>(old.size(), size_t{kMaxOperand} + 1);
        if (n_ == 0) return;
        sa_.reset(new saidx_t[n_]);
        if (divsufsort(old.data(), sa_.get(), static_cast<saidx_t>(n_)) != 0)
            throw std::runtime_error("suffix sorting of the old file failed");
        // bucket_[k]: the first rank whose suffix begins with the key bytes k or more. A search
        // starts inside its bucket, which saves most of its steps, each a cache miss or two.
        // Files under 16 MiB take two key bytes, so that the table stays small beside them.
        keyBytes_ = n_ >= (size_t{1} << 24) ? 3 : 2;
        bucket_.assign((size_t{1} << (8 * keyBytes_)) + 1, 0);
        for (size_t r = 0; r < n_; ++r) ++bucket_[Key(static_cast<size_t>(sa_[r])) + 1];
        for (size_t k = 1; k < bucket_.size(); ++k) bucket_[k] += bucket_[k - 1];
    }

    // Longest prefix of q that occurs in the old file; its position goes to `pos`.
    size_t Longest(const uint8_t* q, size_t qn, uint64_t& pos) const {
        if (n_ == 0 || qn < keyBytes_) return 0;
        size_t key = 0;
        for (size_t k = 0; k < keyBytes_; ++k) key = key << 8 | q[k];
        if (bucket_[key + 1] == bucket_[key]) return 0;  // not even the key bytes match
        size_t lo = bucket_[key], hi = bucket_[key + 1] - 1;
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
    // The bucket of the suffix at p. A suffix shorter than the key sorts first among those that
    // begin with it, as if padded with zero bytes.
    size_t Key(size_t p) const {
        size_t key = 0;
        for (size_t k = 0; k < keyBytes_; ++k) key = key << 8 | (p + k < n_ ? old_[p + k] : 0);
        return key;
    }

    size_t Lcp(const uint8_t* q, size_t qn, saidx_t s) const {
        const size_t p = static_cast<size_t>(s);
        return CommonPrefix(q, qn, old_.data() + p, old_.size() - p);
    }

    std::span<const uint8_t> old_;
    size_t n_ = 0;
    std::unique_ptr<saidx_t[]> sa_;
    std::vector<uint32_t> bucket_;
    size_t keyBytes_ = 3;
};

// Earlier positions of the new file by a hash of their first kHashBytes bytes: the kWays most
// recent positions for each hash value, so that a repeat far back survives later collisions.
class NewIndex {
public:
    static constexpr size_t kHashBytes = 8;
    static constexpr size_t kWays = 4;

    explicit NewIndex(std::span<const uint8_t> data) : data_(data) {
        // About one slot per byte of the file, at most 2^22 buckets (64 MiB).
        int bits = 10;
        while (bits < 22 && (size_t{1} << bits) * kWays < data.size()) ++bits;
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
constexpr double kCommandBits = 5.0;       // command byte: the kind and the length's high bits
constexpr double kLengthByteBits = 8.0;    // each further length byte
constexpr double kOffsetFirstBits = 4.0;   // first byte of a position or distance
constexpr double kOffsetByteBits = 7.5;    // each further byte of it
constexpr double kRepeatByteSaving = 5.0;  // per further byte of a distance used just before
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
    const int lenBytes = zav::CopyLengthSize(static_cast<uint32_t>(std::min<uint64_t>(length, zav::kMaxCopyLength)));
    const int offBytes = zav::OperandSize(static_cast<uint32_t>(offset));
    return kCommandBits + kLengthByteBits * (lenBytes - 1) + kOffsetFirstBits + kOffsetByteBits * (offBytes - 1);
}

// Chooses the commands. The new file is cut into segments of at most kSegment bytes; in each, a
// shortest-path search over positions (edges: one literal byte, or the best old-copy and the best
// new-copy that start there) finds the cheapest commands by the cost estimates above. A match of
// kLongMatch bytes or more ends a segment and is taken as it is: nothing cheaper can cover it.
class Encoder {
public:
    Encoder(std::span<const uint8_t> older, std::span<const uint8_t> newer)
        : old_(older), new_(newer), oldIndex_(older), newIndex_(newer), literalBits_(LiteralCosts(newer)) {}

    void Run(delta::DeltaWriter& writer, const DeltaProgress& progress) {
        const size_t n = new_.size();
        size_t s = 0, litStart = 0, nextReport = 0;
        std::vector<Step> path;
        while (s < n) {
            if (progress && s >= nextReport) {
                progress(s, n);
                nextReport = s + (size_t{1} << 20);
            }
            Match forced;
            const size_t e = Segment(s, forced);
            // Walk back from the segment's end to collect its commands, then write them forward.
            path.clear();
            for (size_t at = e; at > s;) {
                const Node& node = nodes_[at - s];
                path.push_back(Step{at - node.length, node.length, node.offset, node.kind});
                at -= node.length;
            }
            for (auto step = path.rbegin(); step != path.rend(); ++step) {
                if (step->kind == kLiteral) continue;
                writer.Literal(new_.subspan(litStart, step->at - litStart));
                if (step->kind == kNewCopy) {
                    writer.NewCopy(step->offset, step->length);
                    lastDistance_ = static_cast<uint32_t>(step->offset);
                } else {
                    writer.OldCopy(step->offset, step->length);
                }
                litStart = step->at + step->length;
            }
            s = e;
            if (forced.length > 0) {
                writer.Literal(new_.subspan(litStart, s - litStart));
                if (forced.fromNew) {
                    writer.NewCopy(forced.offset, forced.length);
                    lastDistance_ = static_cast<uint32_t>(forced.offset);
                } else
                    writer.OldCopy(forced.offset, forced.length);
                s += forced.length;
                litStart = s;
            }
        }
        writer.Literal(new_.subspan(litStart, n - litStart));
        writer.End();
        if (progress) progress(n, n);
    }

private:
    static constexpr size_t kSegment = size_t{1} << 18;
    static constexpr size_t kLongMatch = 4096;
    // Inside an old match longer than this, the next position's match is taken to be the rest
    // of it rather than searched for again.
    static constexpr size_t kFollowMatch = 8;
    // A probe at the last displacement that matches this many bytes is taken without a search.
    static constexpr size_t kProbeAccept = 12;
    // Inside an old match longer than this no new-copy is looked for.
    static constexpr size_t kSkipNewSearch = 32;

    enum Kind : uint8_t { kLiteral, kOldCopy, kNewCopy };
    struct Node {
        double price = 0;
        uint32_t length = 0;  // of the command that arrives here (1 for a literal byte)
        uint32_t offset = 0;
        Kind kind = kOldCopy;
        uint32_t rep = 0;  // distance of the last new-copy on the cheapest path to here
    };
    struct Step {
        size_t at, length, offset;
        Kind kind;
    };

    // Prices the positions from s on; returns where the segment ends. When it ends at a long
    // match, that match is returned in `forced`.
    size_t Segment(size_t s, Match& forced) {
        const size_t e = std::min(new_.size(), s + kSegment);
        const double inf = std::numeric_limits<double>::infinity();
        nodes_.assign(e - s + 1, Node{inf, 0, 0, kOldCopy, 0});
        nodes_[0].price = 0;
        nodes_[0].kind = kOldCopy;  // a literal run that starts here pays its header
        nodes_[0].rep = lastDistance_;
        for (size_t i = s; i < e; ++i) {
            const Node here = nodes_[i - s];
            const double price = here.price;
            // One literal byte; the first byte of a run also pays the run's header.
            Relax(i - s + 1, price + LiteralBits(i) + (here.kind == kLiteral ? 0 : kLiteralHeaderBits), 1, 0,
                  kLiteral, here.rep);
            Match old, neu, rep;
            Candidates(i, old, neu);
            // The last distance again: its bytes then repeat in the content, and gzip packs them.
            if (here.rep > 0 && here.rep <= i && here.rep != neu.offset) {
                size_t l = CommonPrefix(new_.data() + i, std::min(new_.size() - i, kLongMatch),
                                        new_.data() + i - here.rep, new_.size() - i + here.rep);
                if (here.rep < kNewCopyStep) l = std::min<size_t>(l, here.rep);
                if (l >= 4) rep = Match{l, here.rep, true, 0};
            }
            for (const Match* m : {&old, &neu, &rep}) {
                if (m->length == 0) continue;
                if (m->length >= kLongMatch) {
                    forced = Extend(i, *m);
                    return i;
                }
                const size_t len = std::min<size_t>(m->length, e - i);
                if (len < 2) continue;
                double bits = CopyBits(len, m->offset);
                if (m->fromNew && m->offset == here.rep) bits -= RepSaving(m->offset);
                Relax(i - s + len, price + bits, len, m->offset, m->fromNew ? kNewCopy : kOldCopy,
                      m->fromNew ? static_cast<uint32_t>(m->offset) : here.rep);
            }
        }
        forced = Match{};
        return e;
    }

    // The whole length of a match found with capped comparisons.
    Match Extend(size_t i, Match m) const {
        if (m.fromNew) {
            // Only a distance of a whole step or more allows any length.
            if (m.offset < kNewCopyStep) return m;
            m.length = CommonPrefix(new_.data() + i, new_.size() - i, new_.data() + i - m.offset,
                                    new_.size() - i + m.offset);
        } else {
            m.length = CommonPrefix(new_.data() + i, new_.size() - i, old_.data() + m.offset, old_.size() - m.offset);
        }
        return m;
    }

    void Relax(size_t to, double price, size_t length, size_t offset, Kind kind, uint32_t rep) {
        Node& node = nodes_[to];
        if (price < node.price)
            node = Node{price, static_cast<uint32_t>(length), static_cast<uint32_t>(offset), kind, rep};
    }

    // What a repeated distance saves: gzip finds its bytes again a few commands back.
    static double RepSaving(uint64_t distance) {
        return kRepeatByteSaving * (zav::OperandSize(static_cast<uint32_t>(distance)) - 1);
    }

    // The longest old match and the best new match at i.
    void Candidates(size_t i, Match& old, Match& neu) {
        // Comparisons stop at kLongMatch bytes: a match that long is taken whole anyway, and its
        // true length is found once, when it is taken (see Extend).
        const uint8_t* q = new_.data() + i;
        const size_t qn = std::min(new_.size() - i, kLongMatch);
        if (follow_.length > kFollowMatch && follow_.offset + 1 <= kMaxOperand && followAt_ + 1 == i) {
            old = Match{follow_.length - 1, follow_.offset + 1, false, 0};
        } else {
            // The displacement of the last long old match first: most of a new executable is the
            // old one moved, with a few bytes changed here and there, and this probe costs one
            // comparison where a search costs a dozen cache misses.
            size_t len = 0;
            uint64_t pos = 0;
            const int64_t probe = static_cast<int64_t>(i) + displacement_;
            if (probe >= 0 && static_cast<uint64_t>(probe) < old_.size() &&
                static_cast<uint64_t>(probe) <= kMaxOperand) {
                pos = static_cast<uint64_t>(probe);
                len = CommonPrefix(q, qn, old_.data() + pos, old_.size() - pos);
            }
            if (len < kProbeAccept) len = oldIndex_.Longest(q, qn, pos);
            old = Match{len, pos, false, 0};
        }
        if (old.length >= kFollowMatch) displacement_ = static_cast<int64_t>(old.offset) - static_cast<int64_t>(i);
        follow_ = old;
        followAt_ = i;

        neu = Match{};
        newIndex_.InsertUpTo(i);
        // Inside a long old match a new-copy is rarely cheaper; the lookups cost cache misses.
        if (old.length <= kSkipNewSearch) FindNewMatch(i, q, qn, neu);
        KeepIfWorthIt(old);
        KeepIfWorthIt(neu);
    }

    // The best match at i among the earlier positions of the new file with the same hash.
    void FindNewMatch(size_t i, const uint8_t* q, size_t qn, Match& neu) {
        newIndex_.ForEachCandidate(i, [&](size_t j) {
            if (i - j > kMaxOperand) return;
            const size_t m = CommonPrefix(q, qn, new_.data() + j, new_.size() - j);
            if (m < NewIndex::kHashBytes) return;
            size_t d = i - j;
            size_t l = m;
            if (d < kNewCopyStep && l > d) {
                // The bytes repeat with period d from j on. Reach back to where the repetition
                // starts: any multiple of d within it is a distance too, and a longer one lets
                // the copy be longer.
                // Reaching back further than one step of the patch program buys nothing more.
                size_t s = j;
                while (s > 0 && i - s < kNewCopyStep + d && new_[s - 1] == new_[s - 1 + d]) --s;
                const size_t span = i - s;
                d = std::min<size_t>(span / d * d, kMaxOperand / d * d);
                if (d < kNewCopyStep) l = std::min(l, d);
            }
            if (l > neu.length || (l == neu.length && d < neu.offset)) neu = Match{l, d, true, 0};
        });
    }

    // A copy must also be shorter than the literal it replaces before packing: where bytes do
    // not pack (random data) the estimates alone would let two-byte commands stand in for three
    // literal bytes at no gain.
    static void KeepIfWorthIt(Match& m) {
        const uint64_t bytes = static_cast<uint64_t>(
            zav::CopyLengthSize(static_cast<uint32_t>(std::min<uint64_t>(m.length, zav::kMaxCopyLength))) +
            zav::OperandSize(static_cast<uint32_t>(m.offset)) + 1);
        if (m.length <= bytes) m = Match{};
    }

    double LiteralBits(size_t i) const { return literalBits_[i / kCostBlock]; }

    std::span<const uint8_t> old_, new_;
    OldIndex oldIndex_;
    NewIndex newIndex_;
    std::vector<float> literalBits_;
    std::vector<Node> nodes_;
    Match follow_;
    size_t followAt_ = 0;
    uint32_t lastDistance_ = 0;
    int64_t displacement_ = 0;  // old position minus new position of the last long old match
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
