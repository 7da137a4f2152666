/*
 * Implements the discovery rules as pure functions over bytes and interface tables. readReply
 * turns the raw bytes into text, tests that text for the device name and cuts the serial out of
 * it. sweepTargets keeps the entries that isSweptInterface accepts and maps each one through
 * targetFor.
 */
#include "modules/ksw_broadcast/DiscoveryProtocol.h"

namespace KSW::Discovery
{
    namespace
    {
        bool isAsciiLetterOrDigit (juce::juce_wchar c) noexcept
        {
            return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        }
    } // namespace

    juce::String replyText (const void* bytes, std::size_t size)
    {
        if (bytes == nullptr || size == 0)
            return {};

        const auto* data = static_cast<const unsigned char*> (bytes);
        juce::String text;
        // Reserves room once, before one character per byte is appended, because a byte above 127
        // can take more than one byte of storage.
        text.preallocateBytes (size * 2);

        for (std::size_t i = 0; i < size && data[i] != 0; ++i)
            text += juce::String::charToString (static_cast<juce::juce_wchar> (data[i]));

        return text;
    }

    bool containsWholeWord (const juce::String& text, const juce::String& word)
    {
        if (word.isEmpty())
            return false;

        const auto textLength = text.length();
        const auto wordLength = word.length();

        // Each occurrence is tried in turn from one past the last start. For word "ab" in "xab
        // ab", the match at 1 fails because 'x' precedes it, and the match at 4 succeeds.
        for (int start = text.indexOf (word); start >= 0; start = text.indexOf (start + 1, word))
        {
            const auto end = start + wordLength;
            const bool clearBefore = start == 0 || ! isAsciiLetterOrDigit (text[start - 1]);
            const bool clearAfter = end >= textLength || ! isAsciiLetterOrDigit (text[end]);

            if (clearBefore && clearAfter)
                return true;
        }

        return false;
    }

    juce::String serialFromReply (const juce::String& text)
    {
        const auto colon = text.indexOfChar (':');
        // Without a colon, colon is -1 and the window starts at index 2, so "AB1234" gives "1234".
        const auto start = colon + 3;
        const auto end = juce::jmin (colon + 13, text.length());

        if (start >= end)
            return {};

        return text.substring (start, end);
    }

    Reply readReply (const void* bytes, std::size_t size, const juce::String& deviceName)
    {
        // Oversized input is cut before decoding, so the name test and the serial cut see the same
        // text.
        const auto text = replyText (bytes, juce::jmin (size, maximumReplyBytes));

        Reply reply;
        reply.fromExpectedDevice = containsWholeWord (text, deviceName);
        reply.serial = serialFromReply (text);
        return reply;
    }

    juce::uint32 targetFor (const Platform::NetworkInterface& entry) noexcept
    {
        const auto network = entry.address & entry.netmask;
        return entry.broadcast != 0 ? (network | ~entry.netmask) : network;
    }

    bool isSweptInterface (const Platform::NetworkInterface& entry) noexcept
    {
        return entry.canBroadcast();
    }

    std::vector<juce::uint32> sweepTargets (const Platform::InterfaceTable& table)
    {
        std::vector<juce::uint32> targets;

        for (const auto& entry : table)
            if (isSweptInterface (entry))
                targets.push_back (targetFor (entry));

        return targets;
    }
} // namespace KSW::Discovery
