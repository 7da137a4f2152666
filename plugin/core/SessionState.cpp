/*
 * Turns a host's saved block into its XML root and then into a serial and parameter values.
 * readSessionState calls readSessionXml, which checks the magic number, length and size before
 * passing the text to parsePlainXml, so only checked XML reaches the framework's parser.
 */
#include "plugin/core/SessionState.h"

#include "modules/common/NumberText.h"
#include "plugin/core/SafeXml.h"

#include <cmath>

namespace Persistence
{
    namespace
    {
        constexpr juce::uint32 sessionMagic = 0x21324356;   // "VC2!" read as little-endian
        // Four bytes of magic number, then four of length.
        constexpr size_t headerBytes = 8;
    } // namespace

    std::unique_ptr<juce::XmlElement> readSessionXml (const void* data, size_t size)
    {
        if (data == nullptr || size <= headerBytes)
            return nullptr;

        const auto* bytes = static_cast<const juce::uint8*> (data);

        if (juce::ByteOrder::littleEndianInt (bytes) != sessionMagic)
            return nullptr;

        // Read as signed, so a length field with its top bit set comes out negative and is refused
        // below.
        const auto length = static_cast<juce::int32> (juce::ByteOrder::littleEndianInt (bytes + 4));

        if (length <= 0)
            return nullptr;

        // Clamped to the block: with size 60 and length 100, 52 bytes are read.
        const auto textBytes = juce::jmin (static_cast<size_t> (length), size - headerBytes);

        if (textBytes > maximumDocumentBytes)
            return nullptr;

        return parsePlainXml (decodeUtf8 (bytes + headerBytes, textBytes));
    }

    std::optional<RestoredSession> readSessionState (const void* data, size_t size, const juce::String& stateType)
    {
        const auto xml = readSessionXml (data, size);

        if (xml == nullptr || ! xml->getTagName().equalsIgnoreCase (stateType))
            return std::nullopt;

        RestoredSession session;
        session.serial = xml->getStringAttribute ("SERIAL");

        for (const auto* element : xml->getChildIterator())
        {
            if (! element->getTagName().equalsIgnoreCase ("PARAM"))
                continue;

            const auto id = element->getStringAttribute ("id");

            if (id.isEmpty())
                continue;

            const auto value = KSW::readNumberText (element->getStringAttribute ("value", "0"));

            // A skipped entry leaves the others in their saved order.
            if (! std::isfinite (value))
                continue;

            session.values.push_back ({ id, value });
        }

        return session;
    }
} // namespace Persistence
