#!/usr/bin/env bash
# kvpatch's apply throughput on a real release pair of large executables (mariadbd from two
# versions of Debian's mariadb-server-core), side by side in one hyperfine run with xdelta3 -d
# (default and -S none) and bspatch, each on its own patch of the same pair. Every figure is a
# whole-process median; compare them as ratios.
#
#   bench/patch/apply.sh [BUILD_DIR]     (default build/; the cache goes to BUILD_DIR/bench-cache)
set -euo pipefail
cd "$(dirname "$0")/../.."
build=$(realpath "${1:-build}")
bin="$build/bin"
cache="$build/bench-cache"
[ -x "$bin/kvpatch" ] && [ -x "$bin/dtz" ] || { echo "build kvpatch and dtz first (cmake --build $build)" >&2; exit 2; }
for tool in hyperfine xdelta3 bsdiff bspatch; do
  command -v "$tool" >/dev/null || { echo "missing $tool: run scripts/setup.sh" >&2; exit 2; }
done

mkdir -p "$cache"
cd "$cache"
# The two newest versions that the package lists offer.
mapfile -t versions < <(apt-cache madison mariadb-server-core | awk '{print $3}' | sort -uV | tail -2)
[ "${#versions[@]}" -eq 2 ] || { echo "need two versions of mariadb-server-core (apt-get update first?)" >&2; exit 2; }
for v in "${versions[@]}"; do
  ls mariadb-server-core_*"${v#*:}"_amd64.deb >/dev/null 2>&1 || apt-get download "mariadb-server-core=$v"
  dir="x-${v#*:}"
  [ -f "$dir/usr/sbin/mariadbd" ] || { mkdir -p "$dir" && dpkg-deb -x mariadb-server-core_*"${v#*:}"_amd64.deb "$dir"; }
done
old_bin="x-${versions[0]#*:}/usr/sbin/mariadbd"
new_bin="x-${versions[1]#*:}/usr/sbin/mariadbd"

# kvpatch starts the product when it is done: a first line that makes the "product" /bin/true
# keeps the server from starting. The same files go to every tool.
{ printf '#!/bin/true\n'; cat "$old_bin"; } > old.exe
{ printf '#!/bin/true\n'; cat "$new_bin"; } > new.exe
chmod +x old.exe new.exe
echo "old: $(stat -c %s old.exe) bytes (${versions[0]}), new: $(stat -c %s new.exe) bytes (${versions[1]})"

[ -f update.dtz ] && [ update.dtz -nt new.exe ] || "$bin/dtz" make --product MariaDB --from-version "${versions[0]}" \
  --to-version "${versions[1]}" --old old.exe --new new.exe -o update.dtz
[ -f xdelta.vcdiff ] && [ xdelta.vcdiff -nt new.exe ] || xdelta3 -e -f -s old.exe new.exe xdelta.vcdiff
[ -f xdelta-nosec.vcdiff ] && [ xdelta-nosec.vcdiff -nt new.exe ] || xdelta3 -e -f -S none -s old.exe new.exe xdelta-nosec.vcdiff
[ -f bsdiff.patch ] && [ bsdiff.patch -nt new.exe ] || bsdiff old.exe new.exe bsdiff.patch
ls -l update.dtz xdelta.vcdiff xdelta-nosec.vcdiff bsdiff.patch

mkdir -p inst/bin
reset_install='cp old.exe inst/bin/zav.exe && rm -f inst/bin/zav250.exe inst/bin/zav_ny.exe'
hyperfine --warmup 1 --runs "${ZAV_BENCH_RUNS:-10}" --export-json apply.json \
  --prepare "$reset_install" -n kvpatch "ZAV_NO_GUI=1 $bin/kvpatch inst/bin/zav.exe update.dtz 250" \
  --prepare 'rm -f out.xd' -n 'xdelta3 -d' 'xdelta3 -d -f -s old.exe xdelta.vcdiff out.xd' \
  --prepare 'rm -f out.xn' -n 'xdelta3 -d (-S none)' 'xdelta3 -d -f -s old.exe xdelta-nosec.vcdiff out.xn' \
  --prepare 'rm -f out.bs' -n bspatch 'bspatch old.exe out.bs bsdiff.patch'
cmp inst/bin/zav.exe new.exe && cmp out.xd new.exe && cmp out.xn new.exe && cmp out.bs new.exe && echo "all four outputs equal the new executable"

# Whole-process medians, and each peer's median as a ratio to kvpatch's.
echo
echo "medians (ratio: peer / kvpatch):"
grep -oE '"(command|median)": ("[^"]*"|[0-9.e+-]+)' apply.json | sed -E 's/"(command|median)": //; s/"//g' | paste - - |
  awk -F'\t' 'NR == 1 { base = $2 } { printf "  %-22s %8.1f ms   %5.2f\n", $1, $2 * 1000, $2 / base }'
