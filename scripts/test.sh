#!/usr/bin/env bash
# Builds and tests the project in four stages, each with its configuration from CMakePresets.json:
#   linux     everything into build/, and every test through ctest;
#   fuzz      the libFuzzer targets with clang, AddressSanitizer and UndefinedBehaviorSanitizer into
#             build-fuzz/, each run briefly;
#   sanitize  every program and test with AddressSanitizer (leaks included) and
#             UndefinedBehaviorSanitizer into build-san/, and the whole suite once more: the programs
#             the tests start as processes of their own are checked too;
#   tsan      the transfer engine's tests with ThreadSanitizer into build-tsan/;
#   win32     the programs and their tests for 32-bit Windows into build-win32/, the tests under Wine.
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

# The Windows build: the same sources as 32-bit Windows programs into build-win32/, and their tests
# under Wine, in a prefix inside that folder (made once; no Mono or Gecko, no crash dialog). The
# end-to-end runs of the .exe files are driven by build/'s win32_wine_tests and win32_wizard_tests,
# made by the Linux stage. ctest runs under xvfb-run, which gives the windows that the Wine programs open a
# display (the wizard's window tests start an Xvfb of their own).
win32_stage() {
    cmake -S . -B build-win32 -G Ninja -DZAV_WERROR=ON -DCMAKE_TOOLCHAIN_FILE=cmake/i686-w64-mingw32.cmake
    cmake --build build-win32 -j "$jobs"
    export WINEPREFIX=$PWD/build-win32/wine WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
        env -u DISPLAY wineboot -i
        env -u DISPLAY wine reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f >/dev/null
        wineserver -w
    fi
    xvfb-run -a ctest --test-dir build-win32 --output-on-failure -j "$jobs"
    wineserver -k || true
}

stage linux preset_stage linux
stage fuzz preset_stage fuzz
stage sanitize preset_stage sanitize
stage tsan tsan_stage
stage win32 win32_stage

printf '%s\n' "Stage times:" "${times[@]}"
