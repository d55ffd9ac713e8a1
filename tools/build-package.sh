#!/usr/bin/env bash
# ./tools/build-package.sh: installs what is missing, builds, and packs the Debian package
# (installing under /usr) into the build folder. BUILD_DIR chooses another folder.
# A Release build, as packagers make it, with warnings left as warnings: a compiler other than
# the one we test with may warn where ours does not. CI sets SUITE_WERROR=ON.
set -euo pipefail
BUILD_TYPE=${BUILD_TYPE:-Release}
SUITE_WERROR=${SUITE_WERROR:-OFF}
source "$(dirname "$0")/setup.sh"
cmake -S "$SUITE_ROOT" -B "$BUILD_DIR" -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
cmake --build "$BUILD_DIR" --parallel "$(nproc)"
cd "$BUILD_DIR"
rm -f ./*.deb
cpack -G DEB >/dev/null
echo "Package: $(ls "$BUILD_DIR"/*.deb)"
