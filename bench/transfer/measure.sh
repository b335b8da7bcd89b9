# Sourced by the download benchmarks. Needs $work (a scratch folder).
# measure NAME BYTES COMMAND...: runs COMMAND five times under /usr/bin/time and prints the
# median CPU time per GiB moved and the median peak resident memory.
measure() {
  local name=$1 moved=$2; shift 2
  for _ in 1 2 3 4 5; do
    /usr/bin/time -f "%U %S %M" -o "$work/t" "$@" 2>/dev/null >/dev/null || true
    cat "$work/t"
  done | python3 -c '
import sys, statistics
rows = [list(map(float, l.split())) for l in sys.stdin if l.strip()]
cpu = statistics.median(u + s for u, s, m in rows)
mem = statistics.median(m for u, s, m in rows)
moved = float(sys.argv[2]) / 2**30
print(f"   {sys.argv[1]:<22} CPU {cpu / moved:6.3f} s/GiB   peak RSS {mem / 1024:7.1f} MiB")
' "$name" "$moved"
}
