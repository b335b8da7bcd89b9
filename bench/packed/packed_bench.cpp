// Google Benchmark for packed/: the CRC-32 candidates side by side, and UnpackStream against a
// bare zlib loop in one process (no file I/O), on generated compressible data.
//
//   build/bin/packed_bench                       all
//   build/bin/packed_bench --benchmark_filter=Crc

#include <benchmark/benchmark.h>
#include <libdeflate.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <vector>

#include "packed/GZip.h"
#include "packed/GzUtil.h"

namespace {

std::vector<uint8_t> Random(size_t n) {
    std::mt19937 rng(42);
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = static_cast<uint8_t>(rng());
    return v;
}

void BM_Crc_UpdateCrc32(benchmark::State& state) {
    const auto data = Random(static_cast<size_t>(state.range(0)));
    zav::UpdateCrc32(nullptr, 0);
    for (auto _ : state) benchmark::DoNotOptimize(zav::UpdateCrc32(data.data(), static_cast<uint32_t>(data.size())));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_Crc_ZlibCrc32(benchmark::State& state) {
    const auto data = Random(static_cast<size_t>(state.range(0)));
    uLong crc = crc32(0, Z_NULL, 0);
    for (auto _ : state) benchmark::DoNotOptimize(crc = crc32(crc, data.data(), static_cast<uInt>(data.size())));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_Crc_LibdeflateDirect(benchmark::State& state) {
    const auto data = Random(static_cast<size_t>(state.range(0)));
    uint32_t crc = 0;
    for (auto _ : state) benchmark::DoNotOptimize(crc = libdeflate_crc32(crc, data.data(), data.size()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_Crc_ByteTable(benchmark::State& state) {
    const auto data = Random(static_cast<size_t>(state.range(0)));
    uint32_t crc = 0;
    for (auto _ : state) benchmark::DoNotOptimize(crc = zav::Crc32Bytewise(crc, data.data(), data.size()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

BENCHMARK(BM_Crc_UpdateCrc32)->Arg(32768)->Arg(1 << 20);
BENCHMARK(BM_Crc_ZlibCrc32)->Arg(32768)->Arg(1 << 20);
BENCHMARK(BM_Crc_LibdeflateDirect)->Arg(32768)->Arg(1 << 20);
BENCHMARK(BM_Crc_ByteTable)->Arg(32768)->Arg(1 << 20);

// The packed stream of $ZAV_PACKED_BENCH_FILE (a gzip member, as run.sh makes it), or else
// generated compressible data (text-like with some noise) packed as one member at level 6.
struct Sample {
    std::vector<uint8_t> plain, packed;
    size_t plainSize = 0;
    Sample() {
        if (const char* path = std::getenv("ZAV_PACKED_BENCH_FILE")) {
            std::ifstream in(path, std::ios::binary);
            packed.assign(std::istreambuf_iterator<char>(in), {});
            // Eighteen bytes is the least a member can hold: the 10-byte fixed header and the
            // 8-byte trailer.
            if (packed.size() < 18) throw std::runtime_error("cannot read ZAV_PACKED_BENCH_FILE");
            const uint8_t* t = packed.data() + packed.size() - 4;
            // The trailer's last four bytes are the plain length, least significant first. gzip
            // keeps it modulo 2^32, so for input of 4 GiB or more this is the wrapped value.
            plainSize = t[0] | t[1] << 8 | t[2] << 16 | static_cast<size_t>(t[3]) << 24;
            return;
        }
        std::mt19937 rng(1);
        static const char* words[] = {"installasjon ", "ZAV ", "oppdatering ", "0x7f454c46 ", "\n", "kvpatch "};
        // Builds about 24 MiB of text-like data. The last word may run it a few bytes past that.
        while (plain.size() < (24u << 20)) {
            // About one step in six adds a random byte before the word, so the data does not pack
            // too well.
            if (rng() % 6 == 0) plain.push_back(static_cast<uint8_t>(rng()));
            const char* w = words[rng() % 6];
            plain.insert(plain.end(), w, w + std::strlen(w));
        }
        z_stream s{};
        // windowBits 15 + 16 makes zlib write a gzip header and trailer around the DEFLATE data,
        // so the result is one gzip member.
        deflateInit2(&s, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
        // deflateBound sizes the buffer for the worst case, so the single Z_FINISH call below can
        // finish the member in one go.
        packed.resize(deflateBound(&s, plain.size()));
        s.next_in = plain.data();
        s.avail_in = static_cast<uInt>(plain.size());
        s.next_out = packed.data();
        s.avail_out = static_cast<uInt>(packed.size());
        deflate(&s, Z_FINISH);
        // The buffer is cut back from the bound to the bytes actually written.
        packed.resize(s.total_out);
        deflateEnd(&s);
        plainSize = plain.size();
    }
    // Where the DEFLATE data starts: after the fixed header and the optional name.
    size_t DataStart() const {
        size_t pos = 10;
        // Flag bit 3 says a zero-terminated name follows the 10-byte header, so the scan skips the
        // name and its terminator.
        if (packed[3] & 8) {
            while (packed[pos] != 0) ++pos;
            ++pos;
        }
        return pos;
    }
};

const Sample& TheSample() {
    // The function-local static is built once, on first use. The first benchmark that calls it
    // pays for loading or generating the sample before its timed loop starts.
    static const Sample sample;
    return sample;
}

void BM_Unpack_UnpackStream(benchmark::State& state) {
    const Sample& s = TheSample();
    for (auto _ : state) {
        // The position starts again at 0 on each iteration, so each run unpacks the whole member.
        size_t pos = 0;
        zav::UnpackStream(
            [&](uint8_t* b, int32_t c, int32_t& a) {
                // Hands out as much as the buffer's capacity c allows. Once the member is used up,
                // n is 0 and the callback reports 0 bytes.
                const size_t n = std::min(static_cast<size_t>(c), s.packed.size() - pos);
                std::memcpy(b, s.packed.data() + pos, n);
                pos += n;
                a = static_cast<int32_t>(n);
            },
            [&](const uint8_t* b, int32_t c, int32_t& a) {
                benchmark::DoNotOptimize(b);
                // The callback reports every byte as taken, so output costs nothing beyond the
                // unpacking itself.
                a = c;
            });
    }
    // Throughput is counted in unpacked bytes, the same measure as the bare loop below, so the two
    // rates can be compared.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(s.plainSize));
}

// zlib's own ceiling in one process: raw inflate and zlib's crc32 with 1 MiB output.
void BM_Unpack_BareZlibLoop(benchmark::State& state) {
    const Sample& s = TheSample();
    std::vector<uint8_t> out(1 << 20);
    for (auto _ : state) {
        z_stream z{};
        // Raw inflate (-15) expects no gzip wrapper, so input starts at DataStart. The trailer is
        // not read here.
        inflateInit2(&z, -15);
        z.next_in = const_cast<Bytef*>(s.packed.data()) + s.DataStart();
        z.avail_in = static_cast<uInt>(s.packed.size() - s.DataStart());
        uLong crc = crc32(0, Z_NULL, 0);
        int ret;
        do {
            z.next_out = out.data();
            z.avail_out = static_cast<uInt>(out.size());
            ret = inflate(&z, Z_NO_FLUSH);
            crc = crc32(crc, out.data(), static_cast<uInt>(out.size() - z.avail_out));
        } while (ret == Z_OK);
        benchmark::DoNotOptimize(crc);
        inflateEnd(&z);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(s.plainSize));
}

BENCHMARK(BM_Unpack_UnpackStream)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Unpack_BareZlibLoop)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
