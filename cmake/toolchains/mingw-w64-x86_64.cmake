# Cross-builds the Windows (x86_64) deliverables on Debian with MinGW-w64.
#
# The posix-threads variant of the compiler is needed: the product uses
# std::thread, std::mutex and std::call_once. Every module is linked with the
# C and C++ runtimes and winpthread folded in (-static), so the plug-ins and
# the program load without any MinGW DLL beside them.
#
# Libraries cross-built by scripts/setup-windows.sh (libpng, libjpeg-turbo)
# live under HALVORA_MINGW_DEPS; Debian's own MinGW zlib lives in the
# compiler's sysroot.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(HALVORA_MINGW_TRIPLET x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${HALVORA_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${HALVORA_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${HALVORA_MINGW_TRIPLET}-windres)
set(CMAKE_AR ${HALVORA_MINGW_TRIPLET}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${HALVORA_MINGW_TRIPLET}-gcc-ranlib-posix CACHE FILEPATH "")

if(NOT DEFINED HALVORA_MINGW_DEPS)
    if(DEFINED ENV{HALVORA_MINGW_DEPS})
        set(HALVORA_MINGW_DEPS "$ENV{HALVORA_MINGW_DEPS}")
    else()
        set(HALVORA_MINGW_DEPS "$ENV{HOME}/.cache/halvora-mingw-deps")
    endif()
endif()
set(HALVORA_MINGW_DEPS "${HALVORA_MINGW_DEPS}" CACHE PATH "Prefix of the cross-built libpng and libjpeg-turbo")

# Try-compile projects see the same settings.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES HALVORA_MINGW_DEPS)

set(CMAKE_FIND_ROOT_PATH /usr/${HALVORA_MINGW_TRIPLET} "${HALVORA_MINGW_DEPS}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# JUCE comes from Debian's juce-modules-source like the Linux build: its CMake
# package and its native juceaide (which the build runs) live on the host.
if(NOT DEFINED JUCE_DIR)
    file(GLOB HALVORA_HOST_JUCE_DIRS /usr/lib/*/cmake/JUCE-7.0.5 /usr/lib/cmake/JUCE-7.0.5)
    list(GET HALVORA_HOST_JUCE_DIRS 0 HALVORA_HOST_JUCE_DIR)
    set(JUCE_DIR "${HALVORA_HOST_JUCE_DIR}" CACHE PATH "Debian's JUCE CMake package")
endif()

# Debian's MinGW zlib also ships an import library of zlib1.dll: take the
# static archive.
set(ZLIB_LIBRARY "/usr/${HALVORA_MINGW_TRIPLET}/lib/libz.a" CACHE FILEPATH "Static MinGW zlib")
set(ZLIB_INCLUDE_DIR "/usr/${HALVORA_MINGW_TRIPLET}/include" CACHE PATH "MinGW zlib headers")

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
