#!/usr/bin/env bash
# Download benchmark of the Windows build: zavfetch.exe under Wine, the Linux zavfetch and
# `curl -o`, side by side in one hyperfine run, each fetching one file from nginx on loopback into a
# file. Reports the wall-time medians and their ratios to zavfetch.exe.
#
#   bench/win32/run.sh [SIZE_MIB]     (default 256; needs build/ and build-win32/ built, or the folders
#                                      named by ZAV_LINUX_BUILD and ZAV_WIN32_BUILD)
set -euo pipefail
cd "$(dirname "$0")/../.."
size_mib=${1:-256}
linux_build=$(realpath "${ZAV_LINUX_BUILD:-build}")
win32_build=$(realpath "${ZAV_WIN32_BUILD:-build-win32}")
zavfetch=$linux_build/bin/zavfetch
zavfetch_exe=$win32_build/bin/zavfetch.exe
[ -x "$zavfetch" ] || { echo "build the Linux zavfetch first: cmake --build build --target zavfetch" >&2; exit 1; }
[ -f "$zavfetch_exe" ] || { echo "build zavfetch.exe first: cmake --build build-win32 --target zavfetch" >&2; exit 1; }
for tool in nginx curl hyperfine wine; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/setup.sh)" >&2; exit 1; }
done

export WINEPREFIX=${WINEPREFIX:-$win32_build/wine} WINEDEBUG=-all
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  wineboot -i >/dev/null 2>&1
  wineserver -w
fi

work=$(mktemp -d /tmp/zav-bench-win32-XXXXXX)
nginx_pid=
cleanup() {
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/root" "$work/out"
head -c "$((size_mib * 1048576))" /dev/urandom > "$work/root/big.bin"
head -c 4096 /dev/urandom > "$work/root/probe.bin"

source bench/transfer/nginx.sh
start_nginx probe.bin

url=http://127.0.0.1:$port/big.bin
# Wine's server stays up between runs (as a Windows session would), so each run of zavfetch.exe
# pays for starting the program under Wine, not for starting Wine itself.
wineserver -p
win_out="Z:${work//\//\\}\\out\\w.bin"
echo "== ${size_mib} MiB from nginx on 127.0.0.1 into a file"
hyperfine --style basic --warmup 1 --runs 7 --export-json "$work/whole.json" \
  -n zavfetch.exe-wine "wine $zavfetch_exe $url '$win_out' 2>/dev/null" \
  -n zavfetch-linux "$zavfetch $url $work/out/z.bin 2>/dev/null" \
  -n curl "curl -s -o $work/out/c.bin $url"
cmp "$work/root/big.bin" "$work/out/w.bin"
cmp "$work/root/big.bin" "$work/out/z.bin"
cmp "$work/root/big.bin" "$work/out/c.bin"

echo "== wall-time medians (lower is better) and throughput"
python3 - "$work/whole.json" "$((size_mib * 1048576))" <<'PY'
import json, sys
results = json.load(open(sys.argv[1]))["results"]
size = int(sys.argv[2])
base = results[0]
for r in results:
    ratio = "" if r is base else f"  {base['command']} takes {base['median'] / r['median']:.2f} times as long"
    print(f"   {r['command']:<18} median {r['median']:.3f} s  {size / r['median'] / 2**20:8.1f} MiB/s{ratio}")
PY
wineserver -k
