// libFuzzer target for the update content decoder: any bytes, cut into pieces whose sizes the
// input's first byte chooses. The sink only counts, so memory stays bounded; the checks are
// the decoder's promises (bytes taken never exceed the piece, nothing is taken after the end
// mark or a refusal, names fit their fields, every entry ends before the next begins).

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "patch/ContentDecoder.h"

namespace {

[[noreturn]] void Broken() { std::abort(); }

class CheckingSink : public zav::IContentSink {
public:
    void HeaderRead(const zav::TUpdateHeader& h) override {
        if (headers++ != 0 || h.productName.size() > 255) Broken();
    }
    void AppendLiteral(const uint8_t* d, size_t n) override {
        if (phase != 0 || n == 0) Broken();
        sum += d[0] + d[n - 1];  // touches both ends of the piece
    }
    void CopyOld(uint32_t p, uint32_t l) override {
        if (phase != 0 || p > zav::kMaxOperand || l > zav::kMaxCopyLength) Broken();
    }
    void CopyNew(uint32_t d, uint32_t l) override {
        if (phase != 0 || d > zav::kMaxOperand || l > zav::kMaxCopyLength) Broken();
    }
    void DeltaFinished() override {
        if (phase != 0) Broken();
        phase = 1;
    }
    void BeginFolder(std::string_view t) override {
        if (phase != 1 || inEntry || t.size() > zav::kMaxFolderText) Broken();
        zav::IsSafeFolderText(t);
    }
    void BeginEntry(const zav::TArchiveEntry& e, std::string_view name) override {
        if (phase != 1 || inEntry || name.size() > zav::kMaxEntryName || e.IsEndOfFolder()) Broken();
        zav::IsSafeEntryName(name);
        inEntry = true;
        due = e.size > 0 ? static_cast<uint64_t>(e.size) : 0;
    }
    void EntryData(const uint8_t* d, size_t n) override {
        if (!inEntry || n == 0 || n > due) Broken();
        due -= n;
        sum += d[n - 1];
    }
    void EndEntry(const zav::TArchiveEntry&) override {
        if (!inEntry || due != 0) Broken();
        inEntry = false;
    }
    void ArchiveEnd() override {
        if (phase != 1 || inEntry) Broken();
        phase = 2;
    }
    void ContentRefused(zav::ContentFault f) override {
        if (f == zav::ContentFault::None || refused) Broken();
        refused = true;
    }

    int headers = 0, phase = 0;
    bool inEntry = false, refused = false;
    uint64_t due = 0, sum = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    static const size_t kPieces[8] = {1, 2, 3, 7, 43, 132, 4096, 32768};
    const size_t piece = kPieces[data[0] & 7];
    ++data;
    --size;
    CheckingSink sink;
    zav::TContentDecoder decoder(sink);
    decoder.ResetContentDecoder();
    bool stopped = false;
    for (size_t pos = 0; pos < size; pos += piece) {
        size_t n = size - pos < piece ? size - pos : piece;
        size_t taken = decoder.Decode(data + pos, n);
        if (taken > n || (stopped && taken != 0)) Broken();
        if (taken < n) stopped = true;
        if (taken < n && !decoder.IsDone() && !sink.refused) Broken();
    }
    zav::ContentFault fault = decoder.Finish();
    if ((fault == zav::ContentFault::None) != (sink.phase == 2 && !sink.refused)) Broken();
    return 0;
}
