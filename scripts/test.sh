#!/usr/bin/env bash
# Sets up what the project needs, then builds and runs every test twice:
# a Release build, and a build under AddressSanitizer and
# UndefinedBehaviorSanitizer (leak checking on); then runs each fuzz target
# briefly (scripts/fuzz.sh --smoke, in ./build-fuzz).
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# shellcheck source=scripts/setup.sh
source "$ROOT/scripts/setup.sh"
kv_install_deps

echo "==> layer check"
bash "$ROOT/scripts/check-layers.sh" "$ROOT"

JOBS="$(nproc 2>/dev/null || echo 2)"

run_suite() {
    local dir="$1"; shift
    echo "==> configure $dir $*"
    cmake -S "$ROOT" -B "$dir" "$@" >"$dir.configure.log" 2>&1 || { cat "$dir.configure.log"; return 1; }
    echo "==> build $dir"
    cmake --build "$dir" -j "$JOBS" >"$dir.build.log" 2>&1 || { tail -n 80 "$dir.build.log"; return 1; }
    echo "==> test $dir"
    local rc=0
    (cd "$dir" && ctest --output-on-failure -j "$JOBS" --timeout 300) >"$dir.test.log" 2>&1 || rc=$?
    if [ "$rc" -ne 0 ]; then
        grep -v -E 'Test +#[0-9]+: .* Passed' "$dir.test.log"
        return "$rc"
    fi
    grep -E 'tests passed|tests failed|Total Test time' "$dir.test.log"
}

BUILD="${KV_BUILD_DIR:-$ROOT/build}"
SAN_BUILD="${KV_SAN_BUILD_DIR:-$ROOT/build-san}"
mkdir -p "$(dirname "$BUILD")"

run_suite "$BUILD" -DCMAKE_BUILD_TYPE=Release

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:strict_string_checks=1:detect_stack_use_after_return=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
run_suite "$SAN_BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKV_SANITIZE=ON

echo "==> fuzz targets, short runs"
bash "$ROOT/scripts/fuzz.sh" --smoke

echo "==> all tests passed (release and sanitizer builds, fuzz short runs)"
