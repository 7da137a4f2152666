/*
 * Drives a real processor's state tree and checks how the editor built on it responds. The checks
 * cover where its children sit, which controls are enabled and how they look in each link state,
 * where clicks land, and when the preset bar is rebuilt. They also cover which information window
 * shows for stream, arbitration and preset errors, and that a drag on the editor surface is
 * written into the state. The EditorState fixture builds a TestHome, the processor and a
 * HostedEditor without a device link; tests change the state through setRoot and look the editor's
 * children up by type or name.
 */
#include <gtest/gtest.h>

#include "plugin/core/CoreIdentifiers.h"
#include "plugin/editor/BackgroundImage.h"
#include "plugin/editor/HLVImageManager.h"
#include "plugin/editor/SliderWithOverrideLED.h"
#include "plugin/presets/PresetManager.h"
#include "plugin/presets/PresetPanel.h"
#include "tests/editor/EditorTestSupport.h"
#include "tests/editor/EditorWindowTestSupport.h"
#include "tests/editor/X11WindowState.h"
#include "plugin/editor/SettingsWindow.h"
#include "tests/support/MessagePump.h"

#include <thread>

namespace
{
    namespace ids = StateIdentifiers;
    using namespace EditorWindowTests;
    using EditorTestSupport::findChild;
    using EditorTestSupport::findChildNamed;

    // A real processor with its editor built directly on it: the processor
    // starts no device link, so the test alone decides what the state says.
    class EditorState : public ::testing::Test
    {
    protected:
        // The editor is closed first and the free windows after it. The members are then destroyed
        // in reverse order: editor, processor, home.
        void TearDown() override
        {
            editor.close();
            closeFreeWindows();
        }

        // A ValueTree is a handle to shared data, so writes through this copy reach the
        // processor's tree and every listener on it.
        juce::ValueTree root() { return processor.valueTreeState.state; }
        HLVEditor& content() { return editor.content(); }

        // No undo manager is passed, so each write is applied and reported at once and cannot be
        // undone.
        void setRoot (const juce::Identifier& property, const juce::var& value)
        {
            root().setProperty (property, value, nullptr);
        }

        // A non-empty address with searching off is the state in which the controls are expected
        // to be enabled.
        void showBound (const juce::String& address = "192.168.1.20")
        {
            setRoot (ids::DEVICE_IP, address);
            setRoot (ids::DEVICE_FINDER_SEARCHING, false);
        }

        // Looks the child up by component name. Only a debug build asserts when nothing is found.
        juce::Label& label (const char* name)
        {
            auto* found = dynamic_cast<juce::Label*> (findChildNamed (content(), name));
            jassert (found != nullptr);
            return *found;
        }

        // Collects the knobs among the content's direct children, in child order. The layout test
        // relies on that order matching its table of places.
        std::vector<KSW::SliderWithOverrideLED*> knobs()
        {
            std::vector<KSW::SliderWithOverrideLED*> found;

            for (auto* child : content().getChildren())
                if (auto* knob = dynamic_cast<KSW::SliderWithOverrideLED*> (child))
                    found.push_back (knob);

            return found;
        }

        // The one image button without a name (the menu button has one).
        juce::ImageButton& bypassButton()
        {
            // If there were several unnamed image buttons, the last one in child order would be
            // returned.
            juce::ImageButton* found = nullptr;

            for (auto* child : content().getChildren())
                if (auto* button = dynamic_cast<juce::ImageButton*> (child); button != nullptr && button->getName().isEmpty())
                    found = button;

            jassert (found != nullptr);
            return *found;
        }

        // Each of these assumes the child exists and dereferences the lookup result directly.
        juce::ImageComponent& displayPicture() { return *findChild<juce::ImageComponent> (content()); }
        KSW::BackgroundImage& background() { return *findChild<KSW::BackgroundImage> (content()); }
        juce::Component& menuButton() { return *findChildNamed (content(), "MenuButton"); }

        // Declared in this order so the test home exists before the processor, and the processor
        // before the editor built on it. Destruction runs the other way.
        TestHome home;
        KSW::PluginProcessor processor;
        HostedEditor editor { processor, HostedEditor::Creation::withoutLink };
    };

    //==============================================================================
    TEST_F (EditorState, ChildrenSitInTheDesignLayout)
    {
        // The layout is in design pixels of the 1140 x 246 content. The 38-high preset bar starts
        // at x 80 and spans 1060 to the right edge, and the background fills the remaining 208
        // rows.
        showBound();

        EXPECT_EQ (background().getBounds(), juce::Rectangle<int> (0, 38, 1140, 208));
        EXPECT_EQ (content().getPresetPanel()->getBounds(), juce::Rectangle<int> (80, 0, 1060, 38));
        EXPECT_EQ (menuButton().getBounds(), juce::Rectangle<int> (15, 4, 42, 30));
        EXPECT_EQ (displayPicture().getBounds(), juce::Rectangle<int> (673, 77, 250, 130));
        EXPECT_EQ (label ("deviceIp").getBounds(), juce::Rectangle<int> (673, 44, 250, 26));
        EXPECT_EQ (label ("searching").getBounds(), juce::Rectangle<int> (0, 38, 1140, 80));
        EXPECT_EQ (bypassButton().getBounds(), juce::Rectangle<int> (90, 68, 60, 60));

        // Pre-Delay, Density, Mix over Input, Size, Decay.
        const juce::Point<int> knobPlaces[] = { { 225, 48 }, { 380, 48 }, { 535, 48 }, { 145, 138 }, { 302, 138 }, { 459, 138 } };
        const char* knobIds[] = { "2", "4", "6", "1", "3", "5" };
        const auto all = knobs();
        ASSERT_EQ (all.size(), 6u);

        // Each knob is 100 x 100. The top row sits at y 48 and the bottom row 90 lower, at y 138.
        for (size_t i = 0; i < all.size(); ++i)
        {
            SCOPED_TRACE (knobIds[i]);
            EXPECT_EQ (all[i]->getBounds(), juce::Rectangle<int> (knobPlaces[i].x, knobPlaces[i].y, 100, 100));
            // The knob's id comes from its bound parameter child in the state tree.
            EXPECT_EQ (all[i]->getParamChild()["id"].toString(), knobIds[i]);
            EXPECT_EQ (all[i]->slider.getSliderStyle(), juce::Slider::RotaryVerticalDrag);
            EXPECT_EQ (all[i]->slider.getTextBoxPosition(), juce::Slider::NoTextBox);
        }

        // Bottom to top: the bar first, the menu button above everything.
        const auto& children = content().getChildren();
        EXPECT_EQ (children.getFirst(), content().getPresetPanel());
        EXPECT_EQ (children.getLast()->getName(), "MenuButton");
        // The deviceIp label sits directly above the searching label, so where the two overlap the
        // address is drawn over the search text.
        EXPECT_EQ (children.indexOf (&label ("searching")) + 1, children.indexOf (&label ("deviceIp")));
    }

    // The settings windows the editor and its window build are never shown:
    // neither JUCE nor the window system has them on the screen.
    TEST_F (EditorState, SettingsWindowsStayHidden)
    {
        // Gives the message loop 200 ms so the windows created with the editor have been handed to
        // the window system before they are queried.
        TestSupport::pumpFor (200);

        // A window with no peer, or with a minimised peer, counts as not mapped; otherwise the X11
        // map state decides.
        const auto mapped = [] (juce::Component& window)
        {
            // A round trip to the display first, so that every request JUCE
            // has made so far has reached it.
            if (auto* peer = window.getPeer())
                return ! peer->isMinimised() && X11WindowState::isMapped (peer->getNativeHandle());

            return false;
        };

        // Without this check, a display query that never works would make every settings window
        // look hidden and the test pass for nothing.
        ASSERT_TRUE (mapped (editor.wrapper())) << "the editor's own window shows";

        int settingsWindows = 0;
        auto& desktop = juce::Desktop::getInstance();

        for (int i = 0; i < desktop.getNumComponents(); ++i)
        {
            if (auto* settings = dynamic_cast<SettingsWindow*> (desktop.getComponent (i)))
            {
                ++settingsWindows;
                EXPECT_FALSE (settings->isVisible());
                EXPECT_FALSE (mapped (*settings));
            }
        }

        // Exactly two SettingsWindow instances are expected among the desktop components, each
        // neither visible to JUCE nor mapped.
        EXPECT_EQ (settingsWindows, 2) << "one of the window, one of the editor";
    }

    // What each state shows: the labels, which controls take input, and how
    // they are drawn. Snapshots of each land in test-output/editor.
    TEST_F (EditorState, EachLinkStateShowsItsLabelsAndEnabledControls)
    {
        // One link state: the address and searching flag to write, then whether the controls take
        // input and the text the address label must show.
        struct Case
        {
            const char* what;
            juce::String address;
            bool searching;
            bool controlsEnabled;
            juce::String addressLabel;
        };

        // An address of only blanks counts as none. While searching, the address label is empty
        // even when an address is set.
        const Case cases[] = {
            { "bound",      "192.168.1.20", false, true,  "192.168.1.20" },
            { "searching",  "",             true,  false, "" },
            { "no-address", "",             false, false, HLVEditor::noAddressText },
            { "blanks",     "   ",          false, false, HLVEditor::noAddressText },
            { "searching-with-address", "192.168.1.20", true, false, "" },
        };

        for (const auto& c : cases)
        {
            SCOPED_TRACE (c.what);
            // Both properties are written in every case, and each case starts from the previous
            // case's state.
            setRoot (ids::DEVICE_IP, c.address);
            setRoot (ids::DEVICE_FINDER_SEARCHING, c.searching);

            EXPECT_EQ (label ("searching").isVisible(), c.searching);
            // The searching label keeps its text in every state; only its visibility follows the
            // flag.
            EXPECT_EQ (label ("searching").getText(), HLVEditor::searchingText);
            EXPECT_EQ (label ("deviceIp").getText(), c.addressLabel);

            // Disabled controls are expected at half opacity, for example 0.5 in the searching
            // case.
            const auto alpha = c.controlsEnabled ? 1.0f : 0.5f;

            for (auto* knob : knobs())
            {
                EXPECT_EQ (knob->isEnabled(), c.controlsEnabled);
                EXPECT_NEAR (knob->getAlpha(), alpha, 1.0f / 255.0f);   // a component keeps its alpha in eight bits
            }

            EXPECT_EQ (bypassButton().isEnabled(), c.controlsEnabled);
            EXPECT_EQ (content().getPresetPanel()->isEnabled(), c.controlsEnabled);
            EXPECT_EQ (displayPicture().isEnabled(), c.controlsEnabled);
            EXPECT_NEAR (displayPicture().getAlpha(), alpha, 1.0f / 255.0f);
            EXPECT_EQ (background().isEnabled(), c.controlsEnabled);

            // The device menu stays usable whatever happens.
            EXPECT_TRUE (menuButton().isEnabled());
            // The address label stays visible in every state, even when its text is empty.
            EXPECT_TRUE (label ("deviceIp").isVisible());

            // Snapshot names follow the case, for example editor-searching.
            EditorTestSupport::saveSnapshot (EditorTestSupport::snapshotOf (content()), juce::String ("editor-") + c.what);
        }
    }

    // The search label lies over the upper knobs and the Bypass button; a
    // click there goes to them, never to the label.
    TEST_F (EditorState, ClicksPassTheSearchingLabel)
    {
        // Only the searching flag is set; the address stays as the fixture left it.
        setRoot (ids::DEVICE_FINDER_SEARCHING, true);
        ASSERT_TRUE (label ("searching").isVisible());

        // The label spans (0, 38, 1140, 80), rows 38 to 117. The top-row knob centres at y 98 fall
        // inside it and the bottom-row centres at y 188 do not, hence three.
        const auto labelArea = label ("searching").getBounds();

        int knobsUnderTheLabel = 0;

        for (auto* knob : knobs())
        {
            const auto point = knob->getBounds().getCentre();

            if (! labelArea.contains (point))
                continue;

            ++knobsUnderTheLabel;
            SCOPED_TRACE (knob->getParamChild()["id"].toString());
            auto* hit = content().getComponentAt (point);
            ASSERT_NE (hit, nullptr);
            // The hit may be a child of the knob, such as its slider, rather than the knob itself.
            EXPECT_TRUE (hit == knob || knob->isParentOf (hit));
        }

        EXPECT_EQ (knobsUnderTheLabel, 3);

        const auto bypassPoint = bypassButton().getBounds().getCentre();
        // The Bypass button's centre, (120, 98), also lies under the label.
        ASSERT_TRUE (labelArea.contains (bypassPoint));
        EXPECT_EQ (content().getComponentAt (bypassPoint), &bypassButton());

        // Neither label takes the mouse: beside the controls the background is hit.
        EXPECT_EQ (content().getComponentAt (label ("deviceIp").getBounds().getCentre()), &background());
        // (1000, 60) is under the searching label but right of the address label, which ends at x
        // 923, and above the display picture, which starts at y 77.
        EXPECT_EQ (content().getComponentAt (juce::Point<int> (1000, 60)), &background());
    }

    //==============================================================================
    // The bar is replaced only when the address itself is emptied (a
    // device-list entry's address counts too, as only the name is looked
    // at); a fresh bar takes the other controls' state.
    TEST_F (EditorState, ClearedAddressGivesAFreshDisabledPresetBar)
    {
        showBound();
        // A SafePointer turns null when its component is deleted, which is how the old bar's
        // removal is detected.
        const juce::Component::SafePointer<Gui::PresetPanel> first (content().getPresetPanel());
        ASSERT_TRUE (first->isEnabled());

        // Emptying the root address is expected to delete the bar and build a new one. The new bar
        // is disabled like the other controls, sits at the same place and is the last child.
        setRoot (ids::DEVICE_IP, juce::String());
        auto* second = content().getPresetPanel();
        EXPECT_EQ (first.getComponent(), nullptr);
        ASSERT_NE (second, nullptr);
        EXPECT_FALSE (second->isEnabled());
        EXPECT_TRUE (second->isVisible());
        EXPECT_EQ (second->getBounds(), juce::Rectangle<int> (80, 0, 1060, 38));
        EXPECT_EQ (content().getChildren().getLast(), second);

        // A search that ends without a unit changes the search flag only.
        setRoot (ids::DEVICE_FINDER_SEARCHING, true);
        setRoot (ids::DEVICE_FINDER_SEARCHING, false);
        EXPECT_EQ (content().getPresetPanel(), second);

        // The list entry gets its DEVICE_IP property after it is appended, so the write is
        // reported through the root's listeners. With the root address still empty, this replaces
        // the bar again, and the new bar is disabled too.
        auto list = root().getOrCreateChildWithName (ids::DEVICE_IP_LIST, nullptr);
        juce::ValueTree entry (ids::DEVICE_IP);
        list.appendChild (entry, nullptr);
        entry.setProperty (ids::DEVICE_IP, "10.0.0.7", nullptr);
        EXPECT_NE (content().getPresetPanel(), second);
        EXPECT_FALSE (content().getPresetPanel()->isEnabled());
    }

    //==============================================================================
    TEST_F (EditorState, StreamAndArbitrationMessagesShowOneAtATime)
    {
        // One message source: the property written last, the reason text, the connection flag for
        // stream cases, and the expected window title and text.
        struct Case
        {
            const char* what;
            juce::Identifier property;
            juce::String reason;
            bool connected;
            juce::String title;       // empty: nothing shows
            juce::String message;
        };

        // Only heartbeat reasons show, in any letter case, as the reason followed by
        // ".\nReconnecting...". A stopped receiver or a stream that comes back shows nothing. An
        // arbitration reason shows as written under "Device unavailable", and an empty one shows
        // nothing.
        const Case cases[] = {
            { "heartbeat timeout", ids::UDP_CONNECTED, "Heartbeat timeout", false, "Connection lost", "Heartbeat timeout.\nReconnecting..." },
            { "any case",          ids::UDP_CONNECTED, "HEARTBEAT lost",    false, "Connection lost", "HEARTBEAT lost.\nReconnecting..." },
            { "receiver stopped",  ids::UDP_CONNECTED, "Receiver stopped",  false, "", "" },
            { "stream starts",     ids::UDP_CONNECTED, "Heartbeat timeout", true,  "", "" },
            { "unit held",         ids::ARBITRATION_REASON, "Another instance holds it", false, "Device unavailable", "Another instance holds it" },
            { "reason cleared",    ids::ARBITRATION_REASON, "",             false, "", "" },
        };

        for (const auto& c : cases)
        {
            SCOPED_TRACE (c.what);

            // From a known opposite value, so that the write is a change.
            if (c.property == ids::UDP_CONNECTED)
            {
                // The reason is written while the flag holds the opposite value, so it is already
                // in place when the flag change is seen.
                setRoot (ids::UDP_CONNECTED, ! c.connected);
                setRoot (ids::UDP_CONNECTION_REASON, c.reason);
                setRoot (ids::UDP_CONNECTED, c.connected);
            }
            else
            {
                setRoot (ids::ARBITRATION_REASON, "something else");
                // The preliminary value may open its own window. It is closed so the real write is
                // not dropped for arriving while a window is open.
                closeFreeWindows();
                setRoot (ids::ARBITRATION_REASON, c.reason);
            }

            const auto windows = infoWindows();

            if (c.title.isEmpty())
            {
                EXPECT_TRUE (windows.empty());
            }
            else
            {
                ASSERT_EQ (windows.size(), 1u);
                EXPECT_EQ (windows[0]->getName(), c.title);
                EXPECT_EQ (messageOf (*windows[0]), c.message);
                // The window shown must be the one the editor tracks.
                EXPECT_EQ (content().getTrackedInfoWindow(), windows[0]);
            }

            // Windows are closed between cases, since a message that arrives while a window is
            // open is dropped.
            closeFreeWindows();
        }
    }

    TEST_F (EditorState, MessagesWhileOneIsOpenAreDropped)
    {
        // An arbitration reason opens the first window, and the editor tracks it.
        setRoot (ids::ARBITRATION_REASON, "Held by another instance");
        ASSERT_EQ (infoWindows().size(), 1u);

        // A lost stream and a preset error while it is open: dropped.
        setRoot (ids::UDP_CONNECTED, true);
        setRoot (ids::UDP_CONNECTION_REASON, "Heartbeat timeout");
        setRoot (ids::UDP_CONNECTED, false);
        // onError is the preset manager's callback, which the editor installs while it exists.
        processor.presetManager->onError ("Preset could not be loaded", "\"X\" could not be loaded.");
        ASSERT_EQ (infoWindows().size(), 1u);
        EXPECT_EQ (infoWindows()[0]->getName(), "Device unavailable");

        // Answering with ok clears the tracked window.
        ASSERT_TRUE (press (*infoWindows()[0], "ok"));
        EXPECT_EQ (content().getTrackedInfoWindow(), nullptr);

        // Answered: the next message shows again.
        processor.presetManager->onError ("Preset could not be loaded", "\"X\" could not be loaded.");
        ASSERT_EQ (infoWindows().size(), 1u);
        EXPECT_EQ (infoWindows()[0]->getName(), "Preset could not be loaded");
    }

    // A change reported on another thread is handled on the message thread,
    // and not at all once the editor has gone.
    TEST_F (EditorState, ReactionsFromOtherThreadsWaitForTheMessageThread)
    {
        // The write happens on a separate thread that is joined before the checks, so the change
        // has been reported before the message loop runs.
        std::thread ([this] { root().setProperty (ids::ARBITRATION_REASON, "From the host's thread", nullptr); }).join();

        // No window yet: the reaction waits for the message thread, which runs only inside
        // pumpUntil.
        EXPECT_TRUE (infoWindows().empty());
        ASSERT_TRUE (TestSupport::pumpUntil ([] { return ! infoWindows().empty(); }, promptMs));
        EXPECT_EQ (messageOf (*infoWindows()[0]), "From the host's thread");
        closeFreeWindows();

        // This change is queued, and then the editor closes before the loop is pumped. 300 ms of
        // pumping must bring no window.
        std::thread ([this] { root().setProperty (ids::ARBITRATION_REASON, "Too late", nullptr); }).join();
        editor.close();
        TestSupport::pumpFor (300);
        EXPECT_TRUE (infoWindows().empty());
    }

    //==============================================================================
    TEST_F (EditorState, PresetErrorsShowInTheTrackedWindowUntilTheEditorGoes)
    {
        // The callback is set while the editor exists and is empty after it closes.
        ASSERT_TRUE (static_cast<bool> (processor.presetManager->onError));
        processor.presetManager->onError ("Preset could not be loaded", "message");
        ASSERT_NE (infoWindowTitled ("Preset could not be loaded"), nullptr);
        closeFreeWindows();

        editor.close();
        EXPECT_FALSE (static_cast<bool> (processor.presetManager->onError));
    }

    // A preset that cannot be loaded, picked in the editor's own preset bar:
    // the tracked window says so, and the bar goes back to the current preset.
    TEST_F (EditorState, BrokenPresetIsReportedInTheTrackedWindow)
    {
        showBound();
        auto& presets = *processor.presetManager;
        // Plate is saved as a valid preset, and text that is not a preset is written beside it as
        // Broken.fxb.
        presets.savePreset ("Plate");
        ASSERT_TRUE (presets.presetFolder.getChildFile ("Broken.fxb").replaceWithText ("<not a preset"));

        auto* combo = findChild<juce::ComboBox> (*content().getPresetPanel());
        ASSERT_NE (combo, nullptr);
        combo->showPopup();
        juce::PopupMenu::dismissAllActiveMenus();
        ASSERT_TRUE (pumpUntilNoMenu());
        // Items are sorted by name with ids from 1, followed by a separator and the folder item
        // with id 1000000.
        ASSERT_EQ (outline (*combo->getRootMenu()), "Broken=1; Plate=2; ---; Open Presets Folder...=1000000");

        // Id 1 is Broken. sendNotificationSync runs the selection's listeners before returning, so
        // the load has been tried by the time the window is looked up.
        combo->setSelectedId (1, juce::sendNotificationSync);

        auto* window = infoWindowTitled ("Preset could not be loaded");
        ASSERT_NE (window, nullptr);
        EXPECT_EQ (messageOf (*window), "\"Broken\" could not be loaded. The file may be corrupted or saved by an "
                                        "incompatible version of the plugin.");
        // The failed load leaves Plate as the current preset, and the combo box shows it again.
        EXPECT_EQ (presets.currentPresetName.toString(), "Plate");
        EXPECT_EQ (combo->getText(), "Plate");
    }

    // After a preset load the knobs follow the new tree's controls: an
    // override flag set there lights the knob.
    TEST_F (EditorState, KnobsFollowTheStateAfterAPresetLoad)
    {
        showBound();
        auto& presets = *processor.presetManager;
        presets.savePreset ("Plate");
        presets.loadPreset ("Plate");
        ASSERT_EQ (presets.currentPresetName.toString(), "Plate");

        for (auto* knob : knobs())
        {
            const auto id = knob->getParamChild()["id"].toString();
            SCOPED_TRACE (id);
            // Each knob's parameter child must lie in the processor's current tree after the load.
            EXPECT_TRUE (knob->getParamChild().isAChildOf (root()));
        }

        // Index 5 is the knob with id 5, the last one in child order.
        auto* decay = knobs()[5];
        auto param = decay->getParamChild();
        // A MANUAL_OVERRIDE child whose MANUAL_OVERRIDE property is true marks the knob
        // overridden, and its slider is expected to be disabled.
        param.appendChild (juce::ValueTree (ids::MANUAL_OVERRIDE, { { ids::MANUAL_OVERRIDE, true } }), nullptr);
        EXPECT_TRUE (decay->isOverridden());
        EXPECT_FALSE (decay->slider.isEnabled());
    }

    // A drag on the editor's own surface (beside the menu button, left of
    // the preset bar) marks the state while the button is down.
    TEST_F (EditorState, DraggingOnTheEditorMarksTheStateWhileTheButtonIsDown)
    {
        // Keeps, in order, the MOUSE_DRAG values written in the tree the listener is added to.
        struct Recorder : juce::ValueTree::Listener
        {
            void valueTreePropertyChanged (juce::ValueTree& tree, const juce::Identifier& property) override
            {
                if (property == ids::MOUSE_DRAG)
                    values.push_back (static_cast<bool> (tree[property]));
            }

            std::vector<bool> values;
        } recorder;

        auto state = root();
        state.addListener (&recorder);
        // (70, 20) hits the editor itself, because the menu button ends at x 57 and the preset bar
        // starts at x 80.
        ASSERT_EQ (content().getComponentAt (juce::Point<int> (70, 20)), &content());
        EditorTestSupport::dragOnDesktop (editor.wrapper(), { 70.0f, 20.0f }, { 74.0f, 30.0f });
        state.removeListener (&recorder);

        // Exactly two writes are expected: true when the button goes down and false when it comes
        // up.
        EXPECT_EQ (recorder.values, (std::vector<bool> { true, false }));
    }
} // namespace
