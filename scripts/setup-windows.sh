#!/usr/bin/env bash
# Installs what the Windows cross build needs and cross-builds the two
# libraries Debian does not ship for MinGW. Safe to run again: installed
# packages and already built libraries are kept.
#
#   - MinGW-w64 (posix threads) and Debian's MinGW zlib;
#   - Wine, to run the Windows tests, host probe and program;
#   - libpng and libjpeg-turbo, cross-built from Debian's own source packages
#     into $HALVORA_MINGW_DEPS (default ~/.cache/halvora-mingw-deps), reused
#     while the Debian versions stay the same.
set -euo pipefail

deps_prefix="${HALVORA_MINGW_DEPS:-$HOME/.cache/halvora-mingw-deps}"
triplet=x86_64-w64-mingw32
root="$(cd "$(dirname "$0")/.." && pwd)"
toolchain="$root/cmake/toolchains/mingw-w64-x86_64.cmake"

sudo_if_needed=()
if [ "$(id -u)" -ne 0 ]; then
    sudo_if_needed=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive

packages=(
    g++-mingw-w64-x86-64-posix libz-mingw-w64-dev
    # wine64 runs the 64-bit programs; wine brings the loader and wineserver.
    wine wine64
    # The Windows host probe's JSON lines are checked with jq.
    jq
    # apt-get source unpacks with dpkg-source.
    dpkg-dev
    cmake ninja-build xvfb xauth
)

# Debian's source packages: a deb-src entry beside the binary ones, in the
# same deb822 form, pointing at the same mirrors.
src_list=/etc/apt/sources.list.d/halvora-deb-src.sources
if ! grep -rqs "deb-src" /etc/apt/sources.list /etc/apt/sources.list.d/; then
    if [ -f /etc/apt/sources.list.d/debian.sources ]; then
        sed -e 's/^Types:.*/Types: deb-src/' /etc/apt/sources.list.d/debian.sources \
            | "${sudo_if_needed[@]}" tee "$src_list" > /dev/null
    else
        "${sudo_if_needed[@]}" tee "$src_list" > /dev/null <<'SOURCES'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: http://deb.debian.org/debian-security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SOURCES
    fi
    "${sudo_if_needed[@]}" apt-get update -qq
fi

missing=()
for package in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
if [ "${#missing[@]}" -gt 0 ]; then
    "${sudo_if_needed[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" > /dev/null
fi
echo "setup-windows: packages installed"

# One library from its Debian source package, configured by its own CMake
# with our toolchain and installed into the cache. The stamp names the
# source version, so a Debian update rebuilds it.
# Extra headers to install beside the library's own, from its source tree.
extra_headers=()

build_from_debian_source() {
    local source_package="$1"; shift
    local versions
    versions="$(apt-cache showsrc "$source_package" | awk '/^Version:/ { print $2 }' | sort -Vr)"
    if [ -z "$versions" ]; then
        echo "setup-windows: no source package $source_package known to apt" >&2
        return 1
    fi

    local stamp="$deps_prefix/stamps/$source_package"
    if [ -f "$stamp" ] && grep -qxF "$(cat "$stamp")" <<< "$versions"; then
        echo "setup-windows: $source_package $(cat "$stamp") already built in $deps_prefix"
        return 0
    fi

    local work
    work="$(mktemp -d)"
    chmod 777 "$work"   # apt's download user writes here
    # The newest version the mirrors still hold (a security mirror may list a
    # version whose sources it no longer serves).
    local version=""
    for candidate in $versions; do
        if (cd "$work" && apt-get source -qq --download-only "$source_package=$candidate" > /dev/null 2>&1); then
            version="$candidate"
            break
        fi
        rm -f "$work"/*
    done
    if [ -z "$version" ]; then
        echo "setup-windows: the sources of $source_package could not be downloaded" >&2
        rm -rf "$work"
        return 1
    fi

    (
        cd "$work"
        dpkg-source --no-check -x ./*.dsc src > /dev/null
        cmake -S src -B build -G Ninja \
            -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
            -DHALVORA_MINGW_DEPS="$deps_prefix" \
            -DCMAKE_BUILD_TYPE=Release \
            -DCMAKE_INSTALL_PREFIX="$deps_prefix" \
            "$@" > configure.log 2>&1 || { tail -n 40 configure.log >&2; exit 1; }
        cmake --build build --parallel "$(nproc)" > build.log 2>&1 || { tail -n 40 build.log >&2; exit 1; }
        cmake --install build > install.log 2>&1 || { tail -n 40 install.log >&2; exit 1; }
        for header in "${extra_headers[@]}"; do
            cp "src/$header" "$deps_prefix/include/"
        done
    )
    rm -rf "$work"
    mkdir -p "$(dirname "$stamp")"
    echo "$version" > "$stamp"
    echo "setup-windows: $source_package $version cross-built into $deps_prefix"
}

mkdir -p "$deps_prefix"

# Static libraries only: they are folded into each module.
build_from_debian_source libpng1.6 \
    -DPNG_SHARED=OFF -DPNG_STATIC=ON -DPNG_TESTS=OFF -DPNG_EXECUTABLES=OFF \
    -DZLIB_INCLUDE_DIR=/usr/$triplet/include -DZLIB_LIBRARY=/usr/$triplet/lib/libz.a

# The product decodes a few small pictures: no SIMD (it would need nasm), no
# TurboJPEG interface.
# JUCE's loader reads the decoder's internal declarations (jpegint.h), which
# Debian's own libjpeg62-turbo-dev installs too.
extra_headers=(jpegint.h)
build_from_debian_source libjpeg-turbo \
    -DENABLE_SHARED=OFF -DENABLE_STATIC=ON -DWITH_SIMD=OFF -DWITH_TURBOJPEG=OFF \
    -DWITH_JPEG8=OFF
extra_headers=()

echo "setup-windows: ready ($deps_prefix)"
