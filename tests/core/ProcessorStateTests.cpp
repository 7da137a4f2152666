/*
 * Checks how PluginProcessor builds, saves and restores its state tree. It covers the exact
 * properties and parameters of a fresh tree, the types of the start values, the settings path, the
 * byte layout of the saved block, and how setStateInformation handles good, odd and damaged input.
 * Each test builds its own processor inside a fixture that unsets the HTTP port override and
 * redirects the user folders, so results do not depend on the machine. Restore results are read
 * back through the raw parameter values and through isStateReady, isRestorePending and
 * getSavedSerial.
 */
#include <gtest/gtest.h>

#include "plugin/core/CoreIdentifiers.h"
#include "plugin/core/PluginProcessor.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/TemporaryUserFolders.h"

#include <algorithm>

namespace
{
    namespace ids = StateIdentifiers;
    using KSW::PluginProcessor;

    // Members are built in declaration order, so both the port override and the redirected folders
    // are in place before any processor is created in a test body.
    class ProcessorState : public ::testing::Test
    {
    protected:
        // Unset for the test's life, so the tree's HTTP_PORT takes its plain start value, which
        // the first test expects to be 80.
        TestSupport::ScopedEnvironmentVariable noPortOverride { "KSW_DEVICE_HTTP_PORT", std::nullopt };
        // Redirects the user folders into a temporary location; APPDATA_PATH is built from its
        // roaming application data folder.
        TestSupport::TemporaryUserFolders folders;
    };

    TEST_F (ProcessorState, FreshTreeHoldsTheParametersAndTheStartValues)
    {
        PluginProcessor processor;
        // Single line and no header, so the whole tree can be compared as one exact string.
        const auto xml = processor.valueTreeState.copyState().toXmlString (juce::XmlElement::TextFormat().singleLine().withoutHeader());

        const auto appDataPath = folders.folders().roamingAppData.getChildFile ("Korvane").getChildFile ("HLV").getFullPathName();

        // Attributes appear in the order the properties are set. The eight numbered parameters
        // start at 0.0 and hlv_style_green at 1.0, and the two empty lists follow, eleven children
        // in all.
        const juce::String expected =
            "<HLV DEVICE_NAME=\"HLV\" PLUGIN_INIT=\"1\" MOUSE_DRAG=\"0\" APPDATA_PATH=\"" + appDataPath + "\""
            " HTTP_PORT=\"80\" MANUAL_OVERRIDE=\"0\" BRIGHTNESS_SCREEN_LED=\"0.5\" DEVICE_FINDER_SEARCHING=\"1\" DEVICE_IP=\"\""
            " SLAVE_CONNECTED_IP=\"\" DEVICE_PORT=\"0\" CONNECTION=\"0\">"
            "<PARAM id=\"0\" value=\"0.0\"/><PARAM id=\"1\" value=\"0.0\"/><PARAM id=\"2\" value=\"0.0\"/>"
            "<PARAM id=\"3\" value=\"0.0\"/><PARAM id=\"4\" value=\"0.0\"/><PARAM id=\"5\" value=\"0.0\"/>"
            "<PARAM id=\"6\" value=\"0.0\"/><PARAM id=\"7\" value=\"0.0\"/><PARAM id=\"hlv_style_green\" value=\"1.0\"/>"
            "<DEVICE_IP_LIST/><DNAME_ARRAY/>"
            "</HLV>";

        // Any added, removed or reordered property, or any changed start value, fails this
        // comparison.
        EXPECT_EQ (xml, expected);
    }

    TEST_F (ProcessorState, StartValuesHaveTheTypesReadersExpect)
    {
        PluginProcessor processor;
        const auto& root = processor.valueTreeState.state;

        // A var's type is not visible in the XML, so each start value is checked for the type its
        // readers cast it to.
        EXPECT_TRUE (root[ids::BRIGHTNESS_SCREEN_LED].isDouble());
        EXPECT_TRUE (root[ids::DEVICE_NAME].isString());
        EXPECT_TRUE (root[ids::DEVICE_FINDER_SEARCHING].isBool());
        EXPECT_TRUE (root[ids::DEVICE_IP].isString());
        EXPECT_TRUE (root[ids::DEVICE_PORT].isInt());
        EXPECT_TRUE (root[ids::CONNECTION].isBool());
        EXPECT_TRUE (root[ids::PLUGIN_INIT].isBool());
        EXPECT_TRUE (root[ids::MOUSE_DRAG].isBool());
        EXPECT_TRUE (root[ids::APPDATA_PATH].isString());
        EXPECT_TRUE (root[ids::HTTP_PORT].isInt());

        // Properties nobody has written yet read as false, 0 or empty.
        EXPECT_FALSE (root.hasProperty (ids::SERIAL));
        // Reading an absent property gives a void var, which converts to an empty string, 0 or
        // false.
        EXPECT_EQ (root[ids::SERIAL].toString(), juce::String());
        EXPECT_EQ ((int) root[ids::DEVICE_COUNT], 0);
        EXPECT_FALSE ((bool) root[ids::UDP_CONNECTED]);

        // Nothing is created on disk until device settings are written.
        EXPECT_FALSE (juce::File (root[ids::APPDATA_PATH].toString()).exists());
    }

    TEST_F (ProcessorState, DeviceSettingsPathIsBuiltEvenWithoutAHomeFolder)
    {
        // An override holding no folders, so the roaming application data folder is empty.
        Platform::ScopedUserFoldersOverride noFolders ({});
        PluginProcessor processor;
        // An empty folder, then the maker and the device, joined by this
        // system's separator.
        const juce::String separator (juce::File::getSeparatorString());
        EXPECT_EQ (processor.valueTreeState.state[ids::APPDATA_PATH].toString(), separator + "Korvane" + separator + "HLV");
    }

    //==============================================================================
    juce::MemoryBlock savedStateOf (PluginProcessor& processor)
    {
        juce::MemoryBlock block;
        processor.getStateInformation (block);
        return block;
    }

    juce::MemoryBlock blockFromXml (const juce::String& xmlText)
    {
        juce::MemoryBlock block;
        // parseXML's result is dereferenced, so the text must be well formed; a wrong root tag is
        // still fine here.
        juce::AudioProcessor::copyXmlToBinary (*juce::parseXML (xmlText), block);
        return block;
    }

    float valueOf (PluginProcessor& processor, const char* id)
    {
        // The id must name a parameter, since the returned pointer is dereferenced; this gives the
        // plain value, not the 0 to 1 one.
        return processor.valueTreeState.getRawParameterValue (id)->load();
    }

    TEST_F (ProcessorState, SavedBlockIsTheXmlOfTheWholeTree)
    {
        PluginProcessor processor;
        const auto block = savedStateOf (processor);

        // More than nine bytes, so the header, the final zero and at least one byte of text are
        // all present before indexing.
        ASSERT_GT (block.getSize(), 9u);
        const auto* bytes = static_cast<const juce::uint8*> (block.getData());
        EXPECT_EQ (juce::String::fromUTF8 ((const char*) bytes, 4), juce::String ("VC2!"));
        // The length field counts only the text: the total size minus four magic bytes, four
        // length bytes and the final zero. For example, 100 bytes of text give a 109-byte block.
        EXPECT_EQ ((size_t) juce::ByteOrder::littleEndianInt (bytes + 4), block.getSize() - 9);
        EXPECT_EQ (bytes[block.getSize() - 1], 0);

        const auto xml = juce::AudioProcessor::getXmlFromBinary (block.getData(), (int) block.getSize());
        ASSERT_NE (xml, nullptr);
        EXPECT_TRUE (xml->hasTagName ("HLV"));
        // Nine PARAM elements plus the two list elements.
        EXPECT_EQ (xml->getNumChildElements(), 11);
        EXPECT_EQ (xml->getStringAttribute ("DEVICE_NAME"), juce::String ("HLV"));
    }

    TEST_F (ProcessorState, RestoreTakesEveryParameterIntoANewInstance)
    {
        // Set in a shuffled order and to values away from the start values, so a restore that kept
        // or mixed up any parameter shows.
        const std::pair<const char*, float> values[] = {
            { "2", 12.5f }, { "4", 255.0f }, { "6", 0.01f }, { "1", 100.0f }, { "3", 7.77f },
            { "5", 64.0f }, { "7", 200.25f }, { "0", 1.0f }, { "hlv_style_green", 0.0f },
        };

        PluginProcessor original;

        for (const auto& [id, value] : values)
        {
            auto* parameter = original.valueTreeState.getParameter (id);
            // The host-facing setter takes a 0 to 1 value, hence the conversion from the plain
            // value.
            parameter->setValueNotifyingHost (parameter->convertTo0to1 (value));
        }

        const auto block = savedStateOf (original);

        PluginProcessor restored;
        restored.setStateInformation (block.getData(), (int) block.getSize());

        // The tolerance covers the float round trip through the normalised value.
        for (const auto& [id, value] : values)
            EXPECT_NEAR (valueOf (restored, id), value, 1.0e-4f) << id;

        // No unit was bound when it was saved: the unit's own values will win.
        EXPECT_EQ (restored.getSavedSerial(), juce::String());
        // Without a saved serial nothing waits, and PLUGIN_INIT is left true.
        EXPECT_FALSE (restored.isRestorePending());
        EXPECT_TRUE (restored.isStateReady());
        EXPECT_TRUE ((bool) restored.valueTreeState.state[ids::PLUGIN_INIT]);
    }

    TEST_F (ProcessorState, RestoreRemembersTheSavedUnit)
    {
        PluginProcessor original;
        // Writing SERIAL straight into the tree binds the saved state to a unit without any
        // network traffic.
        original.valueTreeState.state.setProperty (ids::SERIAL, "HLV-2002", nullptr);
        const auto block = savedStateOf (original);

        PluginProcessor restored;
        restored.setStateInformation (block.getData(), (int) block.getSize());

        EXPECT_EQ (restored.getSavedSerial(), juce::String ("HLV-2002"));
        // A saved serial makes the restore wait, yet the state already counts as ready.
        EXPECT_TRUE (restored.isRestorePending());
        EXPECT_TRUE (restored.isStateReady());
    }

    struct RestoreCase
    {
        const char* description;
        juce::String xml;
        bool accepted;
        // Only read when accepted is true; a rejected block must leave the parameter at 33.
        float expectedSize;
    };

    TEST_F (ProcessorState, RestoreReadsOnlyWhatItUnderstands)
    {
        // For parameter 3 the rows show the following: the root tag matches in either case, values
        // snap to hundredths (100.004 becomes 100), PARAMs with an unknown id or none are skipped,
        // a missing value gives 0, and 1000 clamps to 255.
        const RestoreCase cases[] = {
            { "lower-case root tag", "<hlv><PARAM id=\"3\" value=\"42.0\"/></hlv>", true, 42.0f },
            { "foreign root tag", "<Root><PARAM id=\"3\" value=\"42.0\"/></Root>", false, 0.0f },
            { "value snapped to hundredths", "<HLV><PARAM id=\"3\" value=\"100.004\"/></HLV>", true, 100.0f },
            { "unknown and missing ids skipped", "<HLV><PARAM id=\"8\" value=\"9\"/><PARAM value=\"9\"/><PARAM id=\"3\" value=\"5\"/></HLV>", true, 5.0f },
            { "missing value restores the lowest", "<HLV><PARAM id=\"3\"/></HLV>", true, 0.0f },
            { "out of range value clamps", "<HLV><PARAM id=\"3\" value=\"1000\"/></HLV>", true, 255.0f },
        };

        for (const auto& restoreCase : cases)
        {
            SCOPED_TRACE (restoreCase.description);

            PluginProcessor processor;
            auto* size = processor.valueTreeState.getParameter ("3");
            // 33 matches no expected value, so a block that changed nothing is told apart from one
            // that restored something.
            size->setValueNotifyingHost (size->convertTo0to1 (33.0f));

            const auto block = blockFromXml (restoreCase.xml);
            processor.setStateInformation (block.getData(), (int) block.getSize());

            EXPECT_FLOAT_EQ (valueOf (processor, "3"), restoreCase.accepted ? restoreCase.expectedSize : 33.0f);
            // isStateReady follows acceptance: a rejected block leaves it false.
            EXPECT_EQ (processor.isStateReady(), restoreCase.accepted);
        }
    }

    TEST_F (ProcessorState, DamagedBlocksChangeNothing)
    {
        PluginProcessor source;
        const auto good = savedStateOf (source);

        // Each block fails a different check: too short, a wrong header field, or text that is not
        // a document.
        std::vector<juce::MemoryBlock> damaged;
        damaged.emplace_back();                                   // empty
        damaged.emplace_back (good.getData(), 8);                 // header only
        const auto* goodBytes = static_cast<const char*> (good.getData());
        const std::string rootTag ("<HLV");
        // Offset of the root tag inside the good block. The asserts keep it past the eight-byte
        // header and inside the block, so the cut below keeps the header and whatever precedes the
        // root but drops the root itself.
        const auto rootStart = std::search (goodBytes, goodBytes + good.getSize(), rootTag.begin(), rootTag.end()) - goodBytes;
        ASSERT_GT (rootStart, 8);
        ASSERT_LT ((size_t) rootStart, good.getSize());
        damaged.emplace_back (good.getData(), (size_t) rootStart); // cut before the root element

        juce::MemoryBlock wrongMagic (good);
        static_cast<char*> (wrongMagic.getData())[0] = 'X';
        damaged.push_back (wrongMagic);

        juce::MemoryBlock negativeLength (good);
        // Byte 7 is the high byte of the little-endian length, so 0x80 there makes the length
        // negative as a signed 32-bit value.
        static_cast<juce::uint8*> (negativeLength.getData())[7] = 0x80;
        damaged.push_back (negativeLength);

        juce::MemoryBlock zeroLength (good);
        // Clears the four length bytes, leaving a length of 0 with the text still present.
        std::memset (static_cast<char*> (zeroLength.getData()) + 4, 0, 4);
        damaged.push_back (zeroLength);

        // Thirteen bytes: the magic, a length of 4, four bytes of text and the final zero. The
        // header is sound, but the text does not parse.
        damaged.push_back (juce::MemoryBlock ("VC2!\x04\0\0\0abcd", 13)); // not XML

        for (size_t i = 0; i < damaged.size(); ++i)
        {
            SCOPED_TRACE (i);
            PluginProcessor processor;
            processor.setStateInformation (damaged[i].getData(), (int) damaged[i].getSize());
            // A fresh processor fed a damaged block stays neither ready nor pending.
            EXPECT_FALSE (processor.isStateReady());
            EXPECT_FALSE (processor.isRestorePending());
        }
    }
} // namespace
