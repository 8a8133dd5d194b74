#!/usr/bin/env bash
# Checks that every quoted #include stays within the layers: a file under
# src/<layer>/ or tests/<layer>/ includes headers of its own layer and of lower
# ones only; tests may also include their shared "support/" helpers; tools,
# engines, benchmarks and fuzz targets stand above every layer.  Prints each
# offending file:line and fails when there is one.
set -euo pipefail

ROOT="${1:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}"
cd "$ROOT"

# Rank of each layer, lowest first; serial and prefs stand side by side.
declare -A RANK=([com]=0 [core]=1 [platform]=2 [serial]=3 [prefs]=3 [archive]=4 [shell]=5)

bad=0
report() { echo "layer check: $1: $2" >&2; bad=1; }

while IFS= read -r file; do
    top="${file%%/*}"                    # src, tests, tools, ...
    rest="${file#*/}"
    layer=""
    if [ "$top" = src ] || [ "$top" = tests ]; then
        layer="${rest%%/*}"
        [ "$layer" = "$rest" ] && layer=""  # a file directly under tests/
    fi
    if [ "$top" = src ] && [ -z "${RANK[$layer]+x}" ]; then
        report "$file" "src/$layer is not a layer"
        continue
    fi
    while IFS= read -r hit; do
        line="${hit%%:*}"
        inc="$(sed -E 's/^[^"]*"([^"]*)".*/\1/' <<<"${hit#*:}")"
        where="$file:$line: #include \"$inc\""
        if [[ "$inc" != */* ]]; then
            # Folder-less includes are for local headers of tools and the like.
            [ "$top" = src ] && report "$where" "name the header's folder"
            continue
        fi
        folder="${inc%%/*}"
        if [ "$top" = tests ] && [ "$folder" = support ]; then continue; fi
        if [ -z "${RANK[$folder]+x}" ]; then
            report "$where" "'$folder' is not a layer"
            continue
        fi
        [ -n "$layer" ] && [ -n "${RANK[$layer]+x}" ] || continue
        if [ "$folder" != "$layer" ] && [ "${RANK[$folder]}" -ge "${RANK[$layer]}" ]; then
            report "$where" "$layer may not include $folder (same or higher layer)"
        fi
    done < <(grep -n -E '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$file" || true)
done < <(git ls-files --cached --others --exclude-standard -- \
            'src/*' 'tests/*' 'tools/*' 'engines/*' 'bench/*' 'fuzz/*' \
         | grep -E '\.(h|hpp|c|cc|cpp)$')

if [ "$bad" -ne 0 ]; then
    echo "layer check failed: layers, lowest first: com, core, platform, serial | prefs, archive, shell" >&2
    exit 1
fi
