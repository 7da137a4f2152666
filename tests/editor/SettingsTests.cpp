/*
 * These tests check the settings pages and the settings window against the processor's live state
 * tree. A ChangeCounter listener on that tree tallies property changes by name and adds child
 * additions and removals to a single total, so a test can assert how many writes happened and not
 * just the final value. The SettingsPages fixture declares its temporary user folders before the
 * processor, so they exist when the processor is built. Each page test builds a page, pumps the
 * message loop, then compares the counts. The window test checks how the window is built and that
 * closing it only hides it.
 */
#include <gtest/gtest.h>

#include "modules/common/StateIdentifiers.h"
#include "plugin/core/PluginProcessor.h"
#include "plugin/editor/SettingsWindow.h"
#include "tests/support/MessagePump.h"
#include "tests/support/TemporaryUserFolders.h"

namespace
{
    namespace ids = StateIdentifiers;

    // Counts every change anywhere in a state tree, by property.
    struct ChangeCounter : juce::ValueTree::Listener
    {
        // The counter keeps its own handle to the tree and listens from construction until
        // destruction, so a counter made after setup sees only later changes.
        explicit ChangeCounter (juce::ValueTree treeToWatch) : tree (std::move (treeToWatch)) { tree.addListener (this); }
        ~ChangeCounter() override { tree.removeListener (this); }

        void valueTreePropertyChanged (juce::ValueTree&, const juce::Identifier& property) override
        {
            // The map starts an unseen name at zero, so the first change of a property leaves it
            // at 1.
            ++changes[property.toString()];
            ++total;
        }

        // Child changes raise only the total, so a total of 0 means no property or child change of
        // any kind.
        void valueTreeChildAdded (juce::ValueTree&, juce::ValueTree&) override { ++total; }
        void valueTreeChildRemoved (juce::ValueTree&, juce::ValueTree&, int) override { ++total; }

        int count (const juce::Identifier& property) const
        {
            const auto found = changes.find (property.toString());
            // An unseen property reads as 0 without adding an entry to the map.
            return found == changes.end() ? 0 : found->second;
        }

        juce::ValueTree tree;
        std::map<juce::String, int> changes;
        int total = 0;
    };

    // The product's own processor, whose constructor sets the brightness to 0.5.
    class SettingsPages : public ::testing::Test
    {
    protected:
        TestSupport::TemporaryUserFolders folders;
        KSW::PluginProcessor processor;
        // The handle shares the processor's tree, so listeners and writes made through it act on
        // the live state.
        juce::ValueTree state() { return processor.valueTreeState.state; }

        bool brightnessIsFull()
        {
            const auto value = state()[ids::BRIGHTNESS_SCREEN_LED];
            // Only a double of exactly 10.0 counts. An int 10 or a string would not.
            return value.isDouble() && (double) value == 10.0;
        }
    };

    TEST_F (SettingsPages, DevicePageSetsFullBrightnessOnceAfterItWasBuilt)
    {
        // Precondition: the processor's constructor has set 0.5. If it has not, the test stops
        // here.
        ASSERT_EQ ((double) state()[ids::BRIGHTNESS_SCREEN_LED], 0.5);
        ChangeCounter counter (state());

        auto page = std::make_unique<DeviceSettingsComponent> (processor.valueTreeState);

        // Nothing during the build itself.
        EXPECT_EQ ((double) state()[ids::BRIGHTNESS_SCREEN_LED], 0.5);
        EXPECT_EQ (counter.count (ids::BRIGHTNESS_SCREEN_LED), 0);

        // The page's write arrives through the message loop, so the test pumps until 10.0 appears
        // or the limit passes.
        EXPECT_TRUE (TestSupport::pumpUntil ([&] { return brightnessIsFull(); }, 2000));
        // The extra pumping gives any duplicate write a chance to land before the count is
        // checked.
        TestSupport::pumpFor (50);
        EXPECT_EQ (counter.count (ids::BRIGHTNESS_SCREEN_LED), 1);

        // A second page finds 10.0 already there and notifies nobody; nor
        // does the first page write again when the value changes later.
        auto second = std::make_unique<DeviceSettingsComponent> (processor.valueTreeState);
        // By now the second page has had time to run anything it posts.
        TestSupport::pumpFor (100);
        state().setProperty (ids::BRIGHTNESS_SCREEN_LED, 128.0, nullptr);
        TestSupport::pumpFor (100);

        // The two changes are the first page's single write and the direct 128.0 write. The second
        // page added none, and the first page did not write again.
        EXPECT_EQ (counter.count (ids::BRIGHTNESS_SCREEN_LED), 2);
        EXPECT_EQ ((double) state()[ids::BRIGHTNESS_SCREEN_LED], 128.0);
    }

    TEST_F (SettingsPages, DevicePageDestroyedBeforeItsMessageWritesNothing)
    {
        ChangeCounter counter (state());

        // The page is built and destroyed before any message is pumped, so whatever it posted must
        // find it gone and change nothing.
        std::make_unique<DeviceSettingsComponent> (processor.valueTreeState).reset();
        TestSupport::pumpFor (200);

        // A total of 0 also rules out child additions and removals, not just the brightness
        // property.
        EXPECT_EQ (counter.total, 0);
        EXPECT_EQ ((double) state()[ids::BRIGHTNESS_SCREEN_LED], 0.5);
    }

    TEST_F (SettingsPages, PlugInPageChangesNothing)
    {
        // The XML snapshot covers every property and child, so the tree must be unchanged as a
        // whole.
        const auto before = state().toXmlString();
        ChangeCounter counter (state());

        auto page = std::make_unique<PlugInSettingsComponent> (processor.valueTreeState);
        TestSupport::pumpFor (200);

        EXPECT_EQ (counter.total, 0);
        EXPECT_EQ (state().toXmlString(), before);
    }

    TEST (SettingsWindow, IsBuiltHiddenWithAnEmptyTabBarAndOnlyHidesWhenClosed)
    {
        // The SafePointer becomes null if the window is deleted, while the unique_ptr owns it. The
        // check after closing therefore shows that closing did not delete it.
        juce::Component::SafePointer<SettingsWindow> window (new SettingsWindow());
        std::unique_ptr<SettingsWindow> owner (window.getComponent());

        EXPECT_EQ (window->getName(), "Settings");
        EXPECT_TRUE (window->isOnDesktop());
        EXPECT_FALSE (window->isVisible());
        EXPECT_TRUE (window->isUsingNativeTitleBar());
        EXPECT_TRUE (window->isResizable());
        EXPECT_EQ (window->getBackgroundColour().getARGB(), 0xff2f4f4fu);
        // The mask isolates the three title-bar button flags, and all three must be set.
        EXPECT_EQ (window->getDesktopWindowStyleFlags() & (juce::ComponentPeer::windowHasMinimiseButton
                                                            | juce::ComponentPeer::windowHasMaximiseButton
                                                            | juce::ComponentPeer::windowHasCloseButton),
                   juce::ComponentPeer::windowHasMinimiseButton | juce::ComponentPeer::windowHasMaximiseButton
                       | juce::ComponentPeer::windowHasCloseButton);
        EXPECT_EQ (window->getWidth(), 400);
        EXPECT_EQ (window->getHeight(), 300);

        auto* tabs = dynamic_cast<juce::TabbedComponent*> (window->getContentComponent());
        ASSERT_NE (tabs, nullptr);
        EXPECT_EQ (tabs->getNumTabs(), 0);
        EXPECT_EQ (tabs->getOrientation(), juce::TabbedButtonBar::TabsAtTop);
        // The tab component fills the whole window.
        EXPECT_EQ (tabs->getBounds(), window->getLocalBounds());

        // The editor places it in its own layout; the window follows its content.
        window->setBounds (100, 100, 400, 300);
        // Resizing the content resizes the window to 420 by 310.
        tabs->setSize (420, 310);
        EXPECT_EQ (window->getWidth(), 420);
        EXPECT_EQ (window->getHeight(), 310);

        window->setVisible (true);
        // After closing, the window still exists but is hidden.
        window->closeButtonPressed();
        ASSERT_NE (window, nullptr);
        EXPECT_FALSE (window->isVisible());
    }
} // namespace
