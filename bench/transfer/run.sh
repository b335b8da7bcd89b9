#!/usr/bin/env bash
# Download benchmark of the transfer engine: a file from nginx on loopback into a file, zavfetch
# against `curl -o` in the same run, whole and resumed from its middle. Reports the wall-time
# medians and their ratio (hyperfine), and CPU time per GiB and peak memory (/usr/bin/time).
#
#   bench/transfer/run.sh [SIZE_MIB]     (default 512; the build must be in build/)
set -euo pipefail
cd "$(dirname "$0")/../.."
size_mib=${1:-512}
zavfetch=$PWD/build/bin/zavfetch
[ -x "$zavfetch" ] || { echo "build first: cmake --build build" >&2; exit 1; }
for tool in nginx curl hyperfine /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/setup.sh)" >&2; exit 1; }
done

work=$(mktemp -d /tmp/zav-bench-XXXXXX)
nginx_pid=
cleanup() {
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/root" "$work/nginx/tmp" "$work/out"
head -c "$((size_mib * 1048576))" /dev/urandom > "$work/root/big.bin"
head -c 16777216 "$work/root/big.bin" > "$work/root/small.bin"
bytes=$(stat -c %s "$work/root/big.bin")
half=$((bytes / 2))

source "$(dirname "$0")/nginx.sh"
start_nginx small.bin

url=http://127.0.0.1:$port/big.bin
echo "== ${size_mib} MiB from nginx on 127.0.0.1 into a file"
hyperfine --style basic --warmup 1 --runs 7 --export-json "$work/whole.json" \
  -n zavfetch "$zavfetch $url $work/out/z.bin 2>/dev/null" \
  -n curl "curl -s -o $work/out/c.bin $url"
cmp "$work/root/big.bin" "$work/out/z.bin" && cmp "$work/root/big.bin" "$work/out/c.bin"

echo "== resume of the second half"
hyperfine --style basic --warmup 1 --runs 7 --export-json "$work/resume.json" \
  -n zavfetch-resume --prepare "head -c $half $work/root/big.bin > $work/out/zr.bin" \
  "$zavfetch --size $bytes $url $work/out/zr.bin 2>/dev/null" \
  -n curl-resume --prepare "head -c $half $work/root/big.bin > $work/out/cr.bin" \
  "curl -s -C - -o $work/out/cr.bin $url"
cmp "$work/root/big.bin" "$work/out/zr.bin" && cmp "$work/root/big.bin" "$work/out/cr.bin"

ratio() {
  python3 - "$1" <<'PY'
import json, sys
r = {x["command"]: x for x in json.load(open(sys.argv[1]))["results"]}
names = list(r)
a, b = r[names[0]], r[names[1]]
print(f"   median {names[0]} {a['median']:.3f} s, {names[1]} {b['median']:.3f} s; "
      f"{names[0]}/{names[1]} = {a['median']/b['median']:.2f}")
PY
}
echo "== wall-time medians (lower is better)"
ratio "$work/whole.json"
ratio "$work/resume.json"

echo "== CPU time per GiB and peak memory (median of 5 runs, /usr/bin/time)"
source "$(dirname "$0")/measure.sh"
measure "zavfetch ${size_mib} MiB" "$bytes" "$zavfetch" "$url" "$work/out/z.bin"
measure "curl ${size_mib} MiB" "$bytes" curl -s -o "$work/out/c.bin" "$url"
measure "zavfetch 16 MiB" 16777216 "$zavfetch" "http://127.0.0.1:$port/small.bin" "$work/out/zs.bin"
measure "curl 16 MiB" 16777216 curl -s -o "$work/out/cs.bin" "http://127.0.0.1:$port/small.bin"
