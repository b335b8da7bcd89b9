#!/usr/bin/env bash
# Benchmark of the wizard's whole run, headless: a product file fetched from nginx on loopback
# against `curl -o` of the same file in the same run (wall-time medians and their ratio, CPU time
# per GiB and peak memory at two file sizes), and the time from start to page 2 of a run that finds
# everything up to date (the update list only).
#
#   bench/wizard/run.sh [SIZE_MIB]     (default 512; the build must be in build/, or ZAVINST names
#                                      the zavinst to measure)
set -euo pipefail
cd "$(dirname "$0")/../.."
size_mib=${1:-512}
zavinst=${ZAVINST:-$PWD/build/bin/zavinst}
[ -x "$zavinst" ] || { echo "build first: cmake --build build" >&2; exit 1; }
for tool in nginx curl hyperfine /usr/bin/time python3; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/setup.sh)" >&2; exit 1; }
done

work=$(mktemp -d /tmp/zav-bench-wizard-XXXXXX)
chmod 755 "$work"
nginx_pid=
cleanup() {
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/root/oppdat" "$work/root/uptodate/oppdat" "$work/root/ftp/tornivo" "$work/nginx/tmp" "$work/out"
head -c "$((size_mib * 1048576))" /dev/urandom > "$work/root/ftp/tornivo/ZavFull.exe"
head -c 67108864 "$work/root/ftp/tornivo/ZavFull.exe" > "$work/root/ftp/tornivo/ZavSmall.exe"
bytes=$(stat -c %s "$work/root/ftp/tornivo/ZavFull.exe")

# No database engine: the run wants the full installer ("Full"). The small list fetches 64 MiB.
printf '[Alle]\r\n[Zav]\r\nFull=2.53;$0;ZavFull.exe;%s\r\n' "$bytes" | gzip -9 > "$work/root/oppdat/oppdat.dtz"
mkdir -p "$work/root/small/oppdat"
printf '[Alle]\r\nURLHttp=%s\r\n[Zav]\r\nFull=2.53;$0;ZavSmall.exe;67108864\r\n' "PLACEHOLDER" > "$work/small.txt"
# Nothing to fetch: no install folder is known and the list has no full installer.
printf '[Alle]\r\n[Zav]\r\nSiste=2.53;$12345678;zav253.exe;1000\r\n' | gzip -9 > "$work/root/uptodate/oppdat/oppdat.dtz"

source "$(dirname "$0")/../transfer/nginx.sh"
start_nginx oppdat/oppdat.dtz
sed -i "s|PLACEHOLDER|http://127.0.0.1:$port/ftp/tornivo|" "$work/small.txt"
gzip -9 -c "$work/small.txt" > "$work/root/small/oppdat/oppdat.dtz"

# The wizard's own settings and folders, so that nothing of the user's is touched.
export ZAV_NO_GUI=1 XDG_DATA_HOME=$work/data ZAV_REGISTRY_MACHINE=$work/machine.reg \
  ZAV_REGISTRY_USER=$work/user.reg ZAV_BDE_LIBRARY=$work/no-engine.so
fetched=$work/data/Tornivo/Zav/temp/ZavFull.exe
root=http://127.0.0.1:$port/
wizard="env ZAV_ROOT_URL=$root $zavinst --no-start"

echo "== ${size_mib} MiB product file from nginx on 127.0.0.1, headless wizard against curl -o"
hyperfine --style basic --warmup 1 --runs 5 --export-json "$work/whole.json" \
  -n zavinst --prepare "rm -f $fetched" "$wizard >/dev/null 2>&1" \
  -n curl --prepare "rm -f $work/out/c.exe" "curl -s -o $work/out/c.exe ${root}ftp/tornivo/ZavFull.exe"
cmp "$work/root/ftp/tornivo/ZavFull.exe" "$fetched"

echo "== start to page 2 of an up-to-date run (the update list only)"
hyperfine --style basic --warmup 2 --runs 20 --export-json "$work/uptodate.json" \
  -n zavinst-up-to-date "env ZAV_ROOT_URL=${root}uptodate/ $zavinst --no-start >/dev/null 2>&1" \
  -n curl-update-list "curl -s -o $work/out/list.dtz ${root}uptodate/oppdat/oppdat.dtz"

python3 - "$work/whole.json" "$work/uptodate.json" "$bytes" <<'PY'
import json, sys
def load(p):
    return {x["command"]: x for x in json.load(open(p))["results"]}
w = load(sys.argv[1]); u = load(sys.argv[2]); size = int(sys.argv[3])
z, c = w["zavinst"]["median"], w["curl"]["median"]
print("== wall-time medians")
print(f"   zavinst {z:.3f} s ({size / z / 2**20:.0f} MiB/s), curl {c:.3f} s ({size / c / 2**20:.0f} MiB/s); "
      f"throughput zavinst/curl = {c / z:.2f}")
a, b = u["zavinst-up-to-date"]["median"], u["curl-update-list"]["median"]
print(f"   up-to-date run to page 2: {a * 1000:.1f} ms (curl of the list alone: {b * 1000:.1f} ms)")
PY

echo "== CPU time per GiB and peak memory (median of 5 runs, /usr/bin/time)"
source "$(dirname "$0")/../transfer/measure.sh"
# The fetched file is removed before each run, so that every run fetches it whole.
rm_then='rm -f "$0"; exec "$@"'
measure "zavinst ${size_mib} MiB" "$bytes" sh -c "$rm_then" "$fetched" env ZAV_ROOT_URL="$root" "$zavinst" --no-start
measure "curl ${size_mib} MiB" "$bytes" curl -s -o "$work/out/c.exe" "${root}ftp/tornivo/ZavFull.exe"
measure "zavinst 64 MiB" 67108864 sh -c "$rm_then" "$work/data/Tornivo/Zav/temp/ZavSmall.exe" env ZAV_ROOT_URL="${root}small/" "$zavinst" --no-start
