#pragma once
// Generated file pairs for the delta tests: bytes that look a little like machine code, and
// edits of them (changed bytes, inserted and deleted pieces, moved blocks).

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace deltatest {

using Bytes = std::vector<uint8_t>;

// Bytes that look a little like machine code: a small alphabet with frequent repeats, so that
// short chance matches are common, as they are in executables.
inline Bytes CodeLike(std::mt19937& rng, size_t n) {
    Bytes b(n);
    std::uniform_int_distribution<int> pick(0, 255);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(pick(rng) < 160 ? pick(rng) % 24 : pick(rng));
    return b;
}

inline Bytes Edit(std::mt19937& rng, Bytes b, int edits, int inserts, int deletes, int moves) {
    auto at = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n)(rng); };
    for (int k = 0; k < edits; ++k) b[at(b.size() - 1)] ^= static_cast<uint8_t>(1 + at(254));
    for (int k = 0; k < inserts; ++k) {
        const Bytes piece = CodeLike(rng, 1 + at(300));
        b.insert(b.begin() + static_cast<std::ptrdiff_t>(at(b.size())), piece.begin(), piece.end());
    }
    for (int k = 0; k < deletes; ++k) {
        const size_t from = at(b.size() - 400), len = 1 + at(399);
        b.erase(b.begin() + static_cast<std::ptrdiff_t>(from), b.begin() + static_cast<std::ptrdiff_t>(from + len));
    }
    for (int k = 0; k < moves; ++k) {
        const size_t from = at(b.size() - 5000), len = 1000 + at(3999);
        Bytes block(b.begin() + static_cast<std::ptrdiff_t>(from), b.begin() + static_cast<std::ptrdiff_t>(from + len));
        b.erase(b.begin() + static_cast<std::ptrdiff_t>(from), b.begin() + static_cast<std::ptrdiff_t>(from + len));
        b.insert(b.begin() + static_cast<std::ptrdiff_t>(at(b.size())), block.begin(), block.end());
    }
    return b;
}

}  // namespace deltatest
