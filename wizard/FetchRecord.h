#pragma once
// The record of the working folder's fetched files: for each local file name, the URL and size it
// was fetched for. Copies keep their name from month to month and the engine resumes any shorter
// file of the same name, so a file whose record names another URL or size is removed before it is
// queued; otherwise a new file would be spliced onto the old one.
//
// The record is a text file in the working folder, one line a file: size, tab, URL, tab, name.

#include <cstdint>
#include <map>
#include <string>
#include <utility>

namespace zav {

class TFetchRecord {
public:
    // The record file of the working folder `workDir`.
    explicit TFetchRecord(std::string workDir);

    // Makes `localPath` (a file in the working folder named `name`) fit the file about to be
    // fetched from `url` with `size` bytes: a local file whose record names another URL or size is
    // deleted; a file without a record is left as it is. Then records `url` and `size` for the name.
    // False when the stale file cannot be deleted or the record cannot be written.
    bool Prepare(const std::string& name, const std::string& localPath, const std::string& url, int64_t size);

    const std::string& FileName() const { return file_; }

private:
    std::map<std::string, std::pair<int64_t, std::string>> Load() const;
    bool Save(const std::map<std::string, std::pair<int64_t, std::string>>& entries) const;
    std::string file_;
};

}  // namespace zav
