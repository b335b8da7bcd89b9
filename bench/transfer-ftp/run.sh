#!/usr/bin/env bash
# FTP download benchmark of the transfer engine: a file from vsftpd on loopback into a file,
# zavfetch against `curl -o` in the same run, in passive and in active mode. Reports the
# wall-time medians, their ratio and the throughput (hyperfine), and CPU time per GiB and peak
# memory (/usr/bin/time).
#
#   bench/transfer-ftp/run.sh [SIZE_MIB]     (default 512; the build must be in build/)
set -euo pipefail
cd "$(dirname "$0")/../.."
size_mib=${1:-512}
zavfetch=$PWD/build/bin/zavfetch
vsftpd=/usr/sbin/vsftpd
[ -x "$zavfetch" ] || { echo "build first: cmake --build build" >&2; exit 1; }
for tool in "$vsftpd" curl hyperfine /usr/bin/time python3; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/setup.sh)" >&2; exit 1; }
done

work=$(mktemp -d /tmp/zav-ftpbench-XXXXXX)
chmod 755 "$work"
server_pid=
cleanup() {
  [ -n "$server_pid" ] && kill -- "-$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/root" "$work/empty" "$work/out"
chmod 755 "$work/root" "$work/empty"
head -c "$((size_mib * 1048576))" /dev/urandom > "$work/root/big.bin"
chmod 644 "$work/root/big.bin"
bytes=$(stat -c %s "$work/root/big.bin")

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat > "$work/vsftpd.conf" <<CONF
listen=YES
listen_ipv6=NO
listen_address=127.0.0.1
listen_port=$port
background=NO
anonymous_enable=YES
local_enable=NO
write_enable=NO
anon_root=$work/root
secure_chroot_dir=$work/empty
pasv_enable=YES
pasv_address=127.0.0.1
port_enable=YES
connect_from_port_20=NO
seccomp_sandbox=NO
xferlog_enable=NO
CONF
[ "$(id -u)" -ne 0 ] && echo "run_as_launching_user=YES" >> "$work/vsftpd.conf"
setsid "$vsftpd" "$work/vsftpd.conf" &
server_pid=$!
for _ in $(seq 100); do curl -s -o /dev/null "ftp://127.0.0.1:$port/" && break; sleep 0.05; done

url=ftp://127.0.0.1:$port/big.bin
echo "== ${size_mib} MiB over FTP from vsftpd on 127.0.0.1 into a file"
hyperfine --style basic --warmup 1 --runs 7 --export-json "$work/ftp.json" \
  -n zavfetch-passive "$zavfetch $url $work/out/zp.bin 2>/dev/null" \
  -n curl-passive "curl -s -o $work/out/cp.bin $url" \
  -n zavfetch-active "$zavfetch --active $url $work/out/za.bin 2>/dev/null" \
  -n curl-active "curl -s -P 127.0.0.1 -o $work/out/ca.bin $url"
for f in zp cp za ca; do cmp "$work/root/big.bin" "$work/out/$f.bin"; done

echo "== wall-time medians and throughput (higher MiB/s is better)"
python3 - "$work/ftp.json" "$bytes" <<'PY'
import json, sys
r = {x["command"]: x["median"] for x in json.load(open(sys.argv[1]))["results"]}
mib = int(sys.argv[2]) / 2**20
for mode in ("passive", "active"):
    z, c = r["zavfetch-" + mode], r["curl-" + mode]
    print(f"   {mode:<8} zavfetch {z:.3f} s ({mib / z:6.0f} MiB/s)   curl {c:.3f} s ({mib / c:6.0f} MiB/s)"
          f"   zavfetch/curl time = {z / c:.2f}")
PY

echo "== CPU time per GiB and peak memory (median of 5 runs, /usr/bin/time)"
source "$(dirname "$0")/../transfer/measure.sh"
measure "zavfetch passive" "$bytes" "$zavfetch" "$url" "$work/out/zp.bin"
measure "curl passive" "$bytes" curl -s -o "$work/out/cp.bin" "$url"
