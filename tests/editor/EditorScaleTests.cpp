#include <gtest/gtest.h>

#include "plugin/editor/EditorScale.h"
#include "tests/editor/EditorWindowTestSupport.h"
#include "tests/support/MessagePump.h"

#include <cstdlib>
#include <optional>

namespace
{
    using namespace EditorWindowTests;

    // The scale as it is written in the settings file, read back exactly.
    std::optional<double> storedScale (const juce::File& settingsFile)
    {
        const auto xml = juce::XmlDocument::parse (settingsFile);

        if (xml == nullptr)
            return std::nullopt;

        for (const auto* value : xml->getChildIterator())
        {
            if (value->getStringAttribute ("name") == "scaleFactor")
            {
                const auto text = value->getStringAttribute ("val").toStdString();
                return std::strtod (text.c_str(), nullptr);
            }
        }

        return std::nullopt;
    }

    void storeScaleText (const juce::String& text)
    {
        juce::PropertiesFile file (WrappedHLVEditor::settingsOptions());
        file.setValue ("scaleFactor", text);
        ASSERT_TRUE (file.save());
    }

    struct ScaleCase
    {
        const char* what;
        std::optional<const char*> storedBefore;   // nullopt: no settings file
        int dragToWidth;                           // 0: the window is left as it opens
        juce::Point<int> opensAt;
        double storedAfter;
        juce::Point<int> reopensAt;
    };

    void PrintTo (const ScaleCase& c, std::ostream* out)
    {
        *out << c.what;
    }

    class EditorScale : public ::testing::TestWithParam<ScaleCase>
    {
    protected:
        TestHome home;
        std::unique_ptr<KSW::PluginProcessor> processor = std::make_unique<KSW::PluginProcessor>();
    };

    // The window opens at the stored scale, keeps the scale of every size it
    // takes (written when the window closes at the latest) and the next
    // window opens at that.
    TEST_P (EditorScale, WindowSizeFollowsTheStoredScale)
    {
        const auto& c = GetParam();

        if (c.storedBefore.has_value())
            storeScaleText (*c.storedBefore);

        {
            HostedEditor editor (*processor, HostedEditor::Creation::withoutLink);
            auto& wrapper = editor.wrapper();

            EXPECT_EQ (wrapper.getWidth(), c.opensAt.x);
            EXPECT_EQ (wrapper.getHeight(), c.opensAt.y);

            if (c.dragToWidth > 0)
            {
                // As a drag of the window's corner arrives: through the
                // window's constrainer, which keeps the aspect ratio.
                wrapper.setBoundsConstrained (wrapper.getBounds().withWidth (c.dragToWidth));
                EXPECT_EQ (wrapper.getWidth(), c.dragToWidth);
            }

            // The content keeps its design size and is scaled to the window.
            auto& content = editor.content();
            EXPECT_EQ (content.getBounds(), juce::Rectangle<int> (0, 0, 1140, 246));
            EXPECT_FLOAT_EQ (content.getTransform().mat00, (float) wrapper.getWidth() / 1140.0f);
            EXPECT_FLOAT_EQ (content.getTransform().mat11, (float) wrapper.getWidth() / 1140.0f);
        }

        ASSERT_TRUE (home.settingsFile().existsAsFile()) << home.settingsFile().getFullPathName();
        const auto stored = storedScale (home.settingsFile());
        ASSERT_TRUE (stored.has_value());
        EXPECT_EQ (*stored, c.storedAfter);

        HostedEditor reopened (*processor, HostedEditor::Creation::withoutLink);
        EXPECT_EQ (reopened.wrapper().getWidth(), c.reopensAt.x);
        EXPECT_EQ (reopened.wrapper().getHeight(), c.reopensAt.y);
    }

    const ScaleCase scaleCases[] = {
        { "NoSettingsFile",    std::nullopt, 0,    { 1140, 246 }, 1.0,                { 1140, 246 } },
        { "Half",              "0.5",        0,    { 570, 123 },  0.5,                { 570, 123 } },
        { "OnePointThreeSeven", "1.37",      0,    { 1561, 337 }, 1.3692982196807861, { 1560, 336 } },
        { "DraggedTo1561",     std::nullopt, 1561, { 1140, 246 }, 1.3692982196807861, { 1560, 336 } },
        { "DraggedTo570",      std::nullopt, 570,  { 1140, 246 }, 0.5,                { 570, 123 } },
        { "DraggedTo912",      std::nullopt, 912,  { 1140, 246 }, 0.800000011920929,  { 912, 196 } },
        { "DraggedTo1102",     std::nullopt, 1102, { 1140, 246 }, 0.9666666984558105, { 1102, 237 } },

        // Values no window can have: the design size, or the nearest size
        // a window may have; the stored value is replaced by a sound one.
        { "NotANumber",        "nan",        0,    { 1140, 246 }, 1.0,                { 1140, 246 } },
        { "Infinite",          "inf",        0,    { 1140, 246 }, 1.0,                { 1140, 246 } },
        { "Zero",              "0",          0,    { 1140, 246 }, 1.0,                { 1140, 246 } },
        { "Negative",          "-1",         0,    { 1140, 246 }, 1.0,                { 1140, 246 } },
        { "Text",              "wide",       0,    { 1140, 246 }, 1.0,                { 1140, 246 } },
        { "NumberThenText",    "1.5x",       0,    { 1140, 246 }, 1.0,                { 1140, 246 } },
        { "AbsurdlyLarge",     "1e9",        0,    { 4560, 984 }, 4.0,                { 4560, 984 } },
        { "AbsurdlySmall",     "1e-9",       0,    { 285, 61 },   0.25,               { 285, 61 } },
    };

    INSTANTIATE_TEST_SUITE_P (Table, EditorScale, ::testing::ValuesIn (scaleCases),
                              [] (const ::testing::TestParamInfo<ScaleCase>& caseInfo) { return std::string (caseInfo.param.what); });

    //==============================================================================
    TEST (EditorWindow, IsResizableWithinTheDesignAspectRatio)
    {
        TestHome home;
        KSW::PluginProcessor processor;
        HostedEditor editor (processor, HostedEditor::Creation::withoutLink);
        auto& wrapper = editor.wrapper();

        EXPECT_TRUE (wrapper.isResizable());
        ASSERT_NE (wrapper.getConstrainer(), nullptr);
        EXPECT_DOUBLE_EQ (wrapper.getConstrainer()->getFixedAspectRatio(), 1140.0 / 246.0);

        // However it is dragged, it keeps the proportions, never vanishes and
        // never outgrows every display.
        struct Drag { juce::Rectangle<int> to; juce::Point<int> expected; };

        const Drag drags[] = {
            { { 0, 0, 2280, 100 }, { 2280, 492 } },
            { { 0, 0, 10, 10 },    { 285, 61 } },
            { { 0, 0, 20000, 10 }, { 4560, 984 } },
        };

        for (const auto& drag : drags)
        {
            SCOPED_TRACE (drag.to.toString());
            wrapper.setBoundsConstrained (drag.to);
            EXPECT_EQ (wrapper.getWidth(), drag.expected.x);
            EXPECT_NEAR (wrapper.getHeight(), drag.expected.y, 1);
        }
    }

    // The settings file belongs to the user whose HOME it is in; nothing is
    // written for all users.
    TEST (EditorWindow, SettingsLiveInTheUsersHome)
    {
        TestHome home;
        KSW::PluginProcessor processor;

        {
            HostedEditor editor (processor, HostedEditor::Creation::withoutLink);
            editor.wrapper().setSize (2280, 492);
        }

        EXPECT_TRUE (home.settingsFile().existsAsFile());
        EXPECT_EQ (storedScale (home.settingsFile()), std::optional<double> (2.0));
    }

    //==============================================================================
    // The settings file is the user's and may be damaged or edited by hand.
    // The framework's reader must never see a damaged UTF-8 sequence (it
    // reads past the end of its buffer there) or a document type (it expands
    // its entities); the window still opens at a usable size.
    struct DamagedSettingsCase
    {
        const char* what;
        std::string bytes;
        juce::Point<int> opensAt;
        bool otherSettingKept;
    };

    TEST (EditorWindow, OpensSafelyOnADamagedSettingsFile)
    {
        const std::string declaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
        const DamagedSettingsCase cases[] = {
            { "BadSequenceInAnotherSetting",
              declaration + "<PROPERTIES><VALUE name=\"other\" val=\"a\xff\xfe\"/><VALUE name=\"scaleFactor\" val=\"0.5\"/></PROPERTIES>",
              { 570, 123 }, true },
            { "BadSequencesBeforeTheEnd",
              "<PROPERTIES><VALUE name=\"scaleFactor\"><scale>3</scale></VALUE" + std::string (20, '\xff') + "></PROPERTIES>",
              { 1140, 246 }, false },
            { "EntitiesOfADocumentType",
              "<!DOCTYPE PROPERTIES [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;\">]>"
              "<PROPERTIES><VALUE name=\"scaleFactor\" val=\"&b;\"/></PROPERTIES>",
              { 1140, 246 }, false },
            { "NoXmlAtAll", "\x01\x02scaleFactor=2", { 1140, 246 }, false },
            { "AValueNestedTooDeep",
              "<PROPERTIES><VALUE name=\"other\"><a>t<b><c/></b></a></VALUE><VALUE name=\"scaleFactor\" val=\"0.5\"/></PROPERTIES>",
              { 1140, 246 }, false },
            { "AnEmptyElementNestedTooDeep",
              "<PROPERTIES><VALUE name=\"other\"><a>t<b first=\"" + std::string (70, 'x') + "\" second=\"" + std::string (40, 'y')
                  + "\"/></a></VALUE><VALUE name=\"scaleFactor\" val=\"0.5\"/></PROPERTIES>",
              { 1140, 246 }, false },
        };

        for (const auto& c : cases)
        {
            SCOPED_TRACE (c.what);
            TestHome home;
            KSW::PluginProcessor processor;
            const auto file = home.settingsFile();
            ASSERT_TRUE (file.getParentDirectory().createDirectory().wasOk());
            ASSERT_TRUE (file.replaceWithData (c.bytes.data(), c.bytes.size()));

            {
                HostedEditor editor (processor, HostedEditor::Creation::withoutLink);
                EXPECT_EQ (editor.wrapper().getWidth(), c.opensAt.x);
                EXPECT_EQ (editor.wrapper().getHeight(), c.opensAt.y);
            }

            const auto text = file.loadFileAsString();
            EXPECT_TRUE (juce::CharPointer_UTF8::isValidString (text.toRawUTF8(), (int) text.getNumBytesAsUTF8()));
            EXPECT_EQ (text.contains ("name=\"other\""), c.otherSettingKept);
            EXPECT_FALSE (text.contains ("DOCTYPE"));
        }
    }
} // namespace
