/*
 * Keeps a text file in the working folder with the size and URL each local file was fetched for.
 * Prepare loads it, deletes a local file whose entry disagrees, updates the entry and saves the
 * whole record through a partial file that replaces the old one.
 */
#include "wizard/FetchRecord.h"

#include <cstdlib>

#include "platform/Files.h"
#include "wizard/kvIniFile.h"

namespace zav {

namespace {
const char kRecordName[] = ".zavinst-hentet";
}

TFetchRecord::TFetchRecord(std::string workDir) : file_(std::move(workDir) + platform::kPathSeparator + kRecordName) {}

std::map<std::string, std::pair<int64_t, std::string>> TFetchRecord::Load() const {
    std::map<std::string, std::pair<int64_t, std::string>> entries;
    auto file = platform::File::OpenRead(file_);
    if (!file) return entries;
    std::string text;
    char buffer[4096];
    // An empty optional on failure or 0 at the end stops the loop, and what was read so far is
    // kept.
    while (auto n = file->Read(buffer, sizeof buffer)) {
        if (*n == 0) break;
        text.append(buffer, *n);
    }
    for (const std::string& line : SplitLines(text)) {
        size_t tab1 = line.find('\t');
        size_t tab2 = tab1 == std::string::npos ? tab1 : line.find('\t', tab1 + 1);
        if (tab2 == std::string::npos) continue;  // not a line of ours: ignored
        char* end = nullptr;
        const std::string sizeText = line.substr(0, tab1);
        long long size = std::strtoll(sizeText.c_str(), &end, 10);
        // The size must parse in full, so "12x" skips the line. "1024\tU\tf.zip" gives f.zip →
        // {1024, U}; a later line with the same name wins.
        if (sizeText.empty() || *end != '\0') continue;
        entries[line.substr(tab2 + 1)] = {size, line.substr(tab1 + 1, tab2 - tab1 - 1)};
    }
    return entries;
}

bool TFetchRecord::Save(const std::map<std::string, std::pair<int64_t, std::string>>& entries) const {
    std::string text;
    for (const auto& [name, entry] : entries) text += std::to_string(entry.first) + '\t' + entry.second + '\t' + name + '\n';
    const std::string partial = platform::PartialNameBeside(file_);
    {
        auto file = platform::File::Create(partial);
        if (!file) return false;
        auto written = file->Write(text.data(), text.size());
        if (!written || *written != text.size()) {
            file->Close();
            platform::DeleteFile(partial);
            return false;
        }
    }
    // On failure the old record stays as it was.
    if (!platform::ReplaceFile(partial, file_)) {
        platform::DeleteFile(partial);
        return false;
    }
    return true;
}

bool TFetchRecord::Prepare(const std::string& name, const std::string& localPath, const std::string& url, int64_t size) {
    auto entries = Load();
    auto it = entries.find(name);
    // Only a recorded name that disagrees deletes its existing file; an unrecorded name keeps its
    // file.
    if (it != entries.end() && (it->second.first != size || it->second.second != url) &&
        platform::IsExistingFile(localPath)) {
        if (!platform::DeleteFile(localPath)) return false;
    }
    entries[name] = {size, url};
    return Save(entries);
}

}  // namespace zav
