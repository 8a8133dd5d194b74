#!/usr/bin/env bash
# Builds the launcher and the sample setup engine, packs the sample product
# of examples/sample into a self-extracting installer, runs it with -dest
# into a temporary directory, and shows what it installed.
#
#   scripts/demo.sh            everything in a temporary directory, removed at the end
#   KEEP=1 scripts/demo.sh     keep it (the path is printed)
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# shellcheck source=scripts/setup.sh
source "$ROOT/scripts/setup.sh"
kv_install_deps

BUILD="${KV_BUILD_DIR:-$ROOT/build}"
echo "==> build ($BUILD)"
cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release >"$BUILD.configure.log" 2>&1 \
    || { cat "$BUILD.configure.log"; exit 1; }
cmake --build "$BUILD" -j "$(nproc 2>/dev/null || echo 2)" --target kvsetup seteng kzt >"$BUILD.build.log" 2>&1 \
    || { tail -n 40 "$BUILD.build.log"; exit 1; }

WORK="$(mktemp -d "${TMPDIR:-/tmp}/kvsetup-demo.XXXXXX")"
if [ "${KEEP:-0}" = 1 ]; then
    echo "==> working in $WORK (kept)"
else
    trap 'rm -rf "$WORK"' EXIT
fi

SAMPLE="$ROOT/examples/sample"
STAGE="$WORK/stage"
mkdir -p "$STAGE"
cp -R "$SAMPLE/files/." "$STAGE/"
cp "$BUILD/bin/seteng.so.6.0" "$STAGE/"

echo "==> pack the sample product"
"$BUILD/bin/kzt" create "$WORK/sample.kzt" --opaque "$SAMPLE/product.txt" -C "$STAGE" '*'
"$BUILD/bin/kzt" installer "$WORK/sample-setup" "$WORK/sample.kzt"
ls -l "$WORK/sample-setup"

echo "==> run the installer"
DEST="$WORK/installed/Sample Notes"
(cd "$WORK" && ./sample-setup -dest "$DEST")

echo "==> installed"
(cd "$DEST" && find . -type f | sort | sed 's|^\./|  |')
echo "==> run the installed program"
"$DEST/bin/notes"
