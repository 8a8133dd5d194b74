#!/usr/bin/env python3
"""Builds the extraction benchmark's payload from files present on the machine.

About 40 MB of mixed real files -- shared libraries, headers, documentation
and a few already-compressed files, in nested directories -- written as

  payload.kzt     a ".kzt" archive, written here with zlib directly
                  (level 9, deflate, 15-bit window, memory level 9)
  payload.tar.gz  the same member stream as an ordinary tar.gz (gzip level 9)

The selection is deterministic for a given machine (sorted walks, fixed
budgets).  Usage: make_payload.py OUTDIR
"""
import os
import struct
import sys
import zlib

BUDGETS = [
    # (what, roots, accept(path), bytes)
    ("shared libraries", ["/usr/lib/x86_64-linux-gnu", "/usr/lib"],
     lambda p: ".so" in os.path.basename(p), 15 << 20),
    ("headers", ["/usr/include"], lambda p: True, 13 << 20),
    ("documentation", ["/usr/share/doc"], lambda p: not p.endswith(".gz"), 6 << 20),
    ("compressed", ["/usr/share/doc", "/usr/share/man"], lambda p: p.endswith(".gz"), 3 << 20),
]
MAX_FILE = 4 << 20


def walk(root):
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames.sort()
        for name in sorted(filenames):
            yield os.path.join(dirpath, name)


def octal(value, width):
    digits = format(value, "o").rjust(width, "0")[-width:]
    stripped = digits[:-1].lstrip("0")
    return (" " * (width - 1 - len(stripped)) + stripped + digits[-1]).encode()


def header(name, prefix, size, mtime):
    b = bytearray(512)
    b[0:len(name)] = name
    b[100:108] = octal(0o100644, 6) + b" \0"
    b[108:116] = octal(0, 6) + b" \0"
    b[116:124] = octal(0, 6) + b" \0"
    b[124:136] = octal(size, 11) + b" "
    b[136:148] = octal(mtime, 11) + b" "
    b[156:157] = b"0"
    b[257:263] = b"ustar\0"
    b[263:265] = b"00"
    b[329:337] = octal(0, 6) + b" \0"
    b[337:345] = octal(0, 6) + b" \0"
    b[345:345 + len(prefix)] = prefix
    b[148:156] = b" " * 8
    b[148:156] = octal(sum(b), 6) + b" \0"
    return bytes(b)


def select():
    seen = set()
    chosen = []
    for what, roots, accept, budget in BUDGETS:
        used = 0
        for root in roots:
            for path in walk(root):
                if used >= budget:
                    break
                if path in seen or os.path.islink(path) or not os.path.isfile(path) or not accept(path):
                    continue
                size = os.path.getsize(path)
                rel = os.path.relpath(path, "/").encode()
                prefix, _, name = rel.rpartition(b"/")
                if size > MAX_FILE or len(name) > 99 or len(prefix) > 154 or not os.access(path, os.R_OK):
                    continue
                seen.add(path)
                chosen.append((path, prefix, name))
                used += size
        print(f"  {what}: {used / 1e6:.1f} MB", file=sys.stderr)
    return chosen


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    kzt = zlib.compressobj(9, zlib.DEFLATED, 15, 9)
    gz = zlib.compressobj(9, zlib.DEFLATED, 31, 9)
    data_kzt = []
    data_gz = []
    entries = []
    raw = 0
    for path, prefix, name in select():
        with open(path, "rb") as f:
            data = f.read()
        member = header(name, prefix, len(data), 1700000000) + data + b"\0" * (-len(data) % 512)
        raw += len(member)
        data_kzt.append(kzt.compress(member))
        data_gz.append(gz.compress(member))
        entries.append((name, len(data)))
    data_kzt.append(kzt.flush())
    data_gz.append(gz.compress(b"\0" * 1024) + gz.flush())  # tar's end-of-archive blocks

    listing = struct.pack(">I", len(entries)) + b"".join(
        bytes([len(n)]) + n + struct.pack(">I", s) for n, s in entries)
    opaque = b"PRODUCT Benchmark payload 1.0|Suite\n"
    with open(os.path.join(out, "payload.kzt"), "wb") as f:
        f.write(b".kzt" + struct.pack(">I", len(listing)) + listing)
        f.write(struct.pack(">I", len(opaque)) + opaque)
        for chunk in data_kzt:
            f.write(chunk)
    with open(os.path.join(out, "payload.tar.gz"), "wb") as f:
        for chunk in data_gz:
            f.write(chunk)
    size = os.path.getsize(os.path.join(out, "payload.kzt"))
    print(f"  {len(entries)} files, {raw / 1e6:.1f} MB of members, payload.kzt {size / 1e6:.1f} MB",
          file=sys.stderr)


if __name__ == "__main__":
    main()
