#!/usr/bin/env bash
# dtz unpack end to end: the output, the exact failure texts, the exit codes, and no
# half-written OUT after a failure.
set -euo pipefail
dtz=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cd "$tmp"
fail() { echo "FAIL: $*"; exit 1; }

head -c 400000 "$dtz" > plain
gzip -c plain > good.gz
"$dtz" unpack good.gz out || fail "good stream"
cmp plain out || fail "output differs"
"$dtz" unpack good.gz - | cmp - plain || fail "standard output"
"$dtz" unpack - out2 < good.gz && cmp plain out2 || fail "standard input"
"$dtz" unpack good.gz /dev/null || fail "/dev/null"
[ -c /dev/null ] || fail "/dev/null was replaced"

# Failures: exact text on standard error, exit 1, no OUT and no temporary file left.
check() {  # input expected-text
    rm -f out.new
    if "$dtz" unpack "$1" out.new 2> err; then fail "$1 succeeded"; fi
    [ "$(cat err)" = "$2" ] || fail "$1: got '$(cat err)', want '$2'"
    [ ! -e out.new ] || fail "$1 left a half-written OUT"
    ls | grep -q '\.part-' && fail "$1 left a temporary file"
    return 0
}
head -c 5000 good.gz > cut.gz
check cut.gz "pakk: Unexpected end of input"
: > empty.gz
check empty.gz "pakk: Unexpected end of input"
head -c 100 plain > notgz
check notgz "Input data er ikke i ZAV zip format"
python3 - <<'PY'
data = bytearray(open("good.gz", "rb").read())
crc = bytearray(data); crc[-8] ^= 1; open("crc.gz", "wb").write(crc)
size = bytearray(data); size[-4] ^= 1; open("size.gz", "wb").write(size)
cm = bytearray(data); cm[2] = 9; open("cm.gz", "wb").write(cm)
bad = bytearray(data[:10]) + b"\x07" + bytes(20); open("bad.gz", "wb").write(bad)
PY
check crc.gz "pakk: ugyldig komprimerte data--crc feil"
check size.gz "pakk: ugyldig komprimerte data--lengde feil"
check cm.gz "pakk: intern feil, ugyldig metode"
check bad.gz "pakk: ugyldig komprimerte data--format ikke fulgt"

# An existing OUT stays as it was after a failure.
echo keep > out.new
"$dtz" unpack cut.gz out.new 2>/dev/null && fail "cut stream succeeded"
[ "$(cat out.new)" = keep ] || fail "existing OUT was changed"

# Usage and help.
"$dtz" unpack --help | grep -q "usage: dtz unpack IN OUT" || fail "--help"
set +e
"$dtz" unpack only-one 2>/dev/null; [ $? -eq 2 ] || fail "usage exit code"
"$dtz" unpack missing.gz out 2>/dev/null; [ $? -eq 1 ] || fail "missing input exit code"
set -e
echo "dtz unpack: all checks passed"
