#!/usr/bin/env python3
"""Creation benchmark: `kzt create` (one thread and -j 2) against the floor
program, `tar | gzip -9` and `tar | pigz -9` on the same tree.

  bench/create_bench.py [--build DIR] [--rounds N] [--work DIR] [--out-root DIR] [--nice N]

The tree is the extraction benchmark's payload (bench/make_payload.py),
unpacked once into --work.  The floor (bench/create_floor.c) deflates the
member stream that `kzt create` compresses -- taken from kzt's own archive and
inflated with Python's zlib -- from memory in one call with the archive's
parameters; the script checks that kzt's compressed data is byte for byte the
floor's output.  Then the programs run in alternating order, round after
round, and the script reports per program the median wall time, the median
of its per-round ratio to the floor, the CPU time, the peak memory and the
output size.  Outputs go under --out-root (default /dev/shm).  With --nice N every program runs
under `nice -n N` (a negative N needs root), in a session of its own whose
scheduler group gets the same nice value where the kernel groups processes
by session (autogroup): on a machine shared with long-running jobs, that
keeps the figures of the threaded programs about the programs rather than
the neighbours.

Needs a Release build with bench/create_floor and kzt; installs pigz with
apt-get when missing, if it can.
"""
import argparse
import os
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)
from extract_bench import run  # noqa: E402  (wall, cpu, peak RSS of one run)


def ensure_pigz():
    if shutil.which("pigz"):
        return True
    sudo = [] if os.geteuid() == 0 else ["sudo", "-n"]
    subprocess.call(sudo + ["apt-get", "install", "-y", "pigz"],
                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return shutil.which("pigz") is not None


def compressed_part(path):
    """The zlib stream of a .kzt archive (after the preamble)."""
    with open(path, "rb") as f:
        data = f.read()
    listing = struct.unpack(">I", data[4:8])[0]
    at = 8 + listing
    opaque = struct.unpack(">I", data[at:at + 4])[0]
    return data[at + 4 + opaque:]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--rounds", type=int, default=9)
    ap.add_argument("--work", default=os.path.join(tempfile.gettempdir(), "kzt-create-bench"))
    ap.add_argument("--out-root", default="/dev/shm" if os.path.isdir("/dev/shm") else tempfile.gettempdir())
    ap.add_argument("--nice", type=int, default=None)
    args = ap.parse_args()
    niced = (lambda argv: ["nice", "-n", str(args.nice)] + argv) if args.nice is not None else (lambda argv: argv)
    if args.nice is not None:
        try:
            os.setsid()
        except OSError:
            pass  # already a session leader
        try:
            with open("/proc/self/autogroup", "w") as f:
                f.write(str(args.nice))
        except OSError:
            pass  # no autogroups here

    kzt = os.path.join(args.build, "bin", "kzt")
    floor = os.path.join(args.build, "bin", "create_floor")
    for exe in (kzt, floor):
        if not os.access(exe, os.X_OK):
            sys.exit(f"missing {exe}: build the Release tree first (cmake --build {args.build})")

    payload = os.path.join(args.work, "payload.kzt")
    tree = os.path.join(args.work, "tree")
    if not os.path.exists(payload):
        print("building the payload ...", file=sys.stderr)
        subprocess.check_call([sys.executable, os.path.join(HERE, "make_payload.py"), args.work])
    if not os.path.isdir(tree):
        os.makedirs(tree)
        subprocess.check_call([kzt, "extract", "-q", payload, tree])

    scratch = tempfile.mkdtemp(prefix="kzt-create-bench.", dir=args.out_root)
    try:
        out = lambda name: os.path.join(scratch, name)
        devnull = subprocess.DEVNULL

        # The member stream kzt compresses, for the floor.
        subprocess.check_call([kzt, "create", out("ref.kzt"), "-C", tree, "*"], stdout=devnull)
        members = os.path.join(args.work, "members.tar")
        with open(members, "wb") as f:
            f.write(zlib.decompress(compressed_part(out("ref.kzt"))))
        subprocess.check_call([floor, members, out("floor.z")])
        with open(out("floor.z"), "rb") as f:
            if f.read() != compressed_part(out("ref.kzt")):
                sys.exit("kzt create did not write zlib's stream for its members")

        tools = {
            "floor": [floor, members, out("floor.z")],
            "kzt create": [kzt, "create", out("kzt.kzt"), "-C", tree, "*"],
            "kzt create -j 2": [kzt, "create", "-j", "2", out("kzt-j2.kzt"), "-C", tree, "*"],
            "tar | gzip -9": ["sh", "-c", f"tar -cf - -C '{tree}' . | gzip -9 > '{out('tar.gz')}'"],
        }
        outputs = {"floor": "floor.z", "kzt create": "kzt.kzt", "kzt create -j 2": "kzt-j2.kzt",
                   "tar | gzip -9": "tar.gz"}
        if ensure_pigz():
            tools["tar | pigz -9"] = ["sh", "-c", f"tar -cf - -C '{tree}' . | pigz -9 -p 2 > '{out('tar.pigz')}'"]
            outputs["tar | pigz -9"] = "tar.pigz"
        else:
            print("pigz not available: left out", file=sys.stderr)

        files = sum(len(f) for _, _, f in os.walk(tree))
        print(f"tree: {files} files, member stream {os.path.getsize(members) / 1e6:.1f} MB", file=sys.stderr)
        names = list(tools)
        results = {n: [] for n in names}
        for r in range(args.rounds):
            order = names[r % len(names):] + names[:r % len(names)]
            for name in order:
                results[name].append(run(niced(tools[name])))
            print(f"\rround {r + 1}/{args.rounds}", file=sys.stderr, end="")
        print(file=sys.stderr)

        print("| program | wall (median) | ratio to floor: median (min-max) | CPU (median) | peak RSS | output |")
        print("|---|---|---|---|---|---|")
        for name in names:
            walls = [w for w, _, _ in results[name]]
            ratios = [w / f[0] for (w, _, _), f in zip(results[name], results["floor"])]
            cpus = [c for _, c, _ in results[name]]
            size = os.path.getsize(out(outputs[name]))
            rss = max(m for _, _, m in results[name])
            print(f"| {name} | {statistics.median(walls):.2f} s | {statistics.median(ratios):.2f}x "
                  f"({min(ratios):.2f}-{max(ratios):.2f}) | {statistics.median(cpus):.2f} s | "
                  + (f"{rss / 1024:.1f} MiB" if rss else "n/a") + f" | {size:,} bytes |")
        one, two = os.path.getsize(out("kzt.kzt")), os.path.getsize(out("kzt-j2.kzt"))
        print(f"\n-j 2 archive: {two - one:+,} bytes ({(two - one) / one * 100:+.2f} %) against one thread")
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
