#!/usr/bin/env bash
# Whole-process benchmark of the packed stream reader (figures in docs/benchmarks.md). Builds
# bench/data/usrlib.tar.gz once (a tar of about 128 MiB of /usr/lib files,
# packed with gzip -6; bench/data/ is git-ignored), then times side by side, each writing to
# /dev/null the same way (hyperfine sends standard output there):
#   dtz unpack F -      UnpackStream: 8192-byte reads, 32768-byte writes, libdeflate CRC-32
#   bare_inflate F      zlib raw inflate + zlib crc32 with 1 MiB buffers (zlib's own ceiling)
#   gzip -dc F
#   pigz -dc F
# and runs packed_bench (CRC-32 candidates; UnpackStream vs a bare zlib loop in one process).
#
#   bash bench/packed/run.sh [RUNS]      (default 10 runs each; needs a build in build/)
set -euo pipefail
cd "$(dirname "$0")/../.."
runs=${1:-10}
bin=build/bin
for tool in "$bin/dtz" "$bin/bare_inflate"; do
  [ -x "$tool" ] || { echo "build first: cmake -S . -B build -G Ninja && cmake --build build" >&2; exit 1; }
done
command -v hyperfine >/dev/null || { echo "hyperfine is missing: bash scripts/setup.sh" >&2; exit 1; }

data=bench/data/usrlib.tar.gz
if [ ! -f "$data" ]; then
  mkdir -p bench/data
  echo "making $data (about 128 MiB of /usr/lib, gzip -6) ..."
  # A fixed, sorted selection of regular files up to 128 MiB, so runs on one machine compare.
  find /usr/lib -type f -size +4k -printf '%s %p\n' 2>/dev/null | sort -k2 |
    awk -v limit=$((128 << 20)) '{ if (sum + $1 <= limit) { sum += $1; sub(/^[0-9]+ /, ""); print } }' > bench/data/files.txt
  tar -cf - --no-recursion -T bench/data/files.txt 2>/dev/null | gzip -6 > "$data.tmp"
  mv "$data.tmp" "$data"
fi
plain=$(gzip -l "$data" | awk 'NR == 2 { print $2 }')
echo "input: $data, $(stat -c %s "$data") bytes packed, $plain bytes unpacked"

# The outputs agree before anything is timed.
want=$(gzip -dc "$data" | cksum)
[ "$("$bin/dtz" unpack "$data" - | cksum)" = "$want" ] || { echo "dtz unpack output differs" >&2; exit 1; }
[ "$("$bin/bare_inflate" "$data" | cksum)" = "$want" ] || { echo "bare_inflate output differs" >&2; exit 1; }

hyperfine -N --warmup 1 --runs "$runs" --export-markdown bench/data/unpack.md \
  -n "dtz unpack (UnpackStream)" "$bin/dtz unpack $data -" \
  -n "bare zlib loop" "$bin/bare_inflate $data" \
  -n "gzip -dc" "gzip -dc $data" \
  -n "pigz -dc" "pigz -dc $data"

if [ -x "$bin/packed_bench" ]; then
  # The CRC-32 candidates, and the same unpack in one process (no file I/O) on the same data.
  ZAV_PACKED_BENCH_FILE="$data" "$bin/packed_bench" --benchmark_min_time=2 --benchmark_repetitions=5 \
    --benchmark_report_aggregates_only=true
fi
