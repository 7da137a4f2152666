#pragma once

// Read before every C++ file of the Windows build (see halvora_use_debian_juce).
//
// libjpeg's Windows configuration declares its `boolean` only when the
// Windows RPC header has not been read yet; inside JUCE's graphics module it
// has, so the type never reaches the namespace JUCE's picture loader reads it
// from. Declared there with the library's own Windows type; a second,
// identical declaration from the configuration is harmless.
namespace juce::jpeglibNamespace
{
    typedef unsigned char boolean;
}
