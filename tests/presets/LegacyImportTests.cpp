/*
 * Checks the import of legacy presets. Persistence::readLegacyPreset scans raw bytes for the first
 * stretch from an exact "<Root>" start tag to the next "</Root>". It parses that stretch and
 * returns knob values as parameter numbers with values scaled from 0..1 to 0..255 and clamped, or
 * nullopt when no usable knob is found. importLegacyPreset reads such a file into a copy of the
 * live state tree, and setImportedParameter writes one value into that tree. Table cases give each
 * input together with the parameter values it must produce.
 */
#include "tests/presets/PresetTestSupport.h"

#include "plugin/presets/LegacyPresetImport.h"

#include <map>
#include <optional>

namespace
{
    using namespace PresetTests;
    using Values = std::map<int, float>;

    // expected holds parameter number to value for one input, or nullopt when the input must yield
    // no legacy preset.
    struct LegacyCase
    {
        const char* description;
        std::string bytes;
        std::optional<Values> expected;   // nullopt: no legacy preset
    };

    std::string root (const std::string& inner)
    {
        return "<Root>" + inner + "</Root>";
    }

    // A literal with its zero bytes, without the terminating one.
    template <size_t size>
    std::string bytes (const char (&literal)[size])
    {
        // Drops only the literal's final terminator, so embedded zero bytes stay. For example,
        // "\x00\xfe" has a size of 3 and gives 2 bytes.
        return std::string (literal, size - 1);
    }

    std::string repeated (const std::string& piece, int times)
    {
        std::string result;

        for (int i = 0; i < times; ++i)
            result += piece;

        return result;
    }

    // Knob0, Knob1, Knob2, Knob4 and Knob5 map to parameters 2, 4, 6, 3 and 5; Knob3 maps to none.
    // Each value is multiplied by 255 and clamped, so 0.25 gives 63.75 and 1.7 gives 255. Text
    // that is no number, and nan, give 0. The root tag must match exactly and carry no attributes.
    // A stretch that fails to parse, is cut by a zero byte, or is nested 40 levels deep gives
    // nullopt.
    TEST (LegacyPresetImport, ReadsTheKnobsOfTheFirstRootStretch)
    {
        const LegacyCase cases[] = {
            { "one knob, scaled by 255", root ("<Knob0>0.5</Knob0>"), Values { { 2, 127.5f } } },
            { "the whole table, in table order", root ("<Knob5>0.2</Knob5><Knob4>0.4</Knob4><Knob2>0.6</Knob2><Knob1>0.8</Knob1><Knob0>1</Knob0>"),
              Values { { 2, 255.0f }, { 4, 0.8f * 255.0f }, { 6, 0.6f * 255.0f }, { 3, 0.4f * 255.0f }, { 5, 0.2f * 255.0f } } },
            { "above 1 is held to 255", root ("<Knob1>1.7</Knob1>"), Values { { 4, 255.0f } } },
            { "below 0 is held to 0", root ("<Knob2>-0.2</Knob2>"), Values { { 6, 0.0f } } },
            { "text that is no number is 0", root ("<Knob4>loud</Knob4>"), Values { { 3, 0.0f } } },
            { "the leading number counts", root ("<Knob4> 0.25 dB</Knob4>"), Values { { 3, 63.75f } } },
            { "not a number is 0", root ("<Knob5>nan</Knob5>"), Values { { 5, 0.0f } } },
            { "infinity is held to 255", root ("<Knob5>inf</Knob5>"), Values { { 5, 255.0f } } },
            { "beyond single precision is held to 255", root ("<Knob5>1e300</Knob5>"), Values { { 5, 255.0f } } },
            { "nested text counts", root ("<Knob0>0.<b>5</b></Knob0>"), Values { { 2, 127.5f } } },
            { "child tags in any case", root ("<knob0>0.5</knob0><KNOB1>1</KNOB1>"), Values { { 2, 127.5f }, { 4, 255.0f } } },
            { "the first of two counts", root ("<Knob0>0.2</Knob0><Knob0>0.9</Knob0>"), Values { { 2, 0.2f * 255.0f } } },
            { "other elements are ignored", root ("<Name>Plate</Name><Knob3>0.9</Knob3><Knob0>0</Knob0>"), Values { { 2, 0.0f } } },
            { "among bytes that are no text", bytes ("\x00\xff\x01junk</Root>") + root ("<Knob0>1</Knob0>") + bytes ("\x00\xfe"),
              Values { { 2, 255.0f } } },
            { "only Knob3", root ("<Knob3>0.5</Knob3>"), std::nullopt },
            { "no knob at all", root (""), std::nullopt },
            { "start tag in lower case", "<root><Knob0>0.5</Knob0></root>", std::nullopt },
            { "start tag with an attribute", "<Root a=\"1\"><Knob0>0.5</Knob0></Root>", std::nullopt },
            { "no end after the first start, though one before", "</Root><Root><Knob0>0.5</Knob0>", std::nullopt },
            { "stretch that does not parse", root ("<Knob0>0.5</Knob1"), std::nullopt },
            { "stretch cut by a zero byte", bytes ("<Root><Knob0>0.5\0</Knob0></Root>"), std::nullopt },
            { "stretch nested too deep", root ("<Knob0>0.5</Knob0>" + repeated ("<a>", 40) + repeated ("</a>", 40)), std::nullopt },
            { "XML of another kind", "<HLV><PARAM id=\"2\" value=\"5\"/></HLV>", std::nullopt },
        };

        for (const auto& c : cases)
        {
            SCOPED_TRACE (c.description);
            const auto result = Persistence::readLegacyPreset (c.bytes.data(), c.bytes.size());

            // Presence must match before the values are compared, so a wrongly found preset fails
            // here.
            ASSERT_EQ (result.has_value(), c.expected.has_value());

            if (! result.has_value())
                continue;

            Values found;

            // A repeated parameter number would overwrite in found, so the "first of two" case
            // shows that the reader itself returns only the first.
            for (const auto& value : *result)
                found[value.parameterNumber] = value.value;

            EXPECT_EQ (found, *c.expected);
        }
    }

    // No prefix of "<Root>x" is long enough to hold a start and an end tag, so none of the lengths
    // 0 to 7 may yield a preset, nor may a null pointer with size 0.
    TEST (LegacyPresetImport, FilesOfZeroToSevenBytesAreNoLegacyPreset)
    {
        const std::string longest = "<Root>x";

        for (size_t size = 0; size <= longest.size(); ++size)
        {
            // Exactly `size` bytes, with nothing readable after them.
            std::vector<char> bytes (longest.begin(), longest.begin() + (std::ptrdiff_t) size);
            EXPECT_FALSE (Persistence::readLegacyPreset (bytes.data(), bytes.size()).has_value()) << size;
        }

        EXPECT_FALSE (Persistence::readLegacyPreset (nullptr, 0).has_value());
    }

    //==============================================================================
    class LegacyImportOfAFile : public PresetFixture
    {
    };

    // All eight controls start at 50, except "0" at 1 and hlv_style_green at 0. Importing Knob0 at
    // 0.5 must set "2" to 127.5, set "0" to 0 and "1" to 255, and leave every other control at its
    // live value.
    TEST_F (LegacyImportOfAFile, WritesTheValuesIntoTheLiveCopyAndSetsBypassAndInput)
    {
        for (const auto* id : { "0", "1", "2", "3", "4", "5", "6", "7" })
            setParameter (*processor, id, 50.0f);

        setParameter (*processor, "0", 1.0f);
        setParameter (*processor, "hlv_style_green", 0.0f);

        const auto file = writePresetText ("Old.fxb", root ("<Knob0>0.5</Knob0>"));
        const auto live = processor->valueTreeState.copyState();
        // Works on a copy, so the live tree is left for comparison with the result.
        const auto imported = importLegacyPreset (file, live.createCopy());

        ASSERT_TRUE (imported.isValid());
        EXPECT_TRUE (imported.hasType ("HLV"));

        const std::map<juce::String, double> expected {
            { "0", 0.0 }, { "1", 255.0 }, { "2", 127.5 }, { "3", 50.0 }, { "4", 50.0 },
            { "5", 50.0 }, { "6", 50.0 }, { "7", 50.0 }, { "hlv_style_green", 0.0 },
        };

        for (const auto& [id, value] : expected)
            EXPECT_EQ ((double) imported.getChildWithProperty ("id", id)["value"], value) << id;

        // Everything but the PARAM values is the live copy's.
        for (int i = 0; i < live.getNumProperties(); ++i)
            EXPECT_EQ (imported[live.getPropertyName (i)], live[live.getPropertyName (i)]);
    }

    // A folder, a missing file and a default File all give an invalid tree instead of an error.
    TEST_F (LegacyImportOfAFile, WhatIsNoReadableFileGivesNothing)
    {
        const auto live = processor->valueTreeState.copyState();

        presetFolder().getChildFile ("Folder.fxb").createDirectory();
        EXPECT_FALSE (importLegacyPreset (presetFolder().getChildFile ("Folder.fxb"), live).isValid());
        EXPECT_FALSE (importLegacyPreset (presetFolder().getChildFile ("Missing.fxb"), live).isValid());
        EXPECT_FALSE (importLegacyPreset (juce::File(), live).isValid());
    }

    // The number is matched against the PARAM id as text, and only the first matching child is
    // set, as a double. A number with no PARAM, here 9, changes nothing.
    TEST (LegacyImportSetting, SetsTheFirstChildOfThatIdOnly)
    {
        juce::ValueTree tree ("HLV");

        for (const auto* id : { "1", "2", "2" })
        {
            juce::ValueTree child ("PARAM");
            child.setProperty ("id", id, nullptr);
            child.setProperty ("value", 0.0, nullptr);
            tree.appendChild (child, nullptr);
        }

        setImportedParameter (tree, 2, 127.5f);
        setImportedParameter (tree, 9, 1.0f);

        EXPECT_EQ ((double) tree.getChild (1)["value"], 127.5);
        EXPECT_TRUE (tree.getChild (1)["value"].isDouble());
        EXPECT_EQ ((double) tree.getChild (2)["value"], 0.0);
        EXPECT_EQ ((double) tree.getChild (0)["value"], 0.0);
    }
} // namespace
