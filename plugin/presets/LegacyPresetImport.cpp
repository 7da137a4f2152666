/*
 * Converts a legacy preset into this product's state. importLegacyPreset loads the file whole
 * within the size limit. readLegacyPreset cuts out the Root stretch, parses it and maps each known
 * knob element to a control number with a scaled value. setImportedParameter then writes each
 * value into the matching child of the copied state.
 */
#include "plugin/presets/LegacyPresetImport.h"

#include "modules/common/NumberText.h"
#include "plugin/core/SafeXml.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace Persistence
{
    namespace
    {
        struct LegacyTag
        {
            const char* tag;
            int parameterNumber;
        };

        // The older product's knob elements and the controls they set; it
        // had no Knob3 that this product takes.
        constexpr LegacyTag legacyTags[] = {
            { "Knob0", 2 }, { "Knob1", 4 }, { "Knob2", 6 }, { "Knob4", 3 }, { "Knob5", 5 },
        };

        constexpr float fullScale = 255.0f;

        // A fraction from 0 to 1, as the older product stored it, in the
        // parameter's range; computed in single precision like the values
        // it becomes.
        float scaledLegacyValue (double fraction) noexcept
        {
            if (std::isnan (fraction))
                return 0.0f;

            // Narrowing a double beyond the float range is undefined; such a
            // value is as far out of range as infinity.
            constexpr auto floatMax = static_cast<double> (std::numeric_limits<float>::max());
            const auto narrowed = static_cast<float> (juce::jlimit (-floatMax, floatMax, fraction));
            const auto scaled = narrowed * fullScale;

            // Example: 0.5 gives 127.5; 2.0 gives 510, held to 255; -0.1 gives 0. A fraction
            // clamped to the float maximum overflows to infinity in the multiplication and lands
            // on 255.
            if (! (scaled >= 0.0f))
                return 0.0f;

            return scaled > fullScale ? fullScale : scaled;
        }

        const juce::XmlElement* firstChildTagged (const juce::XmlElement& root, const char* tag)
        {
            for (const auto* child : root.getChildIterator())
                if (child->getTagName().equalsIgnoreCase (tag))
                    return child;

            return nullptr;
        }
    } // namespace

    std::optional<std::vector<LegacyValue>> readLegacyPreset (const void* data, size_t size)
    {
        if (data == nullptr)
            return std::nullopt;

        static constexpr char openTag[] = "<Root>";
        static constexpr char closeTag[] = "</Root>";
        const auto* begin = static_cast<const char*> (data);
        const auto* end = begin + size;

        // The tag lengths leave out each array's terminating zero: 6 bytes for the open tag and 7
        // for the close tag.
        const auto* stretchStart = std::search (begin, end, openTag, openTag + 6);

        if (stretchStart == end)
            return std::nullopt;

        const auto* closeStart = std::search (stretchStart, end, closeTag, closeTag + 7);

        if (closeStart == end)
            return std::nullopt;

        // The stretch ends after the closing tag, so the parser sees the whole element; bytes
        // before and after it are ignored.
        const auto stretchBytes = static_cast<size_t> (closeStart + 7 - stretchStart);

        // Checked before decoding and parsing, so an oversized stretch is never parsed.
        if (stretchBytes > maximumDocumentBytes)
            return std::nullopt;

        const auto xml = parsePlainXml (decodeUtf8 (stretchStart, stretchBytes));

        if (xml == nullptr || ! xml->getTagName().equalsIgnoreCase ("Root"))
            return std::nullopt;

        std::vector<LegacyValue> values;

        // Each row adds at most one value, in table order; rows whose tag is absent are skipped.
        for (const auto& row : legacyTags)
            if (const auto* element = firstChildTagged (*xml, row.tag))
                values.push_back ({ row.parameterNumber, scaledLegacyValue (KSW::readNumberText (element->getAllSubText())) });

        if (values.empty())
            return std::nullopt;

        return values;
    }
} // namespace Persistence

juce::ValueTree importLegacyPreset (const juce::File& file, juce::ValueTree liveCopy)
{
    if (file.getFullPathName().isEmpty() || ! file.existsAsFile())
        return {};

    const auto size = file.getSize();

    // Checked before reading, so an oversized file is never loaded into memory.
    if (size < 0 || static_cast<juce::uint64> (size) > Persistence::maximumDocumentBytes)
        return {};

    juce::MemoryBlock bytes;

    // A read whose size differs from the reported size, as when the file changes in between, is
    // refused.
    if (! file.loadFileAsData (bytes) || static_cast<juce::int64> (bytes.getSize()) != size)
        return {};

    const auto values = Persistence::readLegacyPreset (bytes.getData(), bytes.getSize());

    if (! values.has_value())
        return {};

    for (const auto& found : *values)
        setImportedParameter (liveCopy, found.parameterNumber, found.value);

    // An imported sound is never bypassed and gets the full input level.
    setImportedParameter (liveCopy, 0, 0.0f);
    setImportedParameter (liveCopy, 1, 255.0f);
    return liveCopy;
}

void setImportedParameter (juce::ValueTree& state, int parameterNumber, float value)
{
    static const juce::Identifier idProperty ("id");
    static const juce::Identifier valueProperty ("value");
    // Example: control 6 matches the child whose id is the text "6". A child without an id
    // compares as empty text, so it matches no control number.
    const auto id = juce::String (parameterNumber);

    for (auto child : state)
    {
        if (child[idProperty].toString() == id)
        {
            child.setProperty (valueProperty, static_cast<double> (value), nullptr);
            return;
        }
    }
}
