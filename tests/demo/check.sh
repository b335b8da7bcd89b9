#!/usr/bin/env bash
# Runs the demo headless with the programs of a build (without building) into a new folder and
# checks what it left behind:
#   - the installed bin/zav.exe is byte for byte the server's 2.5.3.0, and the 2.5.0.0 that the
#     installer put there is kept as bin/zav250.exe;
#   - the update's files are in place under the install folder, each equal to its source;
#   - "Kopifiler" in the demo's user registry names the fetched copy of the customer DE1234, and
#     that file is the server's copy;
#   - the product printed "ZAV 2.53" (its report in pc/zav.log).
# The folder is removed after success and kept after a failure.
#
#   check.sh DEMO_SCRIPT BUILD_DIR      (exit 0 passed, 1 failed, 77 skipped)
set -euo pipefail
demo_script=$1
build_dir=$2

command -v nginx >/dev/null || { echo "SKIP: nginx is not installed (scripts/setup.sh)"; exit 77; }

# Under /tmp rather than $TMPDIR: run as root, the demo hands the folder to the user nobody, who
# must be able to reach it.
folder=$(mktemp -d /tmp/zav-demo-test.XXXXXX)
demo=$folder/demo

set +e
ZAV_NO_GUI=1 bash "$demo_script" --no-build --build-dir "$build_dir" "$demo"
rc=$?
set -e

failures=0
fail() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}
same() {  # same FILE EXPECTED WHAT
  if [ ! -f "$1" ]; then
    fail "$3: $1 is missing"
  elif ! cmp -s "$1" "$2"; then
    fail "$3: $1 differs from $2"
  fi
}

[ "$rc" = 0 ] || fail "scripts/demo.sh ended with exit status $rc"

prefix=$demo/pc/ZAV
same "$prefix/bin/zav.exe" "$demo/server/filer/zav253.exe" "the product is not version 2.5.3.0"
same "$prefix/bin/zav250.exe" "$demo/maker/zav-2.5.0.0.exe" "the old executable was not kept"
same "$prefix/lib/libidapi32.so" "$build_dir/lib/libidapi32.so" "the installer did not install the database engine"

for file in Nyheter.txt doc/Brukerveiledning.txt data001/Maler/Faktura.mal hjelp/zav.hlp; do
  same "$prefix/$file" "$demo/maker/oppdatering/$file" "the update's file $file is not in place"
done

kopifiler=$(sed -n 's/^"Kopifiler"="\(.*\)"\r\{0,1\}$/\1/Ip' "$demo/pc/HKEY_CURRENT_USER.reg" 2>/dev/null || true)
# One copy: its local path, the copy name, the date and the customer, separated by semicolons.
pattern='^(/[^;]*/de1234_demoplan\.zip);Demoplan;[0-9]{2}\.[0-9]{2}\.[0-9]{4};DE1234$'
if [[ ! $kopifiler =~ $pattern ]]; then
  fail "\"Kopifiler\" does not name the copy of customer DE1234: '$kopifiler'"
else
  same "${BASH_REMATCH[1]}" "$demo/server/planer/de/de1234_demoplan.zip" "the copy that \"Kopifiler\" names"
fi

grep -qx 'ZAV 2.53' "$demo/pc/zav.log" 2>/dev/null || fail "the product did not print \"ZAV 2.53\""
if grep -qx 'ZAV 2.50' "$demo/pc/zav.log" 2>/dev/null; then fail "the old product 2.50 was started"; fi

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed; the demo is kept in $demo"
  exit 1
fi
rm -rf "$folder"
echo "the demo did its job"
