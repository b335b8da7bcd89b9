// dtz: the maker's and operators' tool for packed streams and update files.

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tools/dtz/Command.h"

namespace dtz {

// A function-local static is built on first use, so it exists whenever RegisterCommand is first
// called, even from another file's static initialisation.
static std::vector<Command>& Table() {
    static std::vector<Command> table;
    return table;
}

// Commands keep the order of registration, which is the order of the usage text. A duplicate name
// is stored as well, but main runs only the first match. The result is always true.
bool RegisterCommand(const Command& command) {
    Table().push_back(command);
    return true;
}

const std::vector<Command>& Commands() { return Table(); }

}  // namespace dtz

static void PrintUsage(FILE* to) {
    std::fprintf(to, "usage: dtz COMMAND [ARGS...]\n\ncommands:\n");
    for (const auto& c : dtz::Commands()) std::fprintf(to, "  dtz %s %s\n      %s\n", c.name, c.usage, c.summary);
#ifdef _WIN32
    std::fprintf(to, "\n  dtz make       not in this Windows build: the delta maker runs on Linux\n");
#endif
    std::fprintf(to, "\n  dtz help       this text\n");
}

// Exits 2 with no command or an unknown one, 0 for help on standard output; otherwise the
// command's own result, e.g. "dtz x a b" runs x with {"a", "b"}.
int main(int argc, char** argv) {
    if (argc < 2) {
        PrintUsage(stderr);
        return 2;
    }
    std::string name = argv[1];
    if (name == "help" || name == "-h" || name == "--help") {
        PrintUsage(stdout);
        return 0;
    }
    for (const auto& c : dtz::Commands()) {
        if (name == c.name) return c.run(std::vector<std::string>(argv + 2, argv + argc));
    }
    std::fprintf(stderr, "dtz: unknown command '%s'\n\n", name.c_str());
    PrintUsage(stderr);
    return 2;
}
