#pragma once

#include "plugin/clap/ClapAbi.h"

#include <juce_core/juce_core.h>

namespace HalvoraClap
{
    // The host's state streams may take or give fewer bytes per call than
    // asked; both loops go on until everything moved, the stream ends or
    // fails.

    // True when every byte was written.
    bool writeWhole (const clap_ostream_t& stream, const juce::MemoryBlock& data);

    // Reads to the end of the stream. False on a read error, a stream that
    // claims more bytes than it was asked for, or more than `maximumBytes`.
    bool readWhole (const clap_istream_t& stream, juce::MemoryBlock& data, size_t maximumBytes);

    // A saved state is far below this; anything larger is not ours.
    inline constexpr size_t maximumStateBytes = 64u * 1024u * 1024u;
} // namespace HalvoraClap
