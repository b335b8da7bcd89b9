#pragma once
// Helpers for the packed/ tests: building members byte by byte, raw DEFLATE by zlib or by hand,
// and recording callbacks.

#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "packed/GZip.h"
#include "packed/GzUtil.h"

namespace zav::test {

using Bytes = std::vector<uint8_t>;

inline Bytes ToBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Raw DEFLATE (no wrapper) of `data` by zlib.
inline Bytes Deflate(const Bytes& data, int level = 6, int strategy = Z_DEFAULT_STRATEGY) {
    z_stream s{};
    if (deflateInit2(&s, level, Z_DEFLATED, -15, 8, strategy) != Z_OK) throw std::runtime_error("deflateInit2");
    Bytes out(deflateBound(&s, data.size()) + 16);
    s.next_in = const_cast<Bytef*>(data.data());
    s.avail_in = static_cast<uInt>(data.size());
    s.next_out = out.data();
    s.avail_out = static_cast<uInt>(out.size());
    if (deflate(&s, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
    out.resize(s.total_out);
    deflateEnd(&s);
    return out;
}

// Compressible test data: words from a small vocabulary with some random bytes.
inline Bytes SampleData(size_t size, uint32_t seed = 1) {
    static const char* words[] = {"pakk ", "ZAV ", "oppdatering ", "installasjon ", "kvpatch ", "\r\n", "data001 "};
    std::mt19937 rng(seed);
    Bytes out;
    out.reserve(size);
    while (out.size() < size) {
        if (rng() % 8 == 0) {
            out.push_back(static_cast<uint8_t>(rng()));
        } else {
            const char* w = words[rng() % 7];
            out.insert(out.end(), w, w + std::strlen(w));
        }
    }
    out.resize(size);
    return out;
}

inline Bytes RandomData(size_t size, uint32_t seed = 7) {
    std::mt19937 rng(seed);
    Bytes out(size);
    for (auto& b : out) b = static_cast<uint8_t>(rng());
    return out;
}

inline void PutLe32(Bytes& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// One gzip member, field by field, so that every field can be bent.
struct Member {
    Bytes leading;            // bytes before the magic
    uint8_t id1 = 0x1F, id2 = 0x8B;
    uint8_t cm = 8;
    uint8_t flg = 0;
    Bytes mtimeXflOs = {0, 0, 0, 0, 2, 0};
    std::string name;         // written (with its zero byte) when FNAME is set
    bool terminateName = true;
    Bytes deflate;            // the compressed data
    uint32_t crc = 0;
    uint32_t isize = 0;
    Bytes after;              // bytes after ISIZE

    // A valid member for `data`.
    static Member For(const Bytes& data, int level = 6) {
        Member m;
        m.deflate = Deflate(data, level);
        m.crc = Crc32Of(data.data(), data.size());
        m.isize = static_cast<uint32_t>(data.size());
        return m;
    }
    Member& WithName(const std::string& n) {
        flg |= 8;
        name = n;
        return *this;
    }
    Bytes Build() const {
        Bytes out = leading;
        out.push_back(id1);
        out.push_back(id2);
        out.push_back(cm);
        out.push_back(flg);
        out.insert(out.end(), mtimeXflOs.begin(), mtimeXflOs.end());
        if (flg & 8) {
            out.insert(out.end(), name.begin(), name.end());
            if (terminateName) out.push_back(0);
        }
        out.insert(out.end(), deflate.begin(), deflate.end());
        PutLe32(out, crc);
        PutLe32(out, isize);
        out.insert(out.end(), after.begin(), after.end());
        return out;
    }
};

// DEFLATE bits, least significant first; Huffman codes go most significant bit first.
class BitWriter {
public:
    void Bits(uint32_t value, int count) {
        for (int i = 0; i < count; ++i) Bit((value >> i) & 1u);
    }
    void Code(uint32_t code, int length) {
        for (int i = length - 1; i >= 0; --i) Bit((code >> i) & 1u);
    }
    // A fixed-Huffman literal/length symbol (RFC 1951, 3.2.6).
    void FixedLitLen(int sym) {
        if (sym < 144) Code(0x30 + sym, 8);
        else if (sym < 256) Code(0x190 + sym - 144, 9);
        else if (sym < 280) Code(sym - 256, 7);
        else Code(0xC0 + sym - 280, 8);
    }
    void FixedDist(int sym) { Code(sym, 5); }
    Bytes Finish() {
        if (nbits_) bytes_.push_back(cur_);
        nbits_ = 0;
        cur_ = 0;
        return bytes_;
    }

private:
    void Bit(uint32_t b) {
        cur_ |= static_cast<uint8_t>(b << nbits_);
        if (++nbits_ == 8) {
            bytes_.push_back(cur_);
            cur_ = 0;
            nbits_ = 0;
        }
    }
    Bytes bytes_;
    uint8_t cur_ = 0;
    int nbits_ = 0;
};

// What the callbacks saw.
struct Record {
    std::vector<int32_t> readCounts;   // the count argument of each read call
    std::vector<int32_t> writeCounts;  // the count argument of each write call
    Bytes output;
};

// A source over `data` that hands over at most `chunk` bytes per call (0: as many as asked).
struct Source {
    const Bytes& data;
    size_t chunk = 0;
    size_t pos = 0;
    Record* record = nullptr;
    void operator()(uint8_t* buffer, int32_t count, int32_t& actual) {
        if (record) record->readCounts.push_back(count);
        size_t n = std::min<size_t>(static_cast<size_t>(count), data.size() - pos);
        if (chunk != 0) n = std::min(n, chunk);
        if (n) std::memcpy(buffer, data.data() + pos, n);
        pos += n;
        actual = static_cast<int32_t>(n);
    }
};

struct Outcome {
    bool ok = false;
    std::string text;
    Record record;
};

// Unpacks `data` with reads of at most `chunk` bytes; catches zav::Exception.
inline Outcome Unpack(const Bytes& data, size_t chunk = 0) {
    Outcome o;
    Source src{data, chunk, 0, &o.record};
    try {
        UnpackStream(
            [&](uint8_t* b, int32_t c, int32_t& a) { src(b, c, a); },
            [&](const uint8_t* b, int32_t c, int32_t& a) {
                o.record.writeCounts.push_back(c);
                o.record.output.insert(o.record.output.end(), b, b + c);
                a = c;
            });
        o.ok = true;
    } catch (const Exception& e) {
        o.text = e.what();
    }
    return o;
}

}  // namespace zav::test
