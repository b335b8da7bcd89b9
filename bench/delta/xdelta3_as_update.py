#!/usr/bin/env python3
"""Writes xdelta3's own choice of copies and adds as update delta commands and packs them.

Usage: xdelta3_as_update.py OLD NEW PRINTDELTA

PRINTDELTA is the output of `xdelta3 printdelta PATCH` for a patch from OLD to NEW. Each ADD and
RUN becomes literal bytes, each source copy an old-copy at its position, each target copy a
new-copy at its distance. A target copy that overlaps its own output with a distance under 4096
is split into pieces no longer than the distance, as the patch program needs; one with a
distance under 4 becomes literal bytes. Every command is checked against OLD and NEW.

Prints the unpacked and the packed size (zlib level 9, as dtz make packs). This shows what the
update format makes of xdelta3's matches, apart from xdelta3's own format and compressor.
"""
import re
import sys
import zlib

NEW_COPY_STEP = 4096


def literal_header(out, n):
    if n <= 63:
        out.append(n)
    elif n <= 8191:
        out += bytes([0x40 | n >> 8, n & 0xFF])
    elif n <= 1048575:
        out += bytes([0x60 | n >> 16, n & 0xFF, n >> 8 & 0xFF])
    else:
        out += bytes([0x70 | n >> 24, n & 0xFF, n >> 8 & 0xFF, n >> 16 & 0xFF])


def copy_length(out, is_new, n):
    if n > 134217727:
        sys.exit(f"a copy of {n} bytes is longer than one command carries")
    kind = 0xC0 if is_new else 0x80
    if n <= 31:
        out.append(kind | n)
    elif n <= 4095:
        out += bytes([kind | 0x20 | n >> 8, n & 0xFF])
    elif n <= 524287:
        out += bytes([kind | 0x30 | n >> 16, n & 0xFF, n >> 8 & 0xFF])
    else:
        out += bytes([kind | 0x38 | n >> 24, n & 0xFF, n >> 8 & 0xFF, n >> 16 & 0xFF])


def offset(out, v):
    if v <= 127:
        out.append(v)
    elif v <= 16383:
        out += bytes([0x80 | v >> 8, v & 0xFF])
    elif v <= 2097151:
        out += bytes([0xC0 | v >> 16, v & 0xFF, v >> 8 & 0xFF])
    else:
        out += bytes([0xE0 | v >> 24, v & 0xFF, v >> 8 & 0xFF, v >> 16 & 0xFF])


def instructions(path):
    """Yields (kind, target offset, length, source or target address) in target order."""
    window = 0
    row = re.compile(r"\s+(\d+)\s+\d+\s+(.*)")
    with open(path) as f:
        for line in f:
            if line.startswith("VCDIFF window number:"):
                window = 0
            elif line.startswith("VCDIFF window at offset:"):
                window = int(line.split()[-1])
            m = row.match(line)
            if not m:
                continue
            at = int(m.group(1))
            fields = m.group(2).split()
            k = 0
            while k < len(fields):
                name = fields[k]
                if name in ("ADD", "RUN"):
                    n = int(fields[k + 1])
                    yield "lit", at, n, 0
                    at += n
                    k += 2
                elif name.startswith("CPY"):
                    n, addr = int(fields[k + 1]), fields[k + 2]
                    if addr.startswith("S@"):
                        yield "old", at, n, int(addr[2:])
                    else:  # T@: an address inside the current target window
                        yield "new", at, n, window + int(addr[2:])
                    at += n
                    k += 3
                else:
                    k += 1


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    old = open(sys.argv[1], "rb").read()
    new = open(sys.argv[2], "rb").read()
    out = bytearray()
    pending = bytearray()
    produced = 0

    def flush():
        k = 0
        while k < len(pending):
            n = min(len(pending) - k, 268435455)
            literal_header(out, n)
            out.extend(pending[k:k + n])
            k += n
        pending.clear()

    for kind, at, n, addr in instructions(sys.argv[3]):
        if at != produced:
            sys.exit(f"instruction at {at}, expected {produced}: not a printdelta listing of NEW")
        if kind == "lit":
            pending += new[at:at + n]
        elif kind == "old":
            if old[addr:addr + n] != new[at:at + n]:
                sys.exit(f"source copy at {at} does not match OLD")
            flush()
            copy_length(out, False, n)
            offset(out, addr)
        else:
            d = at - addr
            if d <= 0 or new[addr:addr + n] != new[at:at + n]:
                sys.exit(f"target copy at {at} does not match NEW")
            if d < NEW_COPY_STEP and d < n and d < 4:
                pending += new[at:at + n]
            else:
                flush()
                piece = n if (d >= NEW_COPY_STEP or d >= n) else d
                left = n
                while left > 0:
                    m = min(left, piece)
                    copy_length(out, True, m)
                    offset(out, d)
                    left -= m
        produced = at + n
    if produced != len(new):
        sys.exit(f"the listing builds {produced} bytes, NEW has {len(new)}")
    flush()
    out += b"\x80\x00"
    print(len(out), len(zlib.compress(bytes(out), 9)))


if __name__ == "__main__":
    main()
