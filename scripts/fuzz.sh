#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang, kvcore included, under
# AddressSanitizer and UndefinedBehaviorSanitizer, and runs each in turn.
#
#   scripts/fuzz.sh [SECONDS] [TARGET...]   each target (all by default) for
#                                           SECONDS (default 60)
#   scripts/fuzz.sh --smoke                 the short run of scripts/test.sh:
#                                           each target 10 s, fixed seed,
#                                           from its seed corpus only
#
# A target starts from its seed corpus fuzz/corpus/<name>/, which is only
# read, and keeps the inputs it finds in <build>/corpus/<name>/ for the next
# run (not in --smoke).  A crash, sanitizer report, failed check, leak, hang
# (an input running past the timeout) or memory blow-up stops the target with
# the input saved under <build>/artifacts/ and makes the script fail; its log
# is <build>/logs/<name>.log (<build>/logs/smoke/ for --smoke).
#
# fuzz/<name>.options, when present, holds more libFuzzer options for that
# target (lines starting with # are comments).
#
# Environment: KV_FUZZ_BUILD_DIR (default ./build-fuzz); KV_FUZZ_SKIP_BUILD=1
# runs what is built (for a second run beside one in progress);
# KV_FUZZ_ARGS, more libFuzzer options.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# shellcheck source=scripts/setup.sh
source "$ROOT/scripts/setup.sh"

SMOKE=0
SECONDS_EACH=60
if [ "${1:-}" = "--smoke" ]; then
    SMOKE=1
    SECONDS_EACH=10
    shift
elif [[ "${1:-}" =~ ^[0-9]+$ ]]; then
    SECONDS_EACH="$1"
    shift
fi
# libFuzzer takes a time of 0 as no limit at all.
if [ "$SECONDS_EACH" -lt 1 ] || [[ "${1:-}" == -* ]]; then
    echo "usage: scripts/fuzz.sh [--smoke | SECONDS (1 or more)] [TARGET...]" >&2
    exit 2
fi

# clang 14 and its run-time libraries (libFuzzer, the sanitizers), from
# Debian's packages.
kv_install_fuzz_deps() {
    local need=() pkg
    for pkg in clang-14 libclang-rt-14-dev; do
        dpkg -s "$pkg" >/dev/null 2>&1 || need+=("$pkg")
    done
    kv_apt_install "${need[@]}"
}

BUILD="${KV_FUZZ_BUILD_DIR:-$ROOT/build-fuzz}"
if [ "${KV_FUZZ_SKIP_BUILD:-0}" != 1 ]; then
    kv_install_deps
    kv_install_fuzz_deps
    echo "==> configure $BUILD (clang, libFuzzer, ASan, UBSan)"
    mkdir -p "$BUILD"
    CC=clang-14 CXX=clang++-14 cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKV_FUZZ=ON \
        -DKV_BUILD_TESTS=OFF >"$BUILD.configure.log" 2>&1 || { cat "$BUILD.configure.log"; exit 1; }
    echo "==> build $BUILD"
    cmake --build "$BUILD" -j "$(nproc 2>/dev/null || echo 2)" >"$BUILD.build.log" 2>&1 ||
        { tail -n 80 "$BUILD.build.log"; exit 1; }
fi

targets=("$@")
if [ "${#targets[@]}" -eq 0 ]; then
    for src in "$ROOT"/fuzz/*_fuzz.cpp; do
        name="$(basename "$src" .cpp)"
        targets+=("${name%_fuzz}")
    done
fi

# Targets that write files (the preference store, archive extraction) do so
# below TMPDIR, which is a scratch directory per run, removed afterwards even
# when the run crashed; a memory file system keeps them off the disk.
SCRATCH_BASE="${TMPDIR:-/tmp}"
if [ -z "${TMPDIR:-}" ] && [ -d /dev/shm ] && [ -w /dev/shm ]; then SCRATCH_BASE=/dev/shm; fi
export ASAN_OPTIONS="detect_leaks=1:strict_string_checks=1:allocator_may_return_null=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

# Short runs log apart, so that they never write over a long run's log.
LOGS="$BUILD/logs"
if [ "$SMOKE" = 1 ]; then LOGS="$BUILD/logs/smoke"; fi
mkdir -p "$LOGS" "$BUILD/artifacts"
failed=()
for name in "${targets[@]}"; do
    exe="$BUILD/bin/${name}_fuzz"
    seeds="$ROOT/fuzz/corpus/$name"
    if [ ! -x "$exe" ] || [ ! -d "$seeds" ]; then
        echo "fuzz: no target '$name' (needs $exe and $seeds)" >&2
        failed+=("$name")
        continue
    fi
    log="$LOGS/$name.log"
    opts=(-max_total_time="$SECONDS_EACH" -timeout=60 -rss_limit_mb=2048 -print_final_stats=1
          -artifact_prefix="$BUILD/artifacts/$name-")
    scratch="$(mktemp -d "$SCRATCH_BASE/kvfuzz.XXXXXX")"
    if [ "$SMOKE" = 1 ]; then
        corpus="$scratch/corpus"
        mkdir "$corpus"
        opts+=(-seed=1)
    else
        corpus="$BUILD/corpus/$name"
        mkdir -p "$corpus"
    fi
    # A target's own libFuzzer options, one or more a line.
    if [ -f "$ROOT/fuzz/$name.options" ]; then
        # shellcheck disable=SC2207  # options are words
        opts+=($(grep -v '^#' "$ROOT/fuzz/$name.options"))
    fi
    rc=0
    # shellcheck disable=SC2086  # KV_FUZZ_ARGS is a list of options
    TMPDIR="$scratch" "$exe" "${opts[@]}" ${KV_FUZZ_ARGS:-} "$corpus" "$seeds" >"$log" 2>&1 || rc=$?
    rm -rf "$scratch"
    runs="$(sed -n 's/^Done \([0-9]*\) runs in \([0-9]*\) second.*/\1 runs in \2 s/p' "$log" | tail -n 1)"
    if [ "$rc" -ne 0 ]; then
        echo "fuzz: $name FAILED (exit $rc); log $log"
        grep -E -A 30 'ERROR: |runtime error|check failed|Test unit written' "$log" | head -n 60 || tail -n 40 "$log"
        failed+=("$name")
    else
        echo "fuzz: $name ok, ${runs:-? runs}"
    fi
done

if [ "${#failed[@]}" -ne 0 ]; then
    echo "==> fuzzing failed: ${failed[*]}" >&2
    exit 1
fi
echo "==> fuzzing passed: ${targets[*]}"
