#!/usr/bin/env bash
# Installs the Debian packages the build needs when they are missing, then
# configures and builds everything into build/ (the importable tree is build/python).
#   bash scripts/setup.sh [build-folder [cmake options...]]
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD="$ROOT/${1:-build}"
shift $(( $# > 0 ? 1 : 0 ))

PACKAGES=(cmake g++ make pkg-config python3 python3-dev pybind11-dev libblosc-dev
          python3-numpy python3-pandas python3-requests python3-msgpack python3-cachetools
          python3-yaml python3-protobuf protobuf-compiler python3-snappy python3-lz4 python3-six python3-pytest
          libasan8 libubsan1)
missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  SUDO=""; [ "$(id -u)" = 0 ] || SUDO=sudo
  echo "Installing: ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DPython_EXECUTABLE=/usr/bin/python3 "$@" >/dev/null
# QUILLON_JOBS caps parallel compiles (several builds sharing one machine).
cmake --build "$BUILD" -j "${QUILLON_JOBS:-$(nproc)}"
