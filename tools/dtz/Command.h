#pragma once
// The sub-commands of dtz register themselves here; main.cpp dispatches by name.

#include <string>
#include <vector>

namespace dtz {

// Runs one sub-command with the arguments after its name; returns the process exit code.
using CommandFn = int (*)(const std::vector<std::string>& args);

struct Command {
    const char* name;
    const char* usage;    // one line: the arguments after the name
    const char* summary;  // one line: what it does
    CommandFn run;
};

// Adds a command to the table; used through DTZ_COMMAND at namespace scope.
bool RegisterCommand(const Command& command);
const std::vector<Command>& Commands();

}  // namespace dtz

#define DTZ_COMMAND_CONCAT2(a, b) a##b
#define DTZ_COMMAND_CONCAT(a, b) DTZ_COMMAND_CONCAT2(a, b)
#define DTZ_COMMAND(name, usage, summary, fn) \
    static const bool DTZ_COMMAND_CONCAT(dtz_registered_, __LINE__) = ::dtz::RegisterCommand({name, usage, summary, fn})
