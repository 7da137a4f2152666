/*
 * Checks the about box as the editor opens it: its window state, size, title, version and serial
 * lines, close button, link, drawn logo and background, and how it closes. Each box is made with
 * new and held only through a SafePointer. The box is expected to delete itself when closed, and
 * the pointer then reads as null instead of dangling. The second test counts windows through
 * FreeWindowTracker, relative to whatever was already open, to show that closing one box leaves
 * the other box and its count in place.
 */
#include <gtest/gtest.h>

#include "plugin/editor/AboutUs.h"
#include "plugin/editor/FreeWindowTracker.h"
#include "tests/editor/EditorTestSupport.h"
#include "tests/support/MessagePump.h"

namespace
{
    using EditorTestSupport::findChild;
    using EditorTestSupport::findChildNamed;
    using Box = juce::Component::SafePointer<AboutUs>;

    // Upper bound for each pumped wait; the waits return as soon as their condition holds, so this
    // only matters when the expected event never happens.
    constexpr int closeTimeoutMs = 3000;

    // As the editor opens it.
    AboutUs* openAboutBox (const juce::String& serial)
    {
        // The arguments follow the editor's call: title, background colour, serial, version, and
        // the label put in front of the serial.
        return new AboutUs ("About Us", juce::Colour (0xff30514c), serial, "2.2.1", "Device Serial: ");
    }

    AboutUsContent& contentOf (AboutUs& box)
    {
        // Casts down to the content type because only AboutUsContent offers the version and serial
        // getters the tests read.
        auto* content = dynamic_cast<AboutUsContent*> (box.getContentComponent());
        jassert (content != nullptr);
        return *content;
    }

    TEST (AboutBox, ShowsVersionSerialLogoLinkAndCloseButton)
    {
        struct Case { const char* serial; const char* serialText; };
        // An empty serial still shows the label with nothing after it, and a given serial is
        // appended directly, e.g. "Device Serial: " plus "HLV20417".
        const Case cases[] = { { "", "Device Serial: " }, { "HLV20417", "Device Serial: HLV20417" } };

        for (const auto& c : cases)
        {
            SCOPED_TRACE (c.serial);
            EditorTestSupport::RecordingUrlLauncher launcher;
            // The SafePointer turns null once the box deletes itself, which the checks after
            // closing rely on.
            const Box box (openAboutBox (c.serial));

            EXPECT_TRUE (box->isVisible());
            EXPECT_TRUE (box->isOnDesktop());
            EXPECT_FALSE (box->isAlwaysOnTop());
            EXPECT_EQ (box->getName(), "About Us");
            EXPECT_EQ (box->getWidth(), 300);
            EXPECT_EQ (box->getHeight(), 300);

            auto& content = contentOf (*box);
            EXPECT_EQ (content.getBounds(), box->getLocalBounds());
            EXPECT_EQ (content.getVersionText(), "Version: 2.2.1");
            EXPECT_EQ (content.getSerialText(), c.serialText);

            // The close button is found by its component name, which differs from the "Close" text
            // it shows.
            auto* close = dynamic_cast<juce::TextButton*> (findChildNamed (content, "new button"));
            ASSERT_NE (close, nullptr);
            EXPECT_EQ (close->getButtonText(), "Close");
            EXPECT_EQ (close->getBounds(), juce::Rectangle<int> (112, 240, 78, 24));

            auto* link = findChild<juce::HyperlinkButton> (content);
            ASSERT_NE (link, nullptr);
            EXPECT_EQ (link->getURL().toString (true), "https://korvane.example");
            EXPECT_EQ (link->getButtonText(), "korvane.example");
            EXPECT_EQ (link->getTooltip(), "korvane.example");
            EXPECT_EQ (link->findColour (juce::HyperlinkButton::textColourId), juce::Colours::white);
            EXPECT_EQ (link->getBounds(), juce::Rectangle<int> (75, 137, 150, 20));

            // The logo is drawn in its strip: white letters on the box's colour.
            const auto snapshot = EditorTestSupport::snapshotOf (content);
            // The empty serial saves under "empty", so the two cases write separate snapshot files
            // instead of one overwriting the other.
            EditorTestSupport::saveSnapshot (snapshot, juce::String ("about-box-serial-") + (*c.serial != 0 ? c.serial : "empty"));
            int whiteInLogo = 0;

            // Counts near-white pixels (brightness above 0.9) in the 200 by 36 logo strip; more
            // than 200 of those 7200 pixels shows that letters were drawn, while the pixel at (10,
            // 10), outside the strip, must be exactly the box's background colour.
            for (int y = 30; y < 66; ++y)
                for (int x = 50; x < 250; ++x)
                    whiteInLogo += snapshot.getPixelAt (x, y).getBrightness() > 0.9f ? 1 : 0;

            EXPECT_GT (whiteInLogo, 200);
            EXPECT_EQ (snapshot.getPixelAt (10, 10).getARGB(), 0xff30514cu);

            // The link opens the maker's page through the launcher, never a browser here.
            link->triggerClick();
            // The recording launcher stores the URL instead of opening it; the open may only
            // happen once messages are handled, so the loop pumps until a URL shows up.
            EXPECT_TRUE (TestSupport::pumpUntil ([&] { return ! launcher.opened.empty(); }, closeTimeoutMs));
            EXPECT_EQ (launcher.opened, std::vector<juce::String> { "https://korvane.example" });
            // Following the link must leave the box open.
            EXPECT_NE (box, nullptr);

            // closeButtonPressed deletes the box at once, so the pointer is already null here
            // without pumping any messages.
            box->closeButtonPressed();
            EXPECT_EQ (box, nullptr);
        }
    }

    TEST (AboutBox, ClosingOneOfTwoLeavesTheOther)
    {
        // The count is relative to the windows already open, so windows left by other tests do not
        // change the outcome.
        const auto openBefore = FreeWindowTracker::getNumOpenWindows();
        const Box first (openAboutBox ("HLV1"));
        const Box second (openAboutBox ("HLV2"));
        EXPECT_EQ (FreeWindowTracker::getNumOpenWindows(), openBefore + 2);

        // Unlike closeButtonPressed above, the Close button's click may only take effect once
        // messages are pumped, so the check waits for the pointer to clear.
        dynamic_cast<juce::Button*> (findChildNamed (*first, "new button"))->triggerClick();
        EXPECT_TRUE (TestSupport::pumpUntil ([&] { return first == nullptr; }, closeTimeoutMs));

        // ASSERT ends the test here if the second box went with the first, before it is
        // dereferenced below.
        ASSERT_NE (second, nullptr);
        EXPECT_TRUE (second->isVisible());
        EXPECT_EQ (contentOf (*second).getSerialText(), "Device Serial: HLV2");
        EXPECT_EQ (FreeWindowTracker::getNumOpenWindows(), openBefore + 1);

        second->closeButtonPressed();
        EXPECT_EQ (second, nullptr);
        EXPECT_EQ (FreeWindowTracker::getNumOpenWindows(), openBefore);
    }
} // namespace
