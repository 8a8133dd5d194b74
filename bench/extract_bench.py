#!/usr/bin/env python3
"""Extraction benchmark: `kzt extract` against the floor program, GNU tar and
bsdtar on the same members.

  bench/extract_bench.py [--build DIR] [--rounds N] [--work DIR] [--dest-root DIR]

Builds the payload once (bench/make_payload.py; cached in --work), checks that
every tool unpacks the same tree, then runs the tools in alternating order,
round after round, and reports per tool the median wall time, the median of
its per-round ratio to the floor (the machines are shared and noisy: ratios
taken within one round compare like with like), the CPU time and the peak
memory.  Destinations are made under --dest-root (default /dev/shm, so that
the figures measure the programs rather than the disk).

Needs a Release build with bench/extract_floor (cmake --build DIR) and kzt;
installs bsdtar (libarchive-tools) with apt-get when missing, if it can.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


def ensure_bsdtar():
    if shutil.which("bsdtar"):
        return True
    sudo = [] if os.geteuid() == 0 else ["sudo", "-n"]
    subprocess.call(sudo + ["apt-get", "install", "-y", "libarchive-tools"],
                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return shutil.which("bsdtar") is not None


TIME = "/usr/bin/time" if os.access("/usr/bin/time", os.X_OK) else None


def run(argv):
    """Runs argv; answers (wall seconds, cpu seconds, peak RSS in KiB or 0).

    The peak memory comes from GNU time: a child forked from this Python
    process would count the interpreter's own pages as its peak."""
    with tempfile.NamedTemporaryFile("r") as rss_file:
        full = [TIME, "-f", "%M", "-o", rss_file.name] + argv if TIME else argv
        start = time.perf_counter()
        proc = subprocess.Popen(full, stdout=subprocess.DEVNULL)
        _, status, usage = os.wait4(proc.pid, 0)
        wall = time.perf_counter() - start
        if os.waitstatus_to_exitcode(status) != 0:
            sys.exit(f"{argv[0]} failed with status {os.waitstatus_to_exitcode(status)}")
        rss = int(rss_file.read().split()[-1]) if TIME else 0
    return wall, usage.ru_utime + usage.ru_stime, rss


def tree(root):
    out = {}
    for dirpath, _, files in os.walk(root):
        for name in files:
            path = os.path.join(dirpath, name)
            out[os.path.relpath(path, root)] = os.path.getsize(path)
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--rounds", type=int, default=15)
    ap.add_argument("--work", default=os.path.join(tempfile.gettempdir(), "kzt-extract-bench"))
    ap.add_argument("--dest-root", default="/dev/shm" if os.path.isdir("/dev/shm") else tempfile.gettempdir())
    args = ap.parse_args()

    kzt = os.path.join(args.build, "bin", "kzt")
    floor = os.path.join(args.build, "bin", "extract_floor")
    for exe in (kzt, floor):
        if not os.access(exe, os.X_OK):
            sys.exit(f"missing {exe}: build the Release tree first (cmake --build {args.build})")
    kzt_archive = os.path.join(args.work, "payload.kzt")
    tgz_archive = os.path.join(args.work, "payload.tar.gz")
    if not (os.path.exists(kzt_archive) and os.path.exists(tgz_archive)):
        print("building the payload ...", file=sys.stderr)
        subprocess.check_call([sys.executable, os.path.join(HERE, "make_payload.py"), args.work])

    tools = {
        "floor": lambda d: [floor, kzt_archive, d],
        "kzt extract": lambda d: [kzt, "extract", "-q", kzt_archive, d],
        "tar -xzf": lambda d: ["tar", "-xzf", tgz_archive, "-C", d],
    }
    if ensure_bsdtar():
        tools["bsdtar -xzf"] = lambda d: ["bsdtar", "-xzf", tgz_archive, "-C", d]
    else:
        print("bsdtar not available: left out", file=sys.stderr)

    scratch = tempfile.mkdtemp(prefix="kzt-bench.", dir=args.dest_root)
    try:
        def fresh(name):
            d = os.path.join(scratch, name.split()[0])
            shutil.rmtree(d, ignore_errors=True)
            os.makedirs(d)
            return d

        # Same members everywhere.
        reference = None
        for name, argv in tools.items():
            d = fresh(name)
            run(argv(d))
            t = tree(d)
            if reference is None:
                reference = t
            elif t != reference:
                sys.exit(f"{name} unpacked a different tree")
        print(f"payload: {len(reference)} files, {sum(reference.values()) / 1e6:.1f} MB; "
              f"payload.kzt {os.path.getsize(kzt_archive) / 1e6:.1f} MB", file=sys.stderr)

        names = list(tools)
        results = {n: [] for n in names}
        for r in range(args.rounds):
            order = names[r % len(names):] + names[:r % len(names)]
            for name in order:
                d = fresh(name)
                results[name].append(run(tools[name](d)))
            print(f"\rround {r + 1}/{args.rounds}", file=sys.stderr, end="")
        print(file=sys.stderr)

        print(f"| program | wall (median) | ratio to floor: median (min-max) | CPU (median) | peak RSS |")
        print(f"|---|---|---|---|---|")
        for name in names:
            walls = [w for w, _, _ in results[name]]
            ratios = [w / f[0] for (w, _, _), f in zip(results[name], results["floor"])]
            cpus = [c for _, c, _ in results[name]]
            rss = max(m for _, _, m in results[name])
            print(f"| {name} | {statistics.median(walls) * 1000:.0f} ms | {statistics.median(ratios):.2f}x "
                  f"({min(ratios):.2f}-{max(ratios):.2f}) | {statistics.median(cpus) * 1000:.0f} ms | "
                  + (f"{rss / 1024:.1f} MiB |" if rss else "n/a |"))
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
