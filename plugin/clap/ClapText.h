#pragma once

#include <juce_core/juce_core.h>

#include <cstring>

namespace HalvoraClap
{
    // Copies UTF-8 text into a fixed host buffer: always NUL-terminated within
    // `capacity`, cut before a character that would not fit whole.
    inline void copyText (const juce::String& text, char* buffer, size_t capacity) noexcept
    {
        if (buffer == nullptr || capacity == 0)
            return;

        const char* utf8 = text.toRawUTF8();
        size_t length = std::strlen (utf8);

        if (length > capacity - 1)
        {
            length = capacity - 1;

            // Step back over continuation bytes (10xxxxxx) to a character start.
            while (length > 0 && (static_cast<unsigned char> (utf8[length]) & 0xc0u) == 0x80u)
                --length;
        }

        std::memcpy (buffer, utf8, length);
        buffer[length] = '\0';
    }
} // namespace HalvoraClap
