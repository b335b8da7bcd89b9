#!/usr/bin/env bash
# dtz info end to end: a whole update prints its header (and with --list its files) on standard
# output; a broken one prints only its reason on standard error, nothing on standard output,
# whether it breaks inside the content or after the end-of-archive mark.
set -euo pipefail
dtz=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cd "$tmp"
fail() { echo "FAIL: $*"; exit 1; }

head -c 200000 "$dtz" > old.exe
{ head -c 100000 old.exe; printf 'changed'; tail -c 99000 old.exe; } > new.exe
mkdir -p tree/bin
head -c 70000 "$dtz" > tree/bin/x.dll
printf 'readme' > tree/les.txt
"$dtz" make --product Zav --from-version 2.50 --to-version 2.51 --old old.exe --new new.exe \
    --files tree -o good.dtz > /dev/null || fail "dtz make"

"$dtz" info good.dtz > out 2> err || fail "a whole update"
[ ! -s err ] || fail "a whole update wrote to standard error: $(cat err)"
grep -qx 'product       Zav' out || fail "no product line: $(cat out)"
grep -qx 'to-version    2.51' out || fail "no to-version line"
grep -qx 'archive       2 folders, 2 files, 70006 bytes' out || fail "archive counts: $(cat out)"
"$dtz" info --list good.dtz > list || fail "--list"
grep -q '^  x.dll  *70000 bytes' list || fail "--list lacks x.dll: $(cat list)"
grep -q "^folder  '\\\\bin'" list || fail "--list lacks the folder: $(cat list)"

# The content of the update, to make broken ones from.
"$dtz" unpack good.dtz content
size=$(stat -c %s good.dtz)
head -c $((size / 2)) good.dtz > half.dtz
head -c $((size - 8)) good.dtz > notrailer.dtz
python3 - <<'PY'
d = bytearray(open("good.dtz", "rb").read()); d[-8] ^= 1; open("crc.dtz", "wb").write(d)
PY
{ cat content; printf 'more'; } | gzip -c > extra.dtz
head -c 5 content | gzip -c > shortheader.dtz
head -c $(($(stat -c %s content) - 100)) content | gzip -c > shortarchive.dtz

# input, expected standard error (after "dtz info: FILE: ")
check() {
    for opt in "" --list; do
        if "$dtz" info $opt "$1" > out 2> err; then fail "$1 $opt succeeded"; fi
        [ ! -s out ] || fail "$1 $opt printed to standard output: $(head -3 out)"
        [ "$(cat err)" = "dtz info: $1: $2" ] || fail "$1 $opt: got '$(cat err)', want '$2'"
    done
}
check half.dtz "pakk: Unexpected end of input"
check notrailer.dtz \
    "pakk: Unexpected end of input (the file is cut after the end-of-archive mark, before the packed stream's end)"
check crc.dtz "pakk: ugyldig komprimerte data--crc feil"
check extra.dtz "the content goes on after its end-of-archive mark"
check shortheader.dtz "the content ends inside its header"
check shortarchive.dtz "the content ends before the end-of-archive mark"
echo "dtz info: all checks passed"
