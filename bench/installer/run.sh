#!/usr/bin/env bash
# The installer benchmark: a whole installer run (exec, extraction, the
# engine's Install -- a no-op engine here --, clean-up) against a makeself
# installer of the same tree (its default checks on), `tar -xzf` plus
# removal, and the floor cycle: the extraction benchmark's floor program
# (read, inflate with a 1 MiB buffer, plain writes) plus removal.  Then the start-up of a small installer (three files,
# about 100 KB) against makeself.  Ratios come from alternating runs.
#
#   bench/installer/run.sh [BUILD_DIR] [ROUNDS]
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BUILD="${1:-$ROOT/build}"
ROUNDS="${2:-11}"

if ! command -v makeself >/dev/null 2>&1; then
    sudo=""; [ "$(id -u)" -ne 0 ] && sudo="sudo"
    $sudo apt-get install -y -qq makeself >/dev/null
fi
cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$BUILD" -j 2 --target kvsetup kzt extract_floor installer-timer noop-engine >/dev/null

WORK="$(mktemp -d "${TMPDIR:-/tmp}/kvbench.XXXXXX")"
trap 'rm -rf "$WORK"' EXIT
BIN="$BUILD/bin"

# Copies regular files from each source directory, in name order, until the
# copied bytes of that source reach its budget.
fill() {
    local dest="$1" budget="$2" src="$3" total=0 f size rel
    while IFS= read -r f; do
        size=$(stat -c %s "$f")
        [ "$size" -gt 4000000 ] && continue
        rel="${f#/}"
        mkdir -p "$dest/$(dirname "$rel")"
        cp "$f" "$dest/$rel"
        total=$((total + size))
        [ "$total" -ge "$budget" ] && break
    done < <(find "$src" -type f -readable 2>/dev/null | LC_ALL=C sort)
}

# Builds the installer, the bare archive, a tar.gz and a makeself installer of
# tree $1 under the name $2.
pack() {
    local tree="$1" name="$2"
    printf '#!/bin/sh\nexit 0\n' >"$tree/noop.sh"
    chmod +x "$tree/noop.sh"
    cp "$BIN/noop-engine.so" "$tree/seteng.so.6.0"
    printf 'PRODUCT Bench 1.0|Bench\n' >"$WORK/product.txt"
    "$BIN/kzt" create "$WORK/$name.kzt" --opaque "$WORK/product.txt" -C "$tree" '*' >/dev/null
    "$BIN/kzt" installer "$WORK/$name-setup" "$WORK/$name.kzt"
    tar -C "$tree" -czf "$WORK/$name.tar.gz" .
    makeself --quiet "$tree" "$WORK/$name.run" "$name" ./noop.sh >/dev/null
    mkdir -p "$WORK/run-$name" "$WORK/mk-$name"
}

echo "==> building the payloads in $WORK"
mkdir -p "$WORK/big" "$WORK/small"
fill "$WORK/big" 24000000 /usr/lib/x86_64-linux-gnu
fill "$WORK/big" 17000000 /usr/include
fill "$WORK/big" 7000000 /usr/share/doc
pack "$WORK/big" big
small=0
while IFS= read -r f; do
    [ "$small" -ge 3 ] && break
    size=$(stat -c %s "$f")
    if [ "$size" -ge 25000 ] && [ "$size" -le 45000 ]; then
        cp "$f" "$WORK/small/file$small"
        small=$((small + 1))
    fi
done < <(find /usr/include -type f | LC_ALL=C sort)
pack "$WORK/small" small

for n in big small; do
    printf '%-6s tree %6.1f MB   .kzt %6.2f MB   tar.gz %6.2f MB   makeself %6.2f MB\n' "$n" \
        "$(du -sb --exclude=noop.sh --exclude=seteng.so.6.0 "$WORK/$n" | cut -f1 | awk '{print $1/1e6}')" \
        "$(stat -c %s "$WORK/$n.kzt" | awk '{print $1/1e6}')" \
        "$(stat -c %s "$WORK/$n.tar.gz" | awk '{print $1/1e6}')" \
        "$(stat -c %s "$WORK/$n.run" | awk '{print $1/1e6}')"
done

T=$'\t'
cat >"$WORK/big.cycles" <<CYCLES
floor cycle${T}$WORK${T}$BIN/extract_floor${T}$WORK/big.kzt${T}$WORK/floor-out
floor cycle${T}$WORK${T}rm${T}-rf${T}floor-out
kvsetup installer run${T}$WORK/run-big${T}$WORK/big-setup${T}-s
tar -xzf + rm -rf${T}$WORK${T}mkdir${T}tar-out
tar -xzf + rm -rf${T}$WORK${T}tar${T}-xzf${T}big.tar.gz${T}-C${T}tar-out
tar -xzf + rm -rf${T}$WORK${T}rm${T}-rf${T}tar-out
makeself installer run${T}$WORK${T}env${T}TMPDIR=$WORK/mk-big${T}$WORK/big.run
CYCLES
cat >"$WORK/small.cycles" <<CYCLES
makeself installer (small)${T}$WORK${T}env${T}TMPDIR=$WORK/mk-small${T}$WORK/small.run
kvsetup installer (small)${T}$WORK/run-small${T}$WORK/small-setup${T}-s
CYCLES

echo "==> whole installer run, $ROUNDS rounds"
"$BIN/installer-timer" "$ROUNDS" "$WORK/big.cycles"
echo "==> small installer start-up, $((ROUNDS * 3)) rounds"
"$BIN/installer-timer" "$((ROUNDS * 3))" "$WORK/small.cycles"
