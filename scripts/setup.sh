# Installs the packages the project needs on a Debian machine (apt-get, as
# root or through sudo).  Sourced by the other scripts.
kv_install_deps() {
    local need=()
    command -v cmake >/dev/null 2>&1 || need+=(cmake)
    command -v g++ >/dev/null 2>&1 || need+=(g++)
    command -v make >/dev/null 2>&1 || need+=(make)
    command -v valgrind >/dev/null 2>&1 || need+=(valgrind)
    local pkg
    for pkg in zlib1g-dev libgtest-dev libgmock-dev libbenchmark-dev; do
        dpkg -s "$pkg" >/dev/null 2>&1 || need+=("$pkg")
    done
    kv_apt_install "${need[@]}"
}

# Installs the named packages with apt-get (nothing when none is named).
kv_apt_install() {
    [ "$#" -eq 0 ] && return 0
    echo "==> installing: $*"
    local sudo=""
    if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
    export DEBIAN_FRONTEND=noninteractive
    $sudo apt-get update -qq >/dev/null
    $sudo apt-get install -y -qq --no-install-recommends "$@" >/dev/null
}
