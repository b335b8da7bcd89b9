#pragma once
// The Windows command-line rules that both backends share (see SplitCommandLine).

#include <cstddef>
#include <string>
#include <vector>

namespace zav::platform::detail {

// Appends the arguments of `line` from index `from` on (the part after the program name) to
// `out`, split by the C run-time's rules that SplitCommandLine describes.
void SplitCommandLineArguments(const std::string& line, size_t from, std::vector<std::string>& out);

}  // namespace zav::platform::detail
