#!/usr/bin/env bash
# Installs every Debian package that building, testing and CI need.
# Run as root (or with sudo available) on Debian 12.
set -euo pipefail

packages=(
    build-essential cmake ninja-build ccache pkg-config git
    # JUCE's modules from Debian, and the independent VST2 declarations.
    juce-modules-source fst-dev
    # Libraries Debian's JUCE expects from the system.
    zlib1g-dev libpng-dev libjpeg-dev libfreetype-dev libasound2-dev
    libx11-dev libxext-dev libxinerama-dev libxrandr-dev libxcursor-dev libgl-dev
    # Tests and benchmarks.
    libgtest-dev libgmock-dev libbenchmark-dev
    # A display for editors, and private network namespaces for every run.
    xvfb xauth iproute2 util-linux
    # The typeface embedded in the editor.
    fonts-dejavu-core
)

sudo_if_needed=()
if [ "$(id -u)" -ne 0 ]; then
    sudo_if_needed=(sudo)
fi

export DEBIAN_FRONTEND=noninteractive
"${sudo_if_needed[@]}" apt-get update -qq
"${sudo_if_needed[@]}" apt-get install -y -qq --no-install-recommends "${packages[@]}" > /dev/null
echo "setup: packages installed"
