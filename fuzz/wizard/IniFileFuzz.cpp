// libFuzzer target for the INI file reader: any bytes, written to a file and read with the section
// and keys of the record of copies in place, its recorded date read as the wizard reads it. The
// first line of the input also serves as a key, so that keys with blanks, brackets and equals signs
// are tried too.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "packed/Exception.h"
#include "platform/Files.h"
#include "platform/Folders.h"
#include "wizard/hovedRules.h"
#include "wizard/kvIniFile.h"

namespace {

void Check(bool ok) {
    if (!ok) std::abort();
}

// One file of this process's own in the temporary folder, removed at exit.
struct FuzzFile {
    FuzzFile()
        : path(zav::platform::PartialNameBeside(zav::platform::TempFolder().value_or("/tmp") + "/zav-fuzz-ini")) {}
    ~FuzzFile() { zav::platform::DeleteFile(path); }
    std::string path;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static FuzzFile file;
    {
        auto out = zav::platform::File::Create(file.path);
        Check(out.has_value());
        auto n = out->Write(data, size);
        Check(n && *n == size);
    }
    const std::string text(reinterpret_cast<const char*>(data), size);
    const zav::TStringList lines = zav::SplitLines(text);
    const std::string firstLine = lines.empty() ? std::string() : lines[0];

    zav::TKvIniFile ini(file.path);
    for (const std::string& key : {std::string("Plan1"), std::string("Plan1.Kunde"), firstLine}) {
        const int index = ini.FindLine("Oppdateringer", key);
        Check(index >= -1 && index < static_cast<int>(lines.size()));
        const std::string value = ini.ReadString("Oppdateringer", key, "\x01");
        if (index < 0) {
            Check(value == "\x01");
            continue;
        }
        // The value is the end of the key's line, after its first equals sign.
        const std::string& line = lines[static_cast<size_t>(index)];
        const size_t equals = line.find('=');
        Check(equals != std::string::npos && line.substr(equals + 1) == value);
        try {
            zav::CompareDates(value, "10.05.2010");
        } catch (const zav::Exception&) {
        }
    }
    return 0;
}
