#!/usr/bin/env bash
# Builds and applies patches for real release pairs of large executables with dtz make/kvpatch,
# xdelta3 and bsdiff/bspatch, side by side, and prints one table: patch size, build time, build
# peak memory and apply time (whole-process medians), with ratios against each peer.
#
# The pairs are fetched into bench/data/ (git-ignored) on the first run:
#   mariadbd      the two versions of Debian's mariadb-server-core that apt offers
#                 (apt-get download; needs the sources of the release and its security updates)
#   esbuild.exe   a 32-bit Windows executable (PE32, i386) from two consecutive releases of the
#                 npm package @esbuild/win32-ia32 (npm pack)
#
# Usage: bench/delta/run.sh [RUNS]     (RUNS defaults to 3; BUILD=dir picks the build folder)
# After each pair's table it prints what the update format itself allows: the same content
# packed by the best DEFLATE encoder and by LZMA, and xdelta3's own matches written as update
# commands (xdelta3_as_update.py).
#
# Needs: a build with build/bin/dtz and build/bin/kvpatch, xdelta3, bsdiff, GNU time,
# libdeflate-gzip, xz, python3, npm.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD:-$root/build}
runs=${1:-3}
data=$root/bench/data
dtz=$build/bin/dtz
kvpatch=$build/bin/kvpatch
for tool in "$dtz" "$kvpatch"; do
  [ -x "$tool" ] || { echo "missing $tool: build the project first" >&2; exit 1; }
done
for tool in xdelta3 bsdiff bspatch /usr/bin/time libdeflate-gzip xz python3 apt-get dpkg-deb; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/setup.sh installs it)" >&2; exit 1; }
done
command -v npm >/dev/null || { echo "missing npm (it comes with the machine's Node.js)" >&2; exit 1; }
mkdir -p "$data"
export ZAV_NO_GUI=1  # kvpatch writes its messages to standard error

# --- fetching the pairs -------------------------------------------------------------------

fetch_mariadb() {
  local dir=$data/mariadb
  if [ -f "$dir/old/mariadbd" ] && [ -f "$dir/new/mariadbd" ]; then return; fi
  mkdir -p "$dir" && cd "$dir"
  apt-get update -qq >/dev/null 2>&1 || true
  mapfile -t versions < <(apt-cache madison mariadb-server-core | awk '{print $3}' | sort -uV | tail -2)
  if [ "${#versions[@]}" -lt 2 ]; then
    echo "apt offers fewer than two versions of mariadb-server-core (add the security updates source)" >&2
    exit 1
  fi
  echo "mariadbd: ${versions[0]} -> ${versions[1]}"
  local side
  for side in old new; do
    local v=${versions[0]}
    [ "$side" = new ] && v=${versions[1]}
    rm -rf "x-$side" && mkdir "x-$side" && (cd "x-$side" && apt-get download -qq "mariadb-server-core=$v" 2>/dev/null)
    dpkg-deb -x "x-$side"/*.deb "x-$side/root"
    mkdir -p "$side" && cp "x-$side/root/usr/sbin/mariadbd" "$side/mariadbd" && echo "$v" > "$side/version"
  done
  rm -rf x-old x-new
  cd "$root"
}

fetch_esbuild() {
  local dir=$data/esbuild
  if [ -f "$dir/old/esbuild.exe" ] && [ -f "$dir/new/esbuild.exe" ]; then return; fi
  mkdir -p "$dir" && cd "$dir"
  mapfile -t versions < <(npm view @esbuild/win32-ia32 versions --json | tr -d '[]", ' | grep -v '^$' | sort -V | tail -2)
  echo "esbuild.exe: ${versions[0]} -> ${versions[1]}"
  local side v
  for side in old new; do
    v=${versions[0]}
    [ "$side" = new ] && v=${versions[1]}
    rm -rf "x-$side" && mkdir "x-$side" && (cd "x-$side" && npm pack -q "@esbuild/win32-ia32@$v" >/dev/null 2>&1)
    tar -xzf "x-$side"/*.tgz -C "x-$side"
    mkdir -p "$side" && cp "x-$side/package/esbuild.exe" "$side/esbuild.exe" && echo "$v" > "$side/version"
  done
  rm -rf x-old x-new
  cd "$root"
}

# --- measuring ----------------------------------------------------------------------------

# timed NAME CMD...: runs CMD once under GNU time and appends "seconds kilobytes" to NAME's list.
timed() {
  local name=$1
  shift
  /usr/bin/time -f "%e %M" -o "$work/time.$$" "$@" >/dev/null 2>"$work/err.$$" || {
    # kvpatch ends by starting the product; the rebuilt file is not executable here, so that
    # last step fails after the update is complete. Everything else must succeed.
    if [ "$name" != apply-kvpatch ] || ! grep -q "Klarer ikke å starte programmet" "$work/err.$$"; then
      cat "$work/err.$$" >&2
      exit 1
    fi
  }
  tail -1 "$work/time.$$" >> "$work/$name.runs"
}

median() {  # median of column $2 of file $1
  sort -g -k"$2" "$1" | awk -v c="$2" '{v[NR]=$c} END {print (NR%2 ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2)}'
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf (a > 0 ? "%.2f" : "-"), b / a}'; }

bench_pair() {
  local name=$1 old=$2 new=$3 oldv newv
  oldv=$(cat "$(dirname "$old")/version")
  newv=$(cat "$(dirname "$new")/version")
  work=$data/work/$name
  rm -rf "$work" && mkdir -p "$work"
  local dtzp=$work/patch.dtz xd=$work/patch.xd3 xdn=$work/patch-none.xd3 bs=$work/patch.bsdiff
  local inst=$work/inst base
  base=$(basename "$old")
  for ((r = 1; r <= runs; r++)); do
    echo "  $name: build round $r of $runs" >&2
    timed build-dtz "$dtz" make --product Bench --from-version "$oldv" --to-version "$newv" \
      --old "$old" --new "$new" -o "$dtzp"
    timed build-xdelta3 xdelta3 -9 -e -f -s "$old" "$new" "$xd"
    timed build-xdelta3-none xdelta3 -9 -S none -e -f -s "$old" "$new" "$xdn"
    timed build-bsdiff bsdiff "$old" "$new" "$bs"
  done
  for ((r = 1; r <= runs; r++)); do
    echo "  $name: apply round $r of $runs" >&2
    rm -rf "$inst" && mkdir -p "$inst" && cp "$old" "$inst/$base"
    # Not executable: kvpatch gives the new file the same rights and then cannot start it,
    # which keeps the benchmark from running the product.
    chmod 0644 "$inst/$base"
    sync
    timed apply-kvpatch "$kvpatch" "$inst/$base" "$dtzp" _old
    cmp -s "$inst/$base" "$new" || { echo "kvpatch did not rebuild $name" >&2; exit 1; }
    timed apply-xdelta3 xdelta3 -d -f -s "$old" "$xd" "$work/out.xd3"
    cmp -s "$work/out.xd3" "$new" || { echo "xdelta3 did not rebuild $name" >&2; exit 1; }
    timed apply-xdelta3-none xdelta3 -d -f -s "$old" "$xdn" "$work/out.xd3n"
    cmp -s "$work/out.xd3n" "$new" || { echo "xdelta3 -S none did not rebuild $name" >&2; exit 1; }
    timed apply-bspatch bspatch "$old" "$work/out.bs" "$bs"
    cmp -s "$work/out.bs" "$new" || { echo "bspatch did not rebuild $name" >&2; exit 1; }
  done

  local sd sx sxn sb
  sd=$(stat -c %s "$dtzp"); sx=$(stat -c %s "$xd"); sxn=$(stat -c %s "$xdn"); sb=$(stat -c %s "$bs")
  printf '\n%s: %s -> %s, old %s bytes, new %s bytes, %s runs (medians)\n' "$name" "$oldv" "$newv" \
    "$(stat -c %s "$old")" "$(stat -c %s "$new")" "$runs"
  printf '| %-22s | %12s | %12s | %10s | %12s | %10s | %12s |\n' tool "patch bytes" "size ratio" "build s" \
    "build ratio" "build MiB" "apply s"
  printf '|%s|\n' "------------------------|--------------|--------------|------------|--------------|------------|--------------"
  local t tb mb ta
  for t in "dtz make / kvpatch:dtz:$sd:kvpatch" "xdelta3 -9:xdelta3:$sx:xdelta3" \
           "xdelta3 -9 -S none:xdelta3-none:$sxn:xdelta3-none" "bsdiff / bspatch:bsdiff:$sb:bspatch"; do
    IFS=: read -r label key size akey <<< "$t"
    tb=$(median "$work/build-$key.runs" 1)
    mb=$(awk -v k="$(median "$work/build-$key.runs" 2)" 'BEGIN {printf "%.0f", k / 1024}')
    ta=$(median "$work/apply-$akey.runs" 1)
    printf '| %-22s | %12s | %12s | %10s | %12s | %10s | %12s |\n' "$label" "$size" "$(ratio "$sd" "$size")" \
      "$tb" "$(ratio "$(median "$work/build-dtz.runs" 1)" "$tb")" "$mb" "$ta"
  done
  printf '\nratios are peer / dtz: above 1 means dtz is smaller or faster.\n'
  printf 'apply ratios (peer / kvpatch): xdelta3 %s, xdelta3 -S none %s, bspatch %s\n' \
    "$(ratio "$(median "$work/apply-kvpatch.runs" 1)" "$(median "$work/apply-xdelta3.runs" 1)")" \
    "$(ratio "$(median "$work/apply-kvpatch.runs" 1)" "$(median "$work/apply-xdelta3-none.runs" 1)")" \
    "$(ratio "$(median "$work/apply-kvpatch.runs" 1)" "$(median "$work/apply-bspatch.runs" 1)")"
  bounds "$old" "$new" "$dtzp" "$xd" "$sx"
}

# bounds OLD NEW DTZ XD3 XD3SIZE: how far the update format itself lets a patch shrink. The same
# update content packed by the best DEFLATE encoder and by LZMA (which the format does not allow),
# and xdelta3's own matches written as update commands and packed as dtz make packs.
bounds() {
  local old=$1 new=$2 dtzp=$3 xd=$4 sx=$5 content=$work/content zd zx conv
  "$dtz" unpack "$dtzp" "$content" >/dev/null
  zd=$(libdeflate-gzip -12 -c "$content" | wc -c)
  zx=$(xz -9e -c "$content" | wc -c)
  xdelta3 printdelta "$xd" > "$work/printdelta.txt"
  conv=$(python3 "$root/bench/delta/xdelta3_as_update.py" "$old" "$new" "$work/printdelta.txt" | awk '{print $2}')
  printf '\nwhat the update format allows (xdelta3 -9: %s bytes; ratio = size / xdelta3 -9):\n' "$sx"
  printf '| %-52s | %12s | %6s |\n' packing bytes ratio
  printf '|%s|\n' "------------------------------------------------------|--------------|--------"
  printf '| %-52s | %12s | %6s |\n' "dtz make (zlib level 9)" "$(stat -c %s "$dtzp")" "$(ratio "$sx" "$(stat -c %s "$dtzp")")"
  printf '| %-52s | %12s | %6s |\n' "same content, libdeflate level 12 (DEFLATE)" "$zd" "$(ratio "$sx" "$zd")"
  printf '| %-52s | %12s | %6s |\n' "same content, xz -9e (LZMA, not readable by kvpatch)" "$zx" "$(ratio "$sx" "$zx")"
  printf '| %-52s | %12s | %6s |\n' "xdelta3's matches as update commands, zlib level 9" "$conv" "$(ratio "$sx" "$conv")"
}

fetch_mariadb
fetch_esbuild
bench_pair mariadbd "$data/mariadb/old/mariadbd" "$data/mariadb/new/mariadbd"
bench_pair esbuild.exe "$data/esbuild/old/esbuild.exe" "$data/esbuild/new/esbuild.exe"
