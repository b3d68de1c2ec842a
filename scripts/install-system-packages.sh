#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and model training need.
# Idempotent: when every package is present it returns at once.
set -euo pipefail

PACKAGES=(
  # build
  cmake ninja-build ccache pkg-config g++ make git ca-certificates curl
  # libraries
  libopencv-core-dev libopencv-imgproc-dev libopencv-imgcodecs-dev libjpeg-dev libpng-dev libwebp-dev libfreetype-dev
  libboost1.81-dev libboost-url1.81-dev
  libcurl4-openssl-dev nlohmann-json3-dev libyaml-cpp-dev libsqlite3-dev libssl-dev libarchive-dev libicu-dev
  libjemalloc-dev
  # python module
  pybind11-dev python3-dev python3-numpy python3-pil python3-pytest python3-yaml
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev openssl wrk
  # locale sources, for the test that reads numbers under a decimal-comma locale
  locales
  # fonts used for drawing results and for synthetic training plates
  fonts-dejavu-core fonts-dejavu-extra fonts-liberation2
  # node for browser and MCP tests
  nodejs
)

# Debian's nodejs comes without npm; an image with a Node.js distribution of its own has both.
command -v npm >/dev/null 2>&1 || PACKAGES+=(npm)

if [ "${WITH_TRAINING:-0}" = 1 ]; then
  PACKAGES+=(python3-torch python3-torchvision python3-onnx
    fonts-opendin fonts-roboto-unhinted fonts-freefont-ttf fonts-b612 fonts-bebas-neue
    fonts-league-spartan fonts-nanum fonts-ipafont-gothic fonts-noto-core fonts-arphic-uming)
fi
# `make test` drives the dashboard in a real browser.
if [ "${WITH_BROWSER:-0}" = 1 ]; then
  PACKAGES+=(chromium)
fi

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
stamp=/var/lib/apt/periodic/tolvane-update-stamp
if [ ! -f "$stamp" ] || [ -n "$(find "$stamp" -mmin +720 2>/dev/null)" ]; then
  $SUDO apt-get update -q
  $SUDO mkdir -p "$(dirname "$stamp")" && $SUDO touch "$stamp"
fi
echo "installing: ${missing[*]}"
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
