#!/usr/bin/env bash
# The main job end to end, on this machine: a first run of the wizard installs ZAV from a local
# maker's server, a second run updates it through the patch program and starts the new version.
#
#   scripts/demo.sh [--no-build] [--build-dir DIR] [DEMO_DIR]
#
#   --no-build       use the programs in the build folder as they are (the tests do this)
#   --build-dir DIR  the build folder (default: build/ of this checkout)
#   DEMO_DIR         where the demo is made and kept: a new or empty folder (default: $ZAV_DEMO_DIR,
#                    else a new temporary folder)
#
# The demo folder holds:
#   server/   the maker's web server, served by nginx on 127.0.0.1 while the demo runs:
#             oppdat/oppdat.dtz (the update list), filer/ (the full installer zavsetup.exe, the new
#             version zav253.exe, the update zav250_253.dtz) and planer/de/ (the demo customer's plan
#             file and the copy of the plan data it names)
#   maker/    what the server's files were made from (the two stamped products, the update's files)
#   pc/       the user's side: the wizard, its registry files, data folder (with the working folder
#             data/Tornivo/Zav/temp), TMPDIR, the install folder ZAV/, and zav.log, the report of the
#             installer and the product (the wizard starts them and does not wait for them)
#   run1.log, run2.log, nginx/   the wizard's output of each run, and the server's logs
#
# With a display (DISPLAY set, ZAV_NO_GUI unset) the wizard opens its window and waits for the
# user; otherwise it runs headless and its output is shown here. Exit status 0 when both runs did
# their job, 1 otherwise.
set -euo pipefail
shopt -s lastpipe

root_dir=$(cd "$(dirname "$0")/.." && pwd)
build_dir=$root_dir/build
build=1
demo=${ZAV_DEMO_DIR:-}
while [ $# -gt 0 ]; do
  case $1 in
    --no-build) build=0 ;;
    --build-dir) [ $# -ge 2 ] || { echo "demo.sh: --build-dir needs a folder" >&2; exit 2; }
                 build_dir=$2; shift ;;
    -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    -*) echo "demo.sh: unknown option '$1'" >&2; exit 2 ;;
    *) demo=$1 ;;
  esac
  shift
done

customer=DE1234              # the demo customer; the plan folder is that of the prefix "de"
letters=gjkmpstvxz           # the letter table of the plan file names (ZAV_PLAN_LETTERS)
programs=(zavinst dtz zavstamp idapi32 zav_demo_product_250 zav_demo_product_253)

step() { printf '\n== %s\n' "$*"; }
note() { printf '   %s\n' "$*"; }
die() {
  printf 'demo.sh: %s\n' "$*" >&2
  [ -z "${pc:-}" ] || printf 'demo.sh: the demo folder is kept: %s\n' "$demo" >&2
  exit 1
}

# ---- the build ------------------------------------------------------------------------------------
if [ "$build" = 1 ]; then
  step "Building what the demo needs into $build_dir"
  bash "$root_dir/scripts/setup.sh"
  [ -f "$build_dir/CMakeCache.txt" ] || cmake -S "$root_dir" -B "$build_dir" -G Ninja >/dev/null
  cmake --build "$build_dir" -j "$(nproc)" --target "${programs[@]}"
fi
bin=$build_dir/bin
idapi32=$build_dir/lib/libidapi32.so
for f in "$bin/zavinst" "$bin/dtz" "$bin/zavstamp" "$bin/zav_demo_product_250" "$bin/zav_demo_product_253" \
         "$idapi32"; do
  [ -f "$f" ] || die "$f is missing: build first (cmake --build $build_dir --target ${programs[*]})"
done
for tool in nginx curl python3 gzip tar flock; do
  command -v "$tool" >/dev/null || die "$tool is missing (scripts/setup.sh installs it)"
done

# ---- who runs the wizard --------------------------------------------------------------------------
# Run as root, the wizard counts as elevated, as on Windows: it starts its final program through
# its task service, as the user who raised the rights (SUDO_UID/SUDO_GID or PKEXEC_UID), and
# refuses when there is none ("ITaskFolder.RegisterTaskDefinition feilet"), so that nothing it
# fetched ever runs as root. Hence three cases:
#  - a normal user runs everything as is;
#  - under sudo or pkexec the wizard runs as root and its task service starts the installer and
#    the patch program as the invoking user, who must therefore own the demo folder;
#  - as root without an invoking user (a root login, or CI) there is nobody to hand over to, so the
#    wizard itself runs as the unprivileged user nobody (setpriv), which owns the demo folder; the
#    programs it starts run as nobody too.
invoker_uid= invoker_gid= as_nobody=0
if [ "$(id -u)" -eq 0 ]; then
  if [[ ${SUDO_UID:-} =~ ^[0-9]+$ && $SUDO_UID -ne 0 ]] && getent passwd "$SUDO_UID" >/dev/null; then
    invoker_uid=$SUDO_UID
    invoker_gid=${SUDO_GID:-$(getent passwd "$SUDO_UID" | cut -d: -f4)}
  elif [[ -z ${SUDO_UID:-} && ${PKEXEC_UID:-} =~ ^[0-9]+$ && $PKEXEC_UID -ne 0 ]] &&
       getent passwd "$PKEXEC_UID" >/dev/null; then
    invoker_uid=$PKEXEC_UID
    invoker_gid=$(getent passwd "$PKEXEC_UID" | cut -d: -f4)
  else
    command -v setpriv >/dev/null || die "setpriv is missing (util-linux)"
    getent passwd nobody >/dev/null && getent group nogroup >/dev/null ||
      die "run as root, the demo runs the wizard as the user nobody (group nogroup), which this machine lacks"
    as_nobody=1
  fi
fi

# ---- the demo folder ------------------------------------------------------------------------------
if [ -z "$demo" ]; then
  demo=$(mktemp -d "${TMPDIR:-/tmp}/zav-demo.XXXXXX")
else
  mkdir -p "$demo"
  [ -z "$(ls -A "$demo")" ] || die "$demo is not empty: give a new or empty folder"
  demo=$(cd "$demo" && pwd)
fi
server=$demo/server maker=$demo/maker pc=$demo/pc
prefix=$pc/ZAV
log=$pc/zav.log
machine_reg=$pc/HKEY_LOCAL_MACHINE.reg user_reg=$pc/HKEY_CURRENT_USER.reg
mkdir -p "$server/oppdat" "$server/filer" "$server/planer/de" "$maker" "$demo/nginx/tmp" \
         "$pc/data" "$pc/config" "$pc/tmp" "$pc/home" "$pc/tasks"
: > "$log"
echo "ZAV demo in $demo"

# ---- helpers --------------------------------------------------------------------------------------
# The CRC-32 of a file as the update list writes it: "$" and eight hexadecimal digits.
hex_crc() {
  python3 -c 'import sys, zlib; print("$%08X" % (zlib.crc32(open(sys.argv[1], "rb").read()) & 0xFFFFFFFF))' "$1"
}

# The eight letters of a customer's plan file name: the four letters of the number, then those of
# the number reversed. Four letters: the CRC-32 with polynomial 0x04C11DB7, initial value 0, input
# bytes reflected, result not reflected and no final XOR, read from its highest byte r0 to r3 as
# T[r0 % 10], T[(r1 / 10) % 10], T[r2 % 10], T[(r3 / 10) % 10] with T the letter table.
plan_suffix() {
  python3 - "$1" "$2" <<'PY'
import sys
number, table = sys.argv[1], sys.argv[2]

def four_letters(text):
    r = 0
    bits = [(byte >> i) & 1 for byte in text.encode() for i in range(8)] + [0] * 32
    for b in bits:
        top = r >> 31
        r = ((r << 1) & 0xFFFFFFFF) | b
        if top:
            r ^= 0x04C11DB7
    r0, r1, r2, r3 = r >> 24, (r >> 16) & 0xFF, (r >> 8) & 0xFF, r & 0xFF
    return table[r0 % 10] + table[(r1 // 10) % 10] + table[r2 % 10] + table[(r3 // 10) % 10]

print(four_letters(number) + four_letters(number[::-1]))
PY
}

size_of() { stat -c %s "$1"; }

# ---- the maker's server ---------------------------------------------------------------------------
step "The maker's server ($server)"
# The product in its two versions, each with the version resource that the wizard reads.
"$bin/zavstamp" --file-version 2.5.0.0 "$bin/zav_demo_product_250" "$maker/zav-2.5.0.0.exe"
"$bin/zavstamp" --file-version 2.5.3.0 "$bin/zav_demo_product_253" "$maker/zav-2.5.3.0.exe"
cp "$maker/zav-2.5.3.0.exe" "$server/filer/zav253.exe"

# The full installer: its script, then the product's archive.
mkdir -p "$maker/installasjon/bin" "$maker/installasjon/data001" "$maker/installasjon/lib"
cp "$maker/zav-2.5.0.0.exe" "$maker/installasjon/bin/zav.exe"
cp "$idapi32" "$maker/installasjon/lib/libidapi32.so"
printf 'ZAV 2.50\r\n' > "$maker/installasjon/data001/Versjon.txt"
{ cat "$root_dir/demo/zavsetup.sh"; tar -czf - -C "$maker/installasjon" bin data001 lib; } > "$server/filer/zavsetup.exe"
chmod 755 "$server/filer/zavsetup.exe"

# The update 2.50 -> 2.53: the delta of the executable and an archive of files in folders.
files=$maker/oppdatering
mkdir -p "$files/doc" "$files/data001/Maler" "$files/hjelp"
printf 'Nyheter i ZAV 2.53\r\n\r\n- Raskere utskrift\r\n- Nye maler for faktura\r\n' > "$files/Nyheter.txt"
printf 'ZAV 2.53 brukerveiledning\r\n' > "$files/doc/Brukerveiledning.txt"
printf '[Faktura]\r\nVersjon=2.53\r\n' > "$files/data001/Maler/Faktura.mal"
head -c 20000 "$bin/zav_demo_product_253" > "$files/hjelp/zav.hlp"
"$bin/dtz" make --product Zav --from-version 2.50 --to-version 2.53 \
  --old "$maker/zav-2.5.0.0.exe" --new "$maker/zav-2.5.3.0.exe" --files "$files" -o "$server/filer/zav250_253.dtz" \
  > "$maker/dtz-make.log"

# The update list. The "Oppdat" entry names the checksum of the executable that the installer puts
# in place, so a second run finds the update for it.
crc250=$(hex_crc "$maker/zav-2.5.0.0.exe")
crc253=$(hex_crc "$maker/zav-2.5.3.0.exe")
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
url=http://127.0.0.1:$port/
printf '%s\r\n' "[Alle]" "URLHttp=${url}filer/" "" "[Zav]" "PlanerHttp=${url}planer" \
  "Full=2.50;$(hex_crc "$server/filer/zavsetup.exe");zavsetup.exe;$(size_of "$server/filer/zavsetup.exe")" \
  "Siste=2.53;$crc253;zav253.exe;$(size_of "$server/filer/zav253.exe")" \
  "Oppdat=2.50;$crc250;zav250_253.dtz;$(size_of "$server/filer/zav250_253.dtz")" > "$maker/oppdat.txt"
gzip -9 -n -c "$maker/oppdat.txt" > "$server/oppdat/oppdat.dtz"

# The demo customer's plan file, which names a copy of the customer's plan data.
plan_name=zav_$(tr 'A-Z' 'a-z' <<<"$customer")_$(plan_suffix "$customer" "$letters").dtz
copy_name=de1234_demoplan.zip
python3 - "$server/planer/de/$copy_name" <<'PY'
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr("Demoplan/plan.dat", "[Plan]\r\nKunde=DE1234\r\nNavn=Demoplan\r\n")
    z.writestr("Demoplan/kontoplan.txt", "1900 Kasse\r\n1920 Bank\r\n3000 Salgsinntekt\r\n")
PY
copy_date=$(date +%d.%m.%Y)
printf '%s\r\n' "[Zav]" "Kopi=Demoplan;$copy_date;$copy_name;$(size_of "$server/planer/de/$copy_name")" \
  "Eier=Demo Regnskap AS" > "$maker/plan.txt"
gzip -9 -n -c "$maker/plan.txt" > "$server/planer/de/$plan_name"

listing() { printf '   %-36s %s\n' "$1" "$2"; }
listing oppdat/oppdat.dtz "the update list (Full 2.50, Siste 2.53, Oppdat for $crc250)"
listing filer/zavsetup.exe "the full installer of ZAV 2.50 (bin/zav.exe 2.5.0.0, data001, the database engine)"
listing filer/zav253.exe "ZAV 2.5.3.0"
listing filer/zav250_253.dtz \
  "the update 2.50 -> 2.53 from dtz make: the delta and $(find "$files" -type f | wc -l) files in folders"
listing "planer/de/$plan_name" "the plan file of customer $customer"
listing "planer/de/$copy_name" "the copy of the customer's plan data that it names"

# ---- nginx ----------------------------------------------------------------------------------------
# Paths are quoted: the demo folder may hold blanks.
cat > "$demo/nginx/nginx.conf" <<CONF
daemon off;
master_process off;
pid "$demo/nginx/nginx.pid";
error_log "$demo/nginx/error.log" warn;
events { worker_connections 16; }
http {
  log_format demo '\$request \$status \$body_bytes_sent range=\$http_range';
  access_log "$demo/nginx/access.log" demo;
  client_body_temp_path "$demo/nginx/tmp/body";
  proxy_temp_path "$demo/nginx/tmp/proxy";
  fastcgi_temp_path "$demo/nginx/tmp/fastcgi";
  uwsgi_temp_path "$demo/nginx/tmp/uwsgi";
  scgi_temp_path "$demo/nginx/tmp/scgi";
  default_type application/octet-stream;
  server { listen 127.0.0.1:$port; root "$server"; }
}
CONF
nginx_pid=
stop_nginx() {
  if [ -n "$nginx_pid" ]; then
    kill "$nginx_pid" 2>/dev/null || true
    wait "$nginx_pid" 2>/dev/null || true
    nginx_pid=
  fi
}
trap stop_nginx EXIT
nginx -p "$demo/nginx" -c "$demo/nginx/nginx.conf" -e "$demo/nginx/error.log" &
nginx_pid=$!
for _ in $(seq 100); do
  curl -s -o /dev/null "${url}oppdat/oppdat.dtz" && break
  kill -0 "$nginx_pid" 2>/dev/null || die "nginx did not start: $(cat "$demo/nginx/error.log")"
  sleep 0.05
done
served=$(wc -l < "$demo/nginx/access.log")  # the requests of the wait above
note "served by nginx on $url"

# ---- the user's side ------------------------------------------------------------------------------
# The wizard as the user would have downloaded it. Everything the runs touch lies in the demo
# folder, so the user's own settings and files are never changed.
cp "$bin/zavinst" "$pc/zavinst"
gui=0
if [ -n "${DISPLAY:-}" ] && [ -z "${ZAV_NO_GUI+set}" ]; then gui=1; fi
if [ "$gui" = 1 ] && [ "$as_nobody" = 1 ]; then
  note "run as root without an invoking user, the wizard runs as nobody, who cannot use this display: headless"
  gui=0
fi

run_as=()
wizard_env=(
  PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
  HOME="$pc/home" LANG="${LANG:-C.UTF-8}"
  ZAV_ROOT_URL="$url" ZAV_PLAN_LETTERS="$letters"
  ZAV_REGISTRY_MACHINE="$machine_reg" ZAV_REGISTRY_USER="$user_reg"
  XDG_DATA_HOME="$pc/data" XDG_CONFIG_HOME="$pc/config" TMPDIR="$pc/tmp" ZAV_TASKS_DIR="$pc/tasks"
  ZAV_BDE_LIBRARY="$prefix/lib/libidapi32.so"
  ZAV_DEMO_PREFIX="$prefix" ZAV_DEMO_LOG="$log"
)
if [ "$gui" = 1 ]; then
  # HOME is the demo's, so the display's key file is named where the user's home has it.
  home=${HOME:-}
  [ -n "$invoker_uid" ] && home=$(getent passwd "$invoker_uid" | cut -d: -f6)
  xauthority=${XAUTHORITY:-$home/.Xauthority}
  wizard_env+=(DISPLAY="$DISPLAY")
  [ -f "$xauthority" ] && wizard_env+=(XAUTHORITY="$xauthority")
else
  wizard_env+=(ZAV_NO_GUI=1)
fi
if [ -n "$invoker_uid" ]; then
  chown -R "$invoker_uid:$invoker_gid" "$demo"
  if [ -n "${SUDO_UID:-}" ]; then
    wizard_env+=(SUDO_UID="$invoker_uid" SUDO_GID="$invoker_gid" SUDO_USER="${SUDO_USER:-}")
  else
    wizard_env+=(PKEXEC_UID="$invoker_uid")
  fi
  note "run under sudo/pkexec: the wizard runs as root, the programs it starts as user $invoker_uid"
elif [ "$as_nobody" = 1 ]; then
  chown -R nobody:nogroup "$demo"
  # Folders of root's own below /tmp that hold the demo folder (such as one from mktemp -d) are
  # opened for passing through, nothing more; other folders are left alone.
  parent=$(dirname "$demo")
  while [[ $parent == /tmp/* ]]; do
    if [ "$(stat -c %u "$parent")" = 0 ] && [ $((0$(stat -c %a "$parent") & 01)) = 0 ]; then
      chmod a+x "$parent"
      note "opened $parent for passing through (chmod a+x), so that nobody reaches the demo folder"
    fi
    parent=$(dirname "$parent")
  done
  run_as=(setpriv --reuid=nobody --regid=nogroup --init-groups --)
  "${run_as[@]}" test -w "$pc" -a -x "$pc/zavinst" ||
    die "the user nobody cannot reach $demo: give a demo folder under /tmp whose parents everyone may enter"
  note "run as root: the wizard runs as the user nobody (setpriv), who owns the demo folder"
fi

# Runs the wizard with the demo's settings, its output into the file named first and shown here
# (indented) while it runs. The programs that it starts inherit that output and may go on after
# it has ended; they are not waited for here. Returns the wizard's exit status.
run_wizard() {
  local out=$1 pid rc=0
  shift
  : > "$out"  # before tail looks for it
  "${run_as[@]}" env -i "${wizard_env[@]}" "$pc/zavinst" "$@" < /dev/null >> "$out" 2>&1 &
  pid=$!
  shown=0
  # The loop runs in this shell (lastpipe), so that it counts the lines it has shown.
  tail -s 0.1 -n +1 -f --pid="$pid" "$out" | while IFS= read -r line; do
    printf '   | %s\n' "$line"
    shown=$((shown + 1))
  done
  wait "$pid" || rc=$?
  return "$rc"
}

# Shows what the started programs added to the wizard's output file after the wizard had ended.
show_rest() {
  tail -n +$((shown + 1)) "$1" | sed 's/^/   | /'
  shown=$(wc -l < "$1")
}

# The requests that nginx served since the last call: "GET /oppdat/oppdat.dtz 200 231 range=-".
show_requests() {
  local lines
  lines=$(wc -l < "$demo/nginx/access.log")
  note "the server sent:"
  tail -n +$((served + 1)) "$demo/nginx/access.log" | head -n $((lines - served)) | sed 's/^/   < /'
  served=$lines
}

# Waits up to `seconds` for the command to succeed.
wait_for() {
  local seconds=$1
  shift
  for _ in $(seq $((seconds * 10))); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}
# How long to wait for the programs that the wizard starts: with a window they may wait for the user.
patience=30
[ "$gui" = 1 ] && patience=600
installed() { grep -qi '^"Katalog"=' "$machine_reg" 2>/dev/null && [ -f "$prefix/bin/zav.exe" ]; }
product_ran() { grep -qx 'ZAV 2.53' "$log"; }
gui_hint() {
  [ "$gui" = 1 ] && note "the wizard's window is open: press \"Neste >\" on each page; on the last one it starts $1"
  return 0
}

# ---- run 1: no product yet ------------------------------------------------------------------------
step "Run 1: zavinst, with no ZAV installed"
gui_hint "the installer"
run1=0
run_wizard "$demo/run1.log" || run1=$?
note "zavinst ended with exit status $run1"
show_requests
[ "$run1" = 0 ] || die "the first run failed (see $demo/run1.log)"
note "waiting for the installer to finish ..."
wait_for "$patience" installed || die "the installer did not finish within $patience s (see $log)"
show_rest "$demo/run1.log"
note "the programs' report ($log):"
sed 's/^/   > /' "$log"
reported=$(wc -l < "$log")

# ---- run 2: the demo customer, an update ----------------------------------------------------------
step "Run 2: zavinst --customer $customer, with ZAV 2.50 installed"
gui_hint "the patch program"
run2=0
run_wizard "$demo/run2.log" --customer "$customer" || run2=$?
note "zavinst ended with exit status $run2"
show_requests
[ "$run2" = 0 ] || die "the second run failed (see $demo/run2.log)"
note "waiting for the patch program to update ZAV and start it ..."
wait_for "$patience" product_ran || die "the product did not report 2.53 within $patience s (see $log)"
show_rest "$demo/run2.log"
note "the programs' report ($log):"
tail -n +$((reported + 1)) "$log" | sed 's/^/   > /'
stop_nginx

# ---- what happened --------------------------------------------------------------------------------
workdir=$pc/data/Tornivo/Zav/temp
kopifiler=$(sed -n 's/^"Kopifiler"="\(.*\)"\r\{0,1\}$/\1/Ip' "$user_reg" 2>/dev/null | tail -1 || true)
cmp -s "$prefix/bin/zav.exe" "$server/filer/zav253.exe" ||
  die "the installed bin/zav.exe is not the server's ZAV 2.5.3.0"
[ -n "$kopifiler" ] || die "the wizard did not record the fetched copy in \"Kopifiler\" ($user_reg)"
step "What happened"
note "1. The wizard found no ZAV, fetched the full installer zavsetup.exe and started it;"
note "   it installed ZAV 2.50 into $prefix and wrote \"Katalog\" into $machine_reg."
note "2. With customer $customer the wizard fetched the plan file, the copy $copy_name and the update"
note "   zav250_253.dtz for the installed zav.exe ($crc250), wrote out kvpatch.exe and started it;"
note "   kvpatch made ZAV 2.53 of it (the old executable kept as bin/zav250.exe) and started it."
note "   bin/zav.exe is now byte for byte the server's ZAV 2.5.3.0, and it printed \"ZAV 2.53\"."
note "   \"Kopifiler\" = $kopifiler"
step "Where the files are"
note "the maker's server:   $server (nginx has stopped; its log: $demo/nginx/access.log)"
note "the installation:     $prefix"
note "the working folder:   $workdir"
note "the registry files:   $machine_reg, $user_reg"
note "the wizard's output:  $demo/run1.log, $demo/run2.log; the programs' report: $log"
note "The demo folder stays for a look: $demo"
