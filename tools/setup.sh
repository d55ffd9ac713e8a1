#!/usr/bin/env bash
# Installs the Debian packages the suite needs (only those missing), then configures and builds.
# Sourced by run.sh and test.sh. Settings from the environment:
#   BUILD_DIR       build folder (default: build)
#   SUITE_SANITIZE  '' | address | thread
#   BUILD_TYPE      CMake build type (default: RelWithDebInfo)
#   SUITE_WERROR    ON (default) makes every compiler warning an error, OFF does not
set -euo pipefail

SUITE_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD_DIR=${BUILD_DIR:-$SUITE_ROOT/build}
SUITE_SANITIZE=${SUITE_SANITIZE:-}
BUILD_TYPE=${BUILD_TYPE:-RelWithDebInfo}
SUITE_WERROR=${SUITE_WERROR:-ON}

suite_packages=(
    cmake ninja-build pkg-config g++ clang clang-format
    qt6-base-dev qt6-serialport-dev libgl-dev
    libqscintilla2-qt6-dev
    libhidapi-dev libudev-dev umockdev libumockdev-dev
    libgtest-dev libgmock-dev libbenchmark-dev
    xvfb xauth x11-utils fonts-dejavu-core xdotool
    dpkg-dev file lintian man-db
)

suite_install_packages() {
    local missing=()
    for pkg in "${suite_packages[@]}"; do
        dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' \
            || missing+=("$pkg")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "Installing: ${missing[*]}"
    local sudo=()
    [ "$(id -u)" -eq 0 ] || sudo=(sudo)
    "${sudo[@]}" apt-get update -qq
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends \
        "${missing[@]}"
}

suite_build() {
    cmake -S "$SUITE_ROOT" -B "$BUILD_DIR" -G Ninja \
        -DCMAKE_BUILD_TYPE="$BUILD_TYPE" -DSUITE_SANITIZE="$SUITE_SANITIZE" \
        -DSUITE_WERROR="$SUITE_WERROR" >/dev/null
    cmake --build "$BUILD_DIR" --parallel "$(nproc)"
}

suite_install_packages
suite_build
