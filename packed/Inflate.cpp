// Inflate: the DEFLATE data of one member, decoded by zlib's raw inflate (windowBits -15: no
// zlib or gzip wrapper, 32 KiB window), straight from the unpacker's input buffer into its
// output window, with no copy in between.
//
// zlib's verdicts cover the limits that the packed form fixes: block type 3, stored LEN/NLEN mismatch,
// more than 286 literal/length or 30 distance codes, repeats past the declared lengths,
// over-subscribed or incomplete code sets (a single one-bit code excepted), codes 286/287 and
// 30/31 and codes outside the block's set, and distances before the first byte. All of them come
// back as Z_DATA_ERROR.
//
// Input is handed to zlib lazily, as the byte reader of the packed form takes them: only when inflate() reports that it
// cannot go on without input is the buffer refilled. At the
// end of the final block zlib has dropped the bits up to the byte boundary and keeps no whole
// byte back, so the unconsumed input starts exactly at the trailer.

#include "packed/detail/Inflate.h"

#include <zlib.h>

#include <cstdlib>
#include <stdexcept>

namespace zav::unzip {

namespace {

voidpf Allocate(voidpf, uInt items, uInt size) {
    if (!AllocationAllowed()) return Z_NULL;
    if (size != 0 && items > static_cast<uInt>(-1) / size) return Z_NULL;
    return std::malloc(static_cast<size_t>(items) * size);
}

void Free(voidpf, voidpf address) { std::free(address); }

// Owns zlib's state for the duration of one member; inflateEnd on every way out.
class RawInflater {
public:
    explicit RawInflater(Unzip& unzip) {
        stream_.zalloc = Allocate;
        stream_.zfree = Free;
        stream_.opaque = Z_NULL;
        stream_.next_in = Z_NULL;
        stream_.avail_in = 0;
        const int ret = inflateInit2(&stream_, -15);
        if (ret == Z_MEM_ERROR) unzip.Fail(unpack_text::kNoMemory);
        if (ret != Z_OK) throw std::logic_error("inflateInit2 failed");
    }
    ~RawInflater() { inflateEnd(&stream_); }
    RawInflater(const RawInflater&) = delete;
    RawInflater& operator=(const RawInflater&) = delete;

    z_stream* stream() { return &stream_; }

private:
    z_stream stream_{};
};

}  // namespace

void InflateData(Unzip& unzip) {
    RawInflater inflater(unzip);
    z_stream* strm = inflater.stream();
    for (;;) {
        // There is always output room here: Produced() keeps at least one window free.
        const uint32_t inLeft = unzip.InputLeft();
        const uint32_t room = unzip.OutputRoom();
        strm->next_in = const_cast<Bytef*>(unzip.InputNext());
        strm->avail_in = inLeft;
        strm->next_out = unzip.OutputNext();
        strm->avail_out = room;
        const int ret = inflate(strm, Z_NO_FLUSH);
        unzip.Consume(inLeft - strm->avail_in);
        // Bytes decoded before a failure reach the window, and a window that became full is
        // flushed before the failure is reported, as a byte-by-byte decoder would.
        unzip.Produced(room - strm->avail_out);
        switch (ret) {
            case Z_STREAM_END:  // the final block is complete
                return;
            case Z_OK:
                // inflate() stops with output room left only when it needs input that it does not
                // have: it has taken every byte into its bit buffer and cannot finish the next
                // code. That is the moment the reader refills. With no room left it may still be
                // able to go on, so it is called again first.
                if (strm->avail_out == 0) break;
                [[fallthrough]];
            case Z_BUF_ERROR:  // no progress without more input
                if (unzip.InputLeft() != 0) throw std::logic_error("inflate stalled with input left");
                unzip.Refill();
                break;
            case Z_DATA_ERROR:
                unzip.Fail(unpack_text::kBadData);
            case Z_MEM_ERROR:
                unzip.Fail(unpack_text::kNoMemory);
            default:
                throw std::logic_error("inflate returned an unexpected code");
        }
    }
}

}  // namespace zav::unzip
