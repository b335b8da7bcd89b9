#!/usr/bin/env bash
# Builds and tests the project in four stages, each with its configuration from CMakePresets.json:
#   linux     everything into build/, and every test through ctest;
#   fuzz      the libFuzzer targets with clang, AddressSanitizer and UndefinedBehaviorSanitizer into
#             build-fuzz/, each run briefly;
#   sanitize  every program and test with AddressSanitizer (leaks included) and
#             UndefinedBehaviorSanitizer into build-san/, and the whole suite once more: the programs
#             the tests start as processes of their own are checked too;
#   tsan      the transfer engine's tests with ThreadSanitizer into build-tsan/.
# Prints how long each stage took at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

jobs=$(nproc)
times=()

# Runs one stage (its name, then the command) and notes how long it took.
stage() {
    local name=$1 start=$SECONDS
    shift
    echo "== $name"
    "$@"
    times+=("$(printf '%-9s %5d s' "$name" $((SECONDS - start)))")
}

preset_stage() {
    local preset=$1
    cmake --preset "$preset"
    cmake --build --preset "$preset" -j "$jobs"
    ctest --preset "$preset" -j "$jobs"
}

# Only the engine's tests, where the engine's thread meets its owner's: the preset builds tests/transfer/all (and
# what those targets need), and ctest run in that folder runs its tests alone.
tsan_stage() {
    cmake --preset tsan
    cmake --build --preset tsan -j "$jobs"
    TSAN_OPTIONS=second_deadlock_stack=1 ctest --test-dir build-tsan/tests/transfer --output-on-failure -j "$jobs"
}

stage linux preset_stage linux
stage fuzz preset_stage fuzz
stage sanitize preset_stage sanitize
stage tsan tsan_stage

printf '%s\n' "Stage times:" "${times[@]}"
