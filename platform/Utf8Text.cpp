/*
 * Turns outside bytes into a framework string by copying each valid UTF-8 sequence unchanged into
 * a new buffer and putting the three-byte encoding of U+FFFD in place of each byte that starts
 * none, so the framework only ever sees valid UTF-8. validSequenceLength judges one position at a
 * time from its lead byte and the bytes after it, never looking past the bytes that remain, and
 * decodeUtf8 walks the input with it, stopping at the first zero byte.
 */
#include "platform/Utf8Text.h"

#include <string>

namespace Platform
{
    namespace
    {
        void appendReplacementCharacter (std::string& out)
        {
            out += "\xef\xbf\xbd";
        }

        bool isContinuation (unsigned char byte) noexcept
        {
            // Continuation bytes have the form 10xxxxxx, that is 0x80 to 0xbf.
            return (byte & 0xc0) == 0x80;
        }

        // The number of bytes of the valid sequence starting at `bytes`
        // (at most `available`), or 0 when none starts there. Overlong forms,
        // surrogates and values above U+10FFFF are not valid.
        size_t validSequenceLength (const unsigned char* bytes, size_t available) noexcept
        {
            const auto lead = bytes[0];

            if (lead < 0x80)
                return 1;

            size_t length = 0;
            unsigned char secondMin = 0x80, secondMax = 0xbf;

            // Leads 0xc0 and 0xc1 are absent because they only start overlong two-byte forms; 0xe0
            // and 0xf0 raise the second byte's minimum against overlong forms, 0xed lowers its
            // maximum against surrogates, and 0xf4 lowers it to stay at or below U+10FFFF.
            if (lead >= 0xc2 && lead <= 0xdf)       length = 2;
            else if (lead == 0xe0)                  { length = 3; secondMin = 0xa0; }
            else if (lead == 0xed)                  { length = 3; secondMax = 0x9f; }
            else if (lead >= 0xe1 && lead <= 0xef)  length = 3;
            else if (lead == 0xf0)                  { length = 4; secondMin = 0x90; }
            else if (lead == 0xf4)                  { length = 4; secondMax = 0x8f; }
            else if (lead >= 0xf1 && lead <= 0xf3)  length = 4;
            else                                    return 0;

            if (length > available)
                return 0;

            if (bytes[1] < secondMin || bytes[1] > secondMax)
                return 0;

            for (size_t i = 2; i < length; ++i)
                if (! isContinuation (bytes[i]))
                    return 0;

            return length;
        }
    } // namespace

    juce::String decodeUtf8 (const void* data, size_t size)
    {
        if (data == nullptr || size == 0)
            return {};

        const auto* bytes = static_cast<const unsigned char*> (data);
        std::string valid;
        valid.reserve (size);

        for (size_t i = 0; i < size;)
        {
            if (bytes[i] == 0)
                break;

            if (const auto length = validSequenceLength (bytes + i, size - i); length > 0)
            {
                valid.append (reinterpret_cast<const char*> (bytes + i), length);
                i += length;
            }
            else
            {
                appendReplacementCharacter (valid);
                // Only the bad lead byte is skipped, so the bytes after it get their own chance to
                // start a sequence: bytes e2 82 41 give two replacement characters and then A.
                ++i;
            }
        }

        return juce::String::fromUTF8 (valid.data(), static_cast<int> (valid.size()));
    }
} // namespace Platform
