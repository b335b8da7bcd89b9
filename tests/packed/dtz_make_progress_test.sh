#!/usr/bin/env bash
# dtz make's progress on standard error: nothing for a run shorter than the interval; for a
# longer one (the interval shortened through DTZ_PROGRESS_MS) plain lines with each stage and
# its bytes, and the summary on standard output as ever.
set -euo pipefail
dtz=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cd "$tmp"
fail() { echo "FAIL: $*"; exit 1; }

python3 - <<'PY'
import random
r = random.Random(5)
old = r.randbytes(3000000)
open("old.exe", "wb").write(old)
open("new.exe", "wb").write(old[:1500000] + r.randbytes(50000) + old[1550000:])
import os
os.makedirs("tree/bin")
open("tree/bin/x.dll", "wb").write(r.randbytes(1000000))
PY
make() {
    "$dtz" make --product Zav --from-version 2.50 --to-version 2.51 --old old.exe --new new.exe \
        --files tree -o "$1" > out 2> err || fail "dtz make: $(cat err)"
    grep -q '^update      ' out || fail "no summary: $(cat out)"
}

# A run shorter than the interval shows nothing (a long interval, so that a slow machine cannot
# make the run longer than it).
DTZ_PROGRESS_MS=600000 make quiet.dtz
[ ! -s err ] || fail "a short run showed progress: $(head -3 err)"

# An interval shorter than the reading of the inputs: a first line while indexing, then a line
# at each change of stage.
DTZ_PROGRESS_MS=5 make busy.dtz
grep -q '^dtz make: indexing 6000000 bytes ([0-9]* s)$' err || fail "no indexing line: $(head -3 err)"
grep -q '^dtz make: matching [0-9]* of 3000000 bytes, [0-9]* % ([0-9]* s)$' err || fail "no matching line"
grep -q '^dtz make: packing the delta ([0-9]* s)$' err || fail "no packing line for the delta"
grep -q '^dtz make: packing [0-9]* of 1000000 archive bytes, [0-9]* % ([0-9]* s)$' err ||
    fail "no packing line for the archive"
# Plain lines without a terminal, and the stages in their order.
if grep -q $'\r' err; then fail "carriage returns without a terminal"; fi
order=$(sed -E 's/^dtz make: ([a-z]+).*/\1/' err | uniq | tr '\n' ' ')
[ "$order" = "indexing matching packing " ] || fail "stages out of order: $order"
cmp quiet.dtz busy.dtz || fail "progress changed the update file"
echo "dtz make progress: all checks passed"
