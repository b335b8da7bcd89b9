#!/usr/bin/env bash
# Builds everything into build/ and runs every test through ctest; then builds the libFuzzer
# targets with clang, AddressSanitizer and UndefinedBehaviorSanitizer into build-fuzz/ and runs
# each one briefly.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

jobs=$(nproc)
cmake -S . -B build -G Ninja -DZAV_WERROR=ON
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs"

CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DZAV_FUZZ=ON -DZAV_WERROR=ON
cmake --build build-fuzz -j "$jobs"
ctest --test-dir build-fuzz --output-on-failure -j "$jobs"
