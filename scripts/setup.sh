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
    # The fuzz targets: Debian's clang and its libFuzzer and sanitizer runtimes.
    clang-14 libclang-rt-14-dev
    # A display for editors, and private network namespaces for every run.
    xvfb xauth iproute2 util-linux
    # The typeface embedded in the editor.
    fonts-dejavu-core
    # The one library qtractor's plug-in scanner needs (CLAP host check).
    libqt6core6
)

sudo_if_needed=()
if [ "$(id -u)" -ne 0 ]; then
    sudo_if_needed=(sudo)
fi

export DEBIAN_FRONTEND=noninteractive
"${sudo_if_needed[@]}" apt-get update -qq
"${sudo_if_needed[@]}" apt-get install -y -qq --no-install-recommends "${packages[@]}" > /dev/null
echo "setup: packages installed"

# qtractor's headless plug-in scanner checks the CLAP module the way a CLAP
# host scans it. Only the scanner is used: the package is unpacked, never
# installed. A failed download leaves that one test skipped.
qtractor_root=/opt/halvora-test-hosts/qtractor
if [ ! -x "$qtractor_root/usr/lib/x86_64-linux-gnu/qtractor/qtractor_plugin_scan" ]; then
    download_dir="$(mktemp -d)"
    if (cd "$download_dir" && apt-get download -qq qtractor > /dev/null 2>&1); then
        "${sudo_if_needed[@]}" mkdir -p "$qtractor_root"
        "${sudo_if_needed[@]}" dpkg -x "$download_dir"/qtractor_*.deb "$qtractor_root"
        echo "setup: qtractor's plug-in scanner unpacked in $qtractor_root"
    else
        echo "setup: qtractor could not be downloaded; its scanner test will be skipped" >&2
    fi
    rm -rf "$download_dir"
fi

# The Windows cross build: MinGW-w64, Wine and the two libraries it needs.
bash "$(dirname "$0")/setup-windows.sh"
