#include "transfer/Streams.h"

#include <algorithm>
#include <cstring>

#include "packed/GzUtil.h"

namespace zav {

void TMemoryStream::Write(const void* data, size_t count) {
    if (count == 0) return;
    if (pos_ + count > data_.size()) data_.resize(pos_ + count);
    std::memcpy(data_.data() + pos_, data, count);
    pos_ += count;
}

size_t TMemoryStream::Read(void* data, size_t count) {
    size_t n = pos_ < data_.size() ? std::min(count, data_.size() - pos_) : 0;
    if (n > 0) std::memcpy(data, data_.data() + pos_, n);
    pos_ += n;
    return n;
}

void TMemoryStream::Seek(int64_t position) {
    pos_ = static_cast<size_t>(std::clamp<int64_t>(position, 0, Size()));
}

void TMemoryStream::SetSize(int64_t size) {
    data_.resize(static_cast<size_t>(std::max<int64_t>(size, 0)));
    pos_ = std::min(pos_, data_.size());
}

void TMemoryStream::Clear() {
    std::vector<uint8_t>().swap(data_);
    pos_ = 0;
}

TFileStream::TFileStream(const std::string& fileName, Mode mode) : name_(fileName) {
    bool ok = mode == Mode::Create ? file_.Create(fileName) : file_.OpenExisting(fileName);
    if (!ok) Fail(mode == Mode::Create ? "lage" : "åpne");
}

void TFileStream::Fail(const char* what) const {
    throw Exception(std::string("Klarer ikke å ") + what + " filen \"" + name_ + "\" (" +
                    file_.LastErrorText() + ")");
}

void TFileStream::Write(const void* data, size_t count) {
    if (count == 0) return;
    if (!file_.Write(data, count)) Fail("skrive til");
    pos_ += static_cast<int64_t>(count);
}

size_t TFileStream::Read(void* data, size_t count) {
    int64_t n = file_.Read(data, count);
    if (n < 0) Fail("lese");
    pos_ += n;
    return static_cast<size_t>(n);
}

void TFileStream::Seek(int64_t position) {
    int64_t p = file_.Seek(position);
    if (p < 0) Fail("flytte i");
    pos_ = p;
}

int64_t TFileStream::Size() const {
    int64_t size = file_.Size();
    if (size < 0) Fail("lese");
    return size;
}

void TFileStream::SetSize(int64_t size) {
    if (!file_.Truncate(size)) Fail("skrive til");
    if (pos_ > size) Seek(size);
}

}  // namespace zav
