/*
 * Moves a whole memory block to or from a host state stream. writeWhole advances through the block
 * by whatever count each call reports. readWhole clears the block and then appends 64 KiB chunks
 * until the stream reports its end.
 */
#include "plugin/clap/ClapStateStreams.h"

namespace HalvoraClap
{
    bool writeWhole (const clap_ostream_t& stream, const juce::MemoryBlock& data)
    {
        if (stream.write == nullptr)
            return false;

        const auto* bytes = static_cast<const char*> (data.getData());
        uint64_t remaining = data.getSize();

        // Every round moves at least one byte, so this ends.
        while (remaining > 0)
        {
            const auto written = stream.write (&stream, bytes, remaining);

            // A count larger than what was offered would move the pointer past the block, so it
            // fails like zero or a negative count.
            if (written <= 0 || static_cast<uint64_t> (written) > remaining)
                return false;

            bytes += written;
            remaining -= static_cast<uint64_t> (written);
        }

        return true;
    }

    bool readWhole (const clap_istream_t& stream, juce::MemoryBlock& data, size_t maximumBytes)
    {
        if (stream.read == nullptr)
            return false;

        constexpr size_t chunkBytes = 64 * 1024;
        char chunk[chunkBytes];
        // After a failed read the block keeps whatever had been appended before the failure.
        data.reset();

        for (;;)
        {
            const auto received = stream.read (&stream, chunk, chunkBytes);

            if (received == 0)
                return true;

            // With the 64 MiB limit, a stream one byte longer fails on the 1025th read: 1024 full
            // chunks already fill the limit.
            if (received < 0 || static_cast<uint64_t> (received) > chunkBytes
                || data.getSize() + static_cast<size_t> (received) > maximumBytes)
                return false;

            data.append (chunk, static_cast<size_t> (received));
        }
    }
} // namespace HalvoraClap
