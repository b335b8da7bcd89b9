/*
 * Implements the memory and file streams. TMemoryStream keeps its bytes in a vector with its own
 * position, grows the vector when a write runs past the end, and clamps seeks to the bytes held.
 * TFileStream passes each call on to a platform file and keeps the position itself. It turns any
 * failed call into a zav::Exception whose text joins the action, the file name and errno's text.
 */
#include "transfer/Streams.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "packed/Exception.h"
#include "transfer/kvIntFileTexts.h"

namespace zav {

void TMemoryStream::Write(const void* data, size_t count) {
    if (count == 0) return;
    // A write may overwrite and extend at once: with 10 bytes held and the position at 8, writing
    // 5 bytes leaves 13 bytes and the position at 13.
    if (pos_ + count > data_.size()) data_.resize(pos_ + count);
    std::memcpy(data_.data() + pos_, data, count);
    pos_ += count;
}

size_t TMemoryStream::Read(void* data, size_t count) {
    // At or past the end nothing is copied and the position stays where it is.
    size_t n = pos_ < data_.size() ? std::min(count, data_.size() - pos_) : 0;
    if (n > 0) std::memcpy(data, data_.data() + pos_, n);
    pos_ += n;
    return n;
}

void TMemoryStream::Seek(int64_t position) {
    // Unlike Write, Seek never grows the data: -3 goes to 0, and a position past the end goes to
    // the end.
    pos_ = static_cast<size_t>(std::clamp<int64_t>(position, 0, Size()));
}

void TMemoryStream::SetSize(int64_t size) {
    data_.resize(static_cast<size_t>(std::max<int64_t>(size, 0)));
    pos_ = std::min(pos_, data_.size());
}

void TMemoryStream::Clear() {
    // Swapping with an empty vector gives back the capacity too, which clear() would keep.
    std::vector<uint8_t>().swap(data_);
    pos_ = 0;
}

TFileStream::TFileStream(const std::string& fileName, Mode mode) : name_(fileName) {
    auto file = mode == Mode::Create ? platform::File::Create(fileName)
                                     : platform::File::OpenExisting(fileName);
    // Fail never returns, so the dereference below runs only when the file was had.
    if (!file) Fail(mode == Mode::Create ? intfile_text::kCreate : intfile_text::kOpen);
    file_ = std::move(*file);
}

// Called right after the failed call, while errno still tells why.
void TFileStream::Fail(const char* what) const {
    throw Exception(std::string(intfile_text::kCannotDo) + what + intfile_text::kTheFile + "\"" + name_ + "\" (" +
                    std::strerror(errno) + ")");
}

void TFileStream::Write(const void* data, size_t count) {
    if (count == 0) return;
    auto n = file_.Write(data, count);
    if (!n || *n != count) Fail(intfile_text::kWriteTo);
    // Write counts only a full write; a short one raises instead.
    pos_ += static_cast<int64_t>(count);
}

size_t TFileStream::Read(void* data, size_t count) {
    auto n = file_.Read(data, count);
    if (!n) Fail(intfile_text::kRead);
    pos_ += static_cast<int64_t>(*n);
    return *n;
}

void TFileStream::Seek(int64_t position) {
    if (position < 0 || !file_.Seek(static_cast<uint64_t>(position))) Fail(intfile_text::kMoveIn);
    pos_ = position;
}

int64_t TFileStream::Size() const {
    auto size = file_.Size();
    if (!size) Fail(intfile_text::kRead);
    return static_cast<int64_t>(*size);
}

void TFileStream::SetSize(int64_t size) {
    if (size < 0 || !file_.SetSize(static_cast<uint64_t>(size))) Fail(intfile_text::kWriteTo);
    // Seek is needed only when the file was cut below the position, and it can raise too.
    if (pos_ > size) Seek(size);
}

}  // namespace zav
