// kvpatch: the patch program's entry.

#include <string>
#include <vector>

#include "patch/kvpatch.h"

int main(int argc, char** argv) {
    return zav::kvpatch::KvPatchMain(std::vector<std::string>(argv + 1, argv + argc));
}
