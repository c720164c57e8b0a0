#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the programs need.
# Idempotent: when everything is present it only checks, without touching the package lists.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config git ccache mold
  qtbase5-dev qtbase5-dev-tools libqt5opengl5-dev libqt5svg5-dev qttools5-dev qttools5-dev-tools
  qt5-assistant libqt5sql5-sqlite qt5-image-formats-plugins
  libeigen3-dev libopencv-dev libceres-dev libopenvdb-dev libnanoflann-dev libfmt-dev
  nlohmann-json3-dev rapidjson-dev libopenmesh-dev libsnappy-dev libcli11-dev libcurl4-openssl-dev
  libtbb-dev libboost-dev libboost-iostreams-dev python3-imath libcgal-dev zlib1g-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth libgl1-mesa-dri libglu1-mesa-dev mesa-utils dbus-x11
  tzdata ca-certificates openssl
  shapelib python3-open3d libproj-dev proj-bin libxml2-utils jq
  libclang-rt-14-dev
  python3-scipy xclip r-cran-gstat
  poppler-utils qpdf
  gdal-bin imagemagick python3-shapely python3-pyproj python3-opencv
  libtiff-tools pngcheck strace time
  ffmpeg
  xdotool openbox x11-utils python3-numpy python3-pil python3-gi gir1.2-atspi-2.0 at-spi2-core dbus
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  SUDO="sudo"
fi

echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update
$SUDO apt-get install -y --no-install-recommends "${missing[@]}"
