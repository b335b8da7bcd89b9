#!/usr/bin/env bash
# Demo: builds the project, makes a demo installation of ZAV 2.50 in a temporary folder, builds
# an update file to 2.51 with `dtz make`, shows it with `dtz info`, applies it with kvpatch and
# shows the result. Message boxes go to the terminal (ZAV_NO_GUI=1).
set -euo pipefail
cd "$(dirname "$0")/.."
root_dir=$PWD

bash scripts/setup.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j "$(nproc)" --target kvpatch dtz
bin="$root_dir/build/bin"

demo=$(mktemp -d "${TMPDIR:-/tmp}/zav-demo.XXXXXX")
echo
echo "== Demo folder: $demo"

# The product's executables: a small start script followed by a real binary's bytes (the shell
# stops reading at "exit"), so the update carries a realistic delta and the product can start.
payload=/usr/bin/gzip
product() {  # product VERSION
  printf '#!/bin/sh\necho "ZAV %s startet med argumentene: $*" >> "%s/startet.log"\nexit 0\n' "$1" "$demo"
}
{ product 2.50; cat "$payload"; } > "$demo/zav-2.50"
{ product 2.51; head -c 40000 "$payload"; head -c 6000 /usr/bin/env; tail -c +40001 "$payload"; } > "$demo/zav-2.51"
chmod +x "$demo/zav-2.50" "$demo/zav-2.51"

mkdir -p "$demo/ZAV/bin"
cp "$demo/zav-2.50" "$demo/ZAV/bin/zav.exe"

# The files the update places under the install root.
mkdir -p "$demo/filer/doc" "$demo/filer/bin" "$demo/filer/data001"
echo "Les meg: ZAV 2.51" > "$demo/filer/readme.txt"
head -c 20000 /usr/bin/env > "$demo/filer/doc/Installasjonsveiledning.pdf"
echo "[Oppdatering]" > "$demo/filer/data001/Oppdatering.ini"
head -c 3000 "$payload" > "$demo/filer/bin/hjelp.dll"
touch -d "2024-03-05 10:20:30" "$demo/filer/readme.txt" "$demo/filer/doc/Installasjonsveiledning.pdf"
chmod a-w "$demo/filer/data001/Oppdatering.ini"

echo
echo "== dtz make"
"$bin/dtz" make --product Zav --from-version 2.50 --to-version 2.51 \
  --old "$demo/zav-2.50" --new "$demo/zav-2.51" --files "$demo/filer" -o "$demo/zav251.dtz"

echo
echo "== dtz info --list"
"$bin/dtz" info --list "$demo/zav251.dtz"

echo
echo "== kvpatch (patch mode, backup suffix 250)"
set +e
ZAV_NO_GUI=1 "$bin/kvpatch" "$demo/ZAV/bin/zav.exe" "$demo/zav251.dtz" 250
rc=$?
set -e
echo "exit code: $rc"

sleep 0.5  # the product is started, not waited for
echo
echo "== Result"
ls -l "$demo/ZAV/bin"
if cmp -s "$demo/ZAV/bin/zav.exe" "$demo/zav-2.51"; then echo "zav.exe is byte for byte the new 2.51 executable"; fi
if cmp -s "$demo/ZAV/bin/zav250.exe" "$demo/zav-2.50"; then echo "zav250.exe is the old 2.50 executable (backup)"; fi
echo
echo "Files written under the install root:"
(cd "$demo/ZAV" && find . -path ./bin/zav.exe -prune -o -path ./bin/zav250.exe -prune -o -type f -print | sort |
  while read -r f; do ls -l --time-style=+%Y-%m-%d\ %H:%M:%S "$f"; done)
echo
echo "The product was started:"
cat "$demo/startet.log" 2>/dev/null || echo "(not yet)"

echo
echo "== kvpatch again with the same update (expected: already installed, exit code 1)"
set +e
ZAV_NO_GUI=1 "$bin/kvpatch" "$demo/ZAV/bin/zav.exe" "$demo/zav251.dtz" 250
echo "exit code: $?"
set -e
# ---- transfer: the update file fetched from a local web server with zavfetch, with resume ----
echo
echo "== zavfetch: the update file from a local nginx, broken off halfway and resumed"
cmake --build build -j "$(nproc)" --target zavfetch >/dev/null
web="$demo/web"
mkdir -p "$web/root/oppdat" "$web/tmp"
cp "$demo/zav251.dtz" "$web/root/oppdat/"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat > "$web/nginx.conf" <<CONF
daemon off;
master_process off;
pid $web/nginx.pid;
error_log $web/error.log warn;
events { worker_connections 16; }
http {
  log_format range '\$request range=\$http_range status=\$status';
  access_log $web/access.log range;
  client_body_temp_path $web/tmp/body;
  proxy_temp_path $web/tmp/proxy;
  fastcgi_temp_path $web/tmp/fastcgi;
  uwsgi_temp_path $web/tmp/uwsgi;
  scgi_temp_path $web/tmp/scgi;
  default_type application/octet-stream;
  server { listen 127.0.0.1:$port; root $web/root; }
}
CONF
nginx -p "$web" -c "$web/nginx.conf" -e "$web/error.log" &
nginx_pid=$!
for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$port/" && break; sleep 0.05; done
size=$(stat -c %s "$demo/zav251.dtz")
head -c $((size / 2)) "$demo/zav251.dtz" > "$demo/hentet.dtz"
echo "partial file: $(stat -c %s "$demo/hentet.dtz") of $size bytes"
"$bin/zavfetch" --size "$size" "http://127.0.0.1:$port/oppdat/zav251.dtz" "$demo/hentet.dtz"
echo "exit code: $?; the server's log: $(tail -1 "$web/access.log")"
if cmp -s "$demo/hentet.dtz" "$demo/zav251.dtz"; then echo "hentet.dtz is byte for byte the update file"; fi
"$bin/zavfetch" --packed "http://127.0.0.1:$port/oppdat/zav251.dtz" "$demo/hentet.ukomprimert"
echo "unpacked on arrival (--packed): $(stat -c %s "$demo/hentet.ukomprimert") bytes"
set +e
"$bin/zavfetch" "http://127.0.0.1:$port/oppdat/finnes-ikke.dtz" "$demo/finnes-ikke.dtz"
echo "a missing file: exit code $?"
set -e
kill "$nginx_pid"; wait "$nginx_pid" 2>/dev/null || true

echo
echo "The demo folder stays for a look: $demo"
