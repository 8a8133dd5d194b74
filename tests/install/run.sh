#!/usr/bin/env bash
# The install test: installs the build into a temporary prefix, checks where
# each part went, then configures and builds the consumer project against the
# installed kvsetup package and runs its program with its installer library.
#
#   run.sh BUILD_DIR CONSUMER_SOURCE BINDIR LIBDIR INCLUDEDIR CXX [CXXFLAGS]
set -euo pipefail

build="$1" consumer="$2" bindir="$3" libdir="$4" includedir="$5" cxx="$6" cxxflags="${7:-}"

tmp="$(mktemp -d "${TMPDIR:-/tmp}/kvinstall.XXXXXX")"
trap 'rm -rf "$tmp"' EXIT
export HOME="$tmp/home"
mkdir "$HOME"
prefix="$tmp/prefix"

fail() { echo "install test: $*" >&2; exit 1; }
quietly() { "$@" >"$tmp/step.log" 2>&1 || { cat "$tmp/step.log"; fail "failed: $*"; }; }

quietly cmake --install "$build" --prefix "$prefix"

for f in "$bindir/kvsetup" "$bindir/kzt"; do
    [ -x "$prefix/$f" ] || fail "no program $f"
done
for f in "$libdir/kvsetup/seteng.so.6.0" "$libdir/kvsetup/stubui.so.0.1" "$libdir/libkvcore.a" \
         "$includedir/kvsetup/shell/setupengine.h" "$includedir/kvsetup/core/txstring.h" \
         "$includedir/kvsetup/com/guids.h" "$libdir/cmake/kvsetup/kvsetupConfig.cmake" \
         "$libdir/cmake/kvsetup/kvsetupConfigVersion.cmake" "$libdir/cmake/kvsetup/kvsetup-exports.list"; do
    [ -f "$prefix/$f" ] || fail "no file $f"
done
# Nothing of the build's own: no test programs, no sources.
if find "$prefix" -name '*_test' -o -name '*.cpp' | grep -q .; then
    fail "installed more than the package: $(find "$prefix" -name '*_test' -o -name '*.cpp')"
fi
"$prefix/$bindir/kzt" --help >/dev/null || fail "the installed kzt does not run"

quietly cmake -S "$consumer" -B "$tmp/consumer" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_PREFIX_PATH="$prefix"
quietly cmake --build "$tmp/consumer"

# The imported targets name the installed files.
expected="$prefix/$bindir/kvsetup
$prefix/$bindir/kzt
$prefix/$libdir/kvsetup/seteng.so.6.0
$prefix/$libdir/kvsetup/stubui.so.0.1"
[ "$(cat "$tmp/consumer/package-files.txt")" = "$expected" ] ||
    fail "imported targets name $(cat "$tmp/consumer/package-files.txt")"

out="$("$tmp/consumer/consumer" "$tmp/consumer/seteng.so.6.0")" || fail "consumer failed: $out"
[ "$out" = "Init=0 Install=0 DT_Plugins=/opt/tiny/" ] || fail "consumer printed: $out"
echo "install test: passed"
