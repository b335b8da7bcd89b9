#!/bin/sh
# ZAV's full installer as scripts/demo.sh publishes it (zavsetup.exe): this script followed by a
# gzip-packed tar archive of the product (bin/zav.exe, the data001 folder and the database engine
# lib/libidapi32.so). It unpacks the archive into the demo's install folder and then records that
# folder as "Katalog" in the machine registry file, the last step, so that the value appears only
# once everything is in place.
#
# It installs only where the demo tells it (ZAV_DEMO_PREFIX and ZAV_REGISTRY_MACHINE, both given
# to the wizard, which passes its environment on), never into a default place on this machine.
# ZAV_DEMO_LOG, when set, names a file that gets its report as well. Arguments are ignored: a full
# installation gets none from the wizard.
set -eu

prefix=${ZAV_DEMO_PREFIX:-}
registry=${ZAV_REGISTRY_MACHINE:-}
key='HKEY_LOCAL_MACHINE\SOFTWARE\Tornivo\Zav\2.50'

say() {
    printf 'zavsetup: %s\n' "$1"
    if [ -n "${ZAV_DEMO_LOG:-}" ]; then printf 'zavsetup: %s\n' "$1" >> "$ZAV_DEMO_LOG"; fi
}
fail() {
    say "installation failed: $1"
    exit 1
}

case $prefix in
    /*) ;;
    *) fail "ZAV_DEMO_PREFIX must name the install folder as an absolute path" ;;
esac
case $registry in
    /*) ;;
    *) fail "ZAV_REGISTRY_MACHINE must name the machine registry file as an absolute path" ;;
esac

# The archive begins on the line after the marker; the first match is this script's own marker.
start=$(awk '/^__ZAV_ARCHIVE__$/ { print NR + 1; exit }' "$0")
[ -n "$start" ] || fail "the installer holds no archive"
mkdir -p "$prefix" || fail "cannot create $prefix"
tail -n +"$start" "$0" | tar -xzf - --no-same-owner -C "$prefix" || fail "cannot unpack into $prefix"

# "Katalog" := the install folder, in the registry export layout: the key's line is found without
# regard to case, an older "Katalog" in it is replaced (the new line ends as the key's line does),
# and every other line is kept. The file is written beside the old one and renamed over it, under
# the same lock on "<file>.lock" that the wizard takes, so that neither loses the other's change.
value=$(printf '%s' "$prefix" | sed 's/[\\"]/\\&/g')
mkdir -p "$(dirname "$registry")" || fail "cannot create the folder of $registry"
(
    flock 9 || exit 1
    new="$registry.zavsetup.$$"
    if [ -s "$registry" ]; then
        ZAV_KEY="[$key]" ZAV_LINE="\"Katalog\"=\"$value\"" awk '
            BEGIN { key = ENVIRON["ZAV_KEY"]; line = ENVIRON["ZAV_LINE"]; inside = 0; done = 0 }
            {
                text = $0
                sub(/\r$/, "", text)
                if (text ~ /^\[/) {
                    print
                    inside = tolower(text) == tolower(key)
                    if (inside && !done) { print line (text == $0 ? "" : "\r"); done = 1 }
                    next
                }
                if (inside && tolower(text) ~ /^"katalog"[ \t]*=/) next
                print
            }
            END { if (!done) { print ""; print key; print line } }
        ' "$registry" > "$new" || exit 1
    else
        printf 'Windows Registry Editor Version 5.00\n\n[%s]\n"Katalog"="%s"\n' "$key" "$value" > "$new" || exit 1
    fi
    mv -f "$new" "$registry" || { rm -f "$new"; exit 1; }
) 9> "$registry.lock" || fail "cannot write \"Katalog\" into $registry"

say "ZAV 2.50 installed into $prefix"
exit 0
__ZAV_ARCHIVE__
