// The device menu, its dialogs and device switching, driven through the
// real popup and the real dialogs on the desktop. Without units the
// processor's link is left off (the editor is built directly on it), so the
// test alone decides what the state says; with units the editor is opened
// as a host opens it and the link finds and binds simulated units: on
// loopback through their announcements, on a subnet of network namespaces
// through the discovery broadcast, which also lists them in the menu.

#include "tests/editor/DeviceMenuTestSupport.h"

#include "platform/Sockets.h"
#include "tests/support/SilentPeer.h"
#include "plugin/editor/AboutUs.h"
#include "plugin/editor/BackgroundImage.h"
#include "plugin/editor/HLVImageManager.h"
#include "plugin/presets/PresetManager.h"
#include "plugin/presets/PresetPanel.h"

#include <algorithm>
#include <set>

namespace
{
    using namespace DeviceMenuTests;

    // Turns popup items into one string each so a whole menu compares as one StringArray:
    // separators become "---", and disabled items get " (off)", e.g. "Identify Device (off)".
    juce::StringArray textsOf (const std::vector<MenuItemView>& items)
    {
        juce::StringArray texts;

        for (const auto& item : items)
            texts.add (item.separator ? juce::String ("---") : item.text + (item.enabled ? "" : " (off)"));

        return texts;
    }

    using TestSupport::SilentPeer;

    //==============================================================================
    // An instance whose editor was built without starting its link.
    class DeviceMenuWithoutLink : public ::testing::Test
    {
    protected:
        // The editor is closed first, then every free window it may have opened, so no dialog from
        // one test is left on the desktop for the next.
        void TearDown() override
        {
            editor.close();
            closeFreeWindows();
        }

        juce::ValueTree root() { return processor.valueTreeState.state; }
        HLVEditor& content() { return editor.content(); }

        // Writes the list that the Change Device submenu is built from, in the given order and
        // with one serial per entry.
        void listUnits (const std::vector<std::string>& addresses)
        {
            KSW::DeviceList list;

            // Serials are 4000000000 plus the index, e.g. 4000000002 for the third address; the
            // sum needs 64 bits because 4000000000 is beyond a 32-bit int.
            for (size_t i = 0; i < addresses.size(); ++i)
                list.push_back ({ juce::String (addresses[i]), juce::String (4000000000 + (juce::int64) i) });

            auto tree = root().getOrCreateChildWithName (ids::DEVICE_IP_LIST, nullptr);
            KSW::writeDeviceList (tree, list);
        }

        // With no link running, the test itself writes the two properties that make the editor
        // treat a unit as bound: the address, and searching switched off.
        void bindDirectly (const juce::String& address)
        {
            root().setProperty (ids::DEVICE_IP, address, nullptr);
            root().setProperty (ids::DEVICE_FINDER_SEARCHING, false, nullptr);
        }

        TestHome home;
        TestSupport::ScopedEnvironmentVariable httpPort { "KSW_DEVICE_HTTP_PORT", std::to_string (unitHttpPort) };
        KSW::PluginProcessor processor;
        // withoutLink leaves the processor's link off, so only the test writes the state; declared
        // after the processor, the editor is destroyed before it.
        HostedEditor editor { processor, HostedEditor::Creation::withoutLink };
    };

    TEST_F (DeviceMenuWithoutLink, ItemsIdsAndTextsInOrder)
    {
        const auto a = SimulatedUnit::loopbackAddress (10);
        const auto b = SimulatedUnit::loopbackAddress (11);
        const auto c = SimulatedUnit::loopbackAddress (12);

        struct Case
        {
            const char* what;
            std::vector<std::string> listed;
            bool connected;
            bool green;
            juce::String outline;
        };

        // The outline gives each item's text with its id, a submenu in brackets, and " (off)" for
        // a disabled item; listed units take ids from 7 up in list order, so a, b and c get 7, 8
        // and 9, while the fixed items keep 1 to 6 and 100 to 102.
        const Case cases[] = {
            { "nothing found", {}, false, true,
              "ShowIP=1; Website=2; Check for available Updates=3; Change Device>[] (off); Identify Device=102 (off); "
              "Switch to Blue Device=101; About Us=5; Set IP Manually=6; Rescan Devices=100" },
            { "three units, connected, blue", { a, b, c }, true, false,
              "ShowIP=1; Website=2; Check for available Updates=3; Change Device>[" + a + "=7; " + b + "=8; " + c + "=9]; "
              "Identify Device=102; Switch to Green Device=101; About Us=5; Set IP Manually=6; Rescan Devices=100" },
        };

        for (const auto& testCase : cases)
        {
            SCOPED_TRACE (testCase.what);
            listUnits (testCase.listed);
            // Identify Device is enabled only when connected, and the style item names the style
            // not in use: green shows "Switch to Blue Device".
            root().setProperty (ids::CONNECTION, testCase.connected, nullptr);
            // The parameter takes a normalised value: 1 selects the green style and 0 the blue
            // one.
            processor.valueTreeState.getParameter ("hlv_style_green")->setValueNotifyingHost (testCase.green ? 1.0f : 0.0f);

            // openDeviceMenu clicks again when the popup closed under the click, so a lost focus
            // does not fail the case.
            ASSERT_TRUE (openDeviceMenu (content()));
            ASSERT_NE (content().getDeviceMenu(), nullptr);
            EXPECT_EQ (outline (*content().getDeviceMenu()), testCase.outline);

            // The popup on the screen shows the same, in the same order.
            const auto shown = textsOf (itemsOf (*openMenus().front()));
            // The popup on screen is checked separately from the outline, since the outline is
            // read from the menu object and not from what is drawn.
            juce::StringArray expected { "ShowIP", "Website", "Check for available Updates",
                                         testCase.listed.empty() ? "Change Device (off)" : "Change Device",
                                         testCase.connected ? "Identify Device" : "Identify Device (off)",
                                         testCase.green ? "Switch to Blue Device" : "Switch to Green Device",
                                         "About Us", "Set IP Manually", "Rescan Devices" };
            EXPECT_EQ (shown, expected);

            // Change Device is disabled when nothing is listed, so its submenu is only opened when
            // there are entries.
            if (! testCase.listed.empty())
            {
                ASSERT_TRUE (pressMenuItem (*openMenus().front(), "Change Device"));
                ASSERT_TRUE (pumpUntilMenuOpen (2));
                // The last open menu is the submenu, listing bare addresses in list order.
                EXPECT_EQ (textsOf (itemsOf (*openMenus().back())), juce::StringArray (a, b, c));
            }

            // Escape leaves the menu without a choice.
            openMenus().front()->keyPressed (juce::KeyPress (juce::KeyPress::escapeKey));
            // Escape must leave no menu, alert or information window, so the next case starts from
            // a clean desktop.
            ASSERT_TRUE (pumpUntilNoMenu());
            EXPECT_TRUE (infoWindows().empty());
            EXPECT_TRUE (alertWindows().empty());
        }
    }

    // The keys of the popup choose as well: the first item is ShowIP.
    TEST_F (DeviceMenuWithoutLink, KeysChooseFromThePopup)
    {
        // The ShowIP box must show exactly this address.
        bindDirectly ("192.168.1.20");
        ASSERT_TRUE (openDeviceMenu (content()));

        auto* menu = openMenus().front();
        // With nothing highlighted, one Down key lands on the first item, so Return chooses ShowIP
        // and the IP Address box opens.
        menu->keyPressed (juce::KeyPress (juce::KeyPress::downKey));
        menu->keyPressed (juce::KeyPress (juce::KeyPress::returnKey));

        auto* box = waitForAlertWindow ("IP Address");
        ASSERT_NE (box, nullptr);
        EXPECT_EQ (box->getMessageText(), "192.168.1.20");
    }

    // More units than ids below the fixed items: each keeps an id of its own,
    // none takes a fixed item's id, and each can be chosen.
    TEST_F (DeviceMenuWithoutLink, OverNinetyThreeUnitsEachStaySelectable)
    {
        // One hundred units with ids counted from 7 would run into the fixed ids 100 to 102, so
        // the editor has to number the later units elsewhere.
        std::vector<std::string> addresses;

        for (int i = 0; i < 100; ++i)
            addresses.push_back (SimulatedUnit::loopbackAddress (20 + i));

        listUnits (addresses);
        // Bound to index 19, which is not in the list, so every listed entry is another unit and
        // can be chosen.
        bindDirectly (juce::String (SimulatedUnit::loopbackAddress (19)));
        ASSERT_TRUE (openDeviceMenu (content()));

        std::set<int> ids;
        int entries = 0;

        for (juce::PopupMenu::MenuItemIterator it (*content().getDeviceMenu()); it.next();)
        {
            if (it.getItem().text != "Change Device")
                continue;

            for (juce::PopupMenu::MenuItemIterator device (*it.getItem().subMenu); device.next();)
            {
                const auto id = device.getItem().itemID;
                EXPECT_TRUE (device.getItem().isEnabled);
                // An id must lie below Rescan Devices or above Identify Device, which are 100 and
                // 102 in the outline, and at or above the first device id.
                EXPECT_TRUE (id < HLVEditor::rescanDevices || id > HLVEditor::identifyDevice) << id;
                EXPECT_GE (id, HLVEditor::firstDevice);
                ids.insert (id);
                ++entries;
            }
        }

        // Equal counts of entries and distinct ids show that no two units share an id.
        EXPECT_EQ (entries, 100);
        EXPECT_EQ (ids.size(), 100u);

        // The menu is closed first, since chooseDevice opens its own.
        juce::PopupMenu::dismissAllActiveMenus();
        ASSERT_TRUE (pumpUntilNoMenu());

        // Units 93 to 95 are the ones whose plain ids would have met the
        // fixed items; the 96th is chosen here: the switch goes to its
        // address (nothing answers there).
        for (const auto index : { 93, 99 })
        {
            SCOPED_TRACE (index);
            // Index 93 is the first unit whose id, counted from 7, would have been 100; index 99
            // is the last unit listed.
            const auto target = juce::String (addresses[(size_t) index]);
            ASSERT_TRUE (chooseDevice (content(), target));

            auto* noDevice = waitForInfoWindow ("No device");
            ASSERT_NE (noDevice, nullptr);
            // Nothing answers at these loopback addresses, so each switch ends in No device and
            // never binds.
            EXPECT_EQ (messageOf (*noDevice), "No device responded at " + target + ".\nStaying on the current device.");
            ASSERT_TRUE (press (*noDevice, "ok"));
            // Restores the bound address before the next round, whatever the failed switch left in
            // the state.
            bindDirectly (juce::String (SimulatedUnit::loopbackAddress (19)));
        }
    }

    TEST_F (DeviceMenuWithoutLink, AddressWebPagesAndAboutBox)
    {
        EditorTestSupport::RecordingUrlLauncher launcher;
        // Both about boxes opened below must show this serial.
        root().setProperty (ids::SERIAL, "1234567890", nullptr);

        // The address as a message box, and the unit's own page.
        for (const juce::String address : { "192.168.1.20", "" })
        {
            SCOPED_TRACE (address);
            // The empty address means no unit: ShowIP still opens a box with empty text, and
            // Website opens nothing.
            bindDirectly (address);
            launcher.opened.clear();

            ASSERT_TRUE (chooseFromDeviceMenu (content(), "ShowIP"));
            auto* box = waitForAlertWindow ("IP Address");
            ASSERT_NE (box, nullptr);
            EXPECT_EQ (box->getMessageText(), address);
            EXPECT_EQ (box->getAlertType(), juce::MessageBoxIconType::InfoIcon);
            EXPECT_EQ (box->getNumButtons(), 1);
            ASSERT_TRUE (pressAlertButton (*box, "OK"));

            ASSERT_TRUE (chooseFromDeviceMenu (content(), "Website"));
            // Website gives no sign when it opens nothing, so a fixed 100 ms pump is the only wait
            // before the launcher is checked.
            TestSupport::pumpFor (100);

            // A bound address opens the unit's own page as plain http on that address.
            if (address.isEmpty())
                EXPECT_TRUE (launcher.opened.empty());
            else
                EXPECT_EQ (launcher.opened, std::vector<juce::String> { "http://192.168.1.20" });
        }

        launcher.opened.clear();
        ASSERT_TRUE (chooseFromDeviceMenu (content(), "Check for available Updates"));
        ASSERT_TRUE (pumpUntil ([&] { return ! launcher.opened.empty(); }, promptMs));
        // The update check opens its page even with no unit bound, since the last round left the
        // address empty.
        EXPECT_EQ (launcher.opened, std::vector<juce::String> { "https://korvane.example/halvorav2" });

        // Not tracked: two about boxes can be open, each with the serial.
        for (int i = 0; i < 2; ++i)
            ASSERT_TRUE (chooseFromDeviceMenu (content(), "About Us"));

        // The AboutUs windows on the desktop are collected anew on each check, since the two boxes
        // may appear at different times.
        std::vector<AboutUs*> boxes;
        pumpUntil ([&]
        {
            boxes.clear();
            auto& desktop = juce::Desktop::getInstance();

            for (int i = 0; i < desktop.getNumComponents(); ++i)
                if (auto* about = dynamic_cast<AboutUs*> (desktop.getComponent (i)))
                    boxes.push_back (about);

            return boxes.size() == 2;
        }, promptMs);

        ASSERT_EQ (boxes.size(), 2u);

        for (auto* about : boxes)
        {
            EXPECT_EQ (about->getName(), "About Us");
            auto* content = dynamic_cast<AboutUsContent*> (about->getContentComponent());
            ASSERT_NE (content, nullptr);
            EXPECT_EQ (content->getSerialText(), "Device Serial: 1234567890");
            EXPECT_EQ (content->getVersionText(), "Version: 2.2.1");
            // Each box is closed here so it does not outlive the test; a closed box is not touched
            // again.
            about->closeButtonPressed();
        }
    }

    TEST_F (DeviceMenuWithoutLink, RescanLetsGoOfTheUnitAndSearches)
    {
        bindDirectly ("192.168.1.20");
        root().setProperty (ids::SERIAL, "1234567890", nullptr);

        ASSERT_TRUE (chooseFromDeviceMenu (content(), "Rescan Devices"));
        // Rescan clears the bound address; the wait pumps until that happens.
        ASSERT_TRUE (pumpUntil ([this] { return root()[ids::DEVICE_IP].toString().isEmpty(); }, promptMs));

        // The saved serial outlives the rescan, while the editor shows its searching label and
        // disables its controls.
        EXPECT_TRUE (static_cast<bool> (root()[ids::DEVICE_FINDER_SEARCHING]));
        EXPECT_EQ (processor.getSavedSerial(), "1234567890");
        EXPECT_TRUE (EditorTestSupport::findChildNamed (content(), "searching")->isVisible());
        EXPECT_FALSE (content().areControlsEnabled());
    }

    //==============================================================================
    // "Set IP Manually": what a typed text leads to.
    TEST_F (DeviceMenuWithoutLink, TypedAddresses)
    {
        const auto bound = juce::String (SimulatedUnit::loopbackAddress (10));
        const auto other = juce::String (SimulatedUnit::loopbackAddress (11));

        // nothing: the dialog closes with no other window and no change; invalid: an Invalid IP
        // warning and the bound address kept; tried: a switch starts and, with nothing listening,
        // ends in No device.
        enum class Outcome { nothing, invalid, tried };

        struct Case
        {
            const char* what;
            juce::String boundBefore;
            juce::String typed;
            Outcome outcome;
        };

        // Only four decimal fields from 0 to 255, with no leading zeros and no blanks, pass;
        // typing the bound address, or leaving the field empty with no unit bound, closes quietly,
        // while emptying it with a unit bound is invalid.
        const Case cases[] = {
            { "another address",            bound, other,        Outcome::tried },
            { "the bound address",          bound, bound,        Outcome::nothing },
            { "emptied while bound",        bound, "",           Outcome::invalid },
            { "empty without a unit",       "",    "",           Outcome::nothing },
            { "two dots",                   bound, "10.0.0",     Outcome::invalid },
            { "letter",                     bound, "10.0.0.5a",  Outcome::invalid },
            { "three dots alone",           bound, "...",        Outcome::invalid },
            { "five fields",                bound, "1.2.3.4.5",  Outcome::invalid },
            { "field above 255",            bound, "256.1.1.1",  Outcome::invalid },
            { "leading zero (octal elsewhere)", bound, "127.0.0.01", Outcome::invalid },
            { "blank around",               bound, " " + other,  Outcome::invalid },
            { "host name",                  bound, "localhost",  Outcome::invalid },
        };

        for (const auto& c : cases)
        {
            SCOPED_TRACE (c.what);
            // Each case starts with no window left from the one before, such as an Invalid IP
            // warning or a No device message.
            closeFreeWindows();
            bindDirectly (c.boundBefore);

            ASSERT_TRUE (chooseFromDeviceMenu (content(), "Set IP Manually"));
            auto* dialog = waitForAlertWindow ("Set IP Address");
            ASSERT_NE (dialog, nullptr);
            EXPECT_EQ (dialog->getMessageText(), "");
            EXPECT_EQ (dialog->getAlertType(), juce::MessageBoxIconType::NoIcon);
            auto* field = dialog->getTextEditor ("text");
            ASSERT_NE (field, nullptr);
            // The field opens filled with the current address, and empty when no unit is bound.
            EXPECT_EQ (field->getText(), c.boundBefore);

            field->setText (c.typed);
            ASSERT_TRUE (pressAlertButton (*dialog, "OK"));

            switch (c.outcome)
            {
                case Outcome::nothing:
                    // Nothing should appear, so a fixed 200 ms pump gives a late window time to
                    // show before the checks.
                    TestSupport::pumpFor (200);
                    EXPECT_TRUE (alertWindows().empty());
                    EXPECT_TRUE (infoWindows().empty());
                    EXPECT_EQ (root()[ids::DEVICE_IP].toString(), c.boundBefore);
                    break;

                case Outcome::invalid:
                {
                    auto* invalid = waitForAlertWindow ("Invalid IP");
                    ASSERT_NE (invalid, nullptr);
                    EXPECT_EQ (invalid->getMessageText(), "The entered IP address is not valid. Please try again.");
                    EXPECT_EQ (invalid->getAlertType(), juce::MessageBoxIconType::WarningIcon);
                    // A rejected address leaves the bound one untouched.
                    EXPECT_EQ (root()[ids::DEVICE_IP].toString(), c.boundBefore);
                    break;
                }

                case Outcome::tried:
                {
                    // Nothing listens there: the switch reports it.
                    auto* noDevice = waitForInfoWindow ("No device");
                    ASSERT_NE (noDevice, nullptr);
                    // The message quotes the typed address exactly.
                    EXPECT_EQ (messageOf (*noDevice), "No device responded at " + c.typed + ".\nStaying on the current device.");
                    break;
                }
            }
        }
    }

    TEST_F (DeviceMenuWithoutLink, CancelledAddressDialogDoesNothing)
    {
        const auto bound = juce::String (SimulatedUnit::loopbackAddress (10));

        // Covers a bound start and an unbound start, each cancelled once with the Cancel button
        // and once with Escape.
        for (const auto& boundBefore : { bound, juce::String() })
        {
            for (const bool escape : { false, true })
            {
                SCOPED_TRACE (boundBefore + (escape ? " escape" : " cancel"));
                bindDirectly (boundBefore);
                ASSERT_TRUE (chooseFromDeviceMenu (content(), "Set IP Manually"));
                auto* dialog = waitForAlertWindow ("Set IP Address");
                ASSERT_NE (dialog, nullptr);
                dialog->getTextEditor ("text")->setText (SimulatedUnit::loopbackAddress (11));

                // The SafePointer shows when the dialog has gone, since the raw pointer would
                // dangle after it is deleted.
                const juce::Component::SafePointer<EditorAlertWindow> alive (dialog);

                if (escape)
                    static_cast<juce::Component*> (dialog)->keyPressed (juce::KeyPress (juce::KeyPress::escapeKey));
                else
                    dialog->triggerButtonClick ("Cancel");

                // The dialog may only be deleted once messages are pumped, so the check waits for
                // it before looking for other windows.
                ASSERT_TRUE (pumpUntil ([&] { return alive == nullptr; }, promptMs));
                TestSupport::pumpFor (200);
                EXPECT_TRUE (alertWindows().empty());
                EXPECT_TRUE (infoWindows().empty());
                EXPECT_EQ (root()[ids::DEVICE_IP].toString(), boundBefore);
            }
        }
    }

    //==============================================================================
    // A switch whose probe is still out when a later change of the link
    // comes first ends all the same: the editor stops waiting and shows
    // nothing for it; the later change has its own say.
    TEST_F (DeviceMenuWithoutLink, ASwitchOvertakenByALaterChangeEndsTheWait)
    {
        const auto bound = juce::String (SimulatedUnit::loopbackAddress (10));
        const auto silent = SimulatedUnit::loopbackAddress (12);
        const auto nobodyThere = juce::String (SimulatedUnit::loopbackAddress (13));
        // A peer on the units' HTTP port that never answers, so a switch to it stays pending until
        // its probe gives up.
        SilentPeer peer (silent, unitHttpPort);
        ASSERT_TRUE (peer.ready());

        // ASSERT failures inside this lambda only end the lambda, so the test goes on to the
        // pending check, which then fails.
        const auto typeAddress = [this] (const juce::String& address)
        {
            ASSERT_TRUE (chooseFromDeviceMenu (content(), "Set IP Manually"));
            auto* dialog = waitForAlertWindow ("Set IP Address");
            ASSERT_NE (dialog, nullptr);
            dialog->getTextEditor ("text")->setText (address);
            ASSERT_TRUE (pressAlertButton (*dialog, "OK"));
        };

        struct Case
        {
            const char* what;
            std::function<void()> overtake;
            juce::String reportedAddress;   // the one "No device" message expected, if any
        };

        // Rescan overtakes without a message of its own; a second typed address with nobody behind
        // it reports only itself, so exactly one No device names it.
        const Case cases[] = {
            { "Rescan Devices", [this] { ASSERT_TRUE (chooseFromDeviceMenu (content(), "Rescan Devices")); }, {} },
            { "another typed address", [&] { typeAddress (nobodyThere); }, nobodyThere },
        };

        for (const auto& c : cases)
        {
            SCOPED_TRACE (c.what);
            closeFreeWindows();
            bindDirectly (bound);

            // The first switch, to the silent peer, must still be pending when the overtaking
            // change is made.
            typeAddress (juce::String (silent));
            ASSERT_TRUE (content().isSwitchPending());
            c.overtake();

            // The silent peer's probe gives up after its 5 s.
            ASSERT_TRUE (pumpUntil ([this] { return ! content().isSwitchPending(); }, 5000 + slackMs));
            // A further 300 ms lets any late window for the overtaken switch appear before the
            // windows are counted.
            TestSupport::pumpFor (300);

            if (c.reportedAddress.isEmpty())
            {
                EXPECT_TRUE (infoWindows().empty());
            }
            else
            {
                // Exactly one window, naming the later address: the overtaken switch adds none of
                // its own.
                ASSERT_EQ (infoWindows().size(), 1u);
                EXPECT_EQ (messageOf (*infoWindows().front()), HLVEditor::noDeviceMessage (c.reportedAddress));
            }
        }
    }

    //==============================================================================
    // Whatever is still open when the editor goes answers into nothing: the
    // menu, the address dialog, the switch's question, and the switch itself.
    TEST_F (DeviceMenuWithoutLink, AnswersArrivingAfterTheEditorWentDoNothing)
    {
        const auto bound = juce::String (SimulatedUnit::loopbackAddress (10));
        const auto silent = SimulatedUnit::loopbackAddress (12);
        SilentPeer peer (silent, unitHttpPort);
        ASSERT_TRUE (peer.ready());

        // The menu: dismissed with its target.
        bindDirectly (bound);
        ASSERT_TRUE (openDeviceMenu (content()));
        // Closing the editor must take its open menu down with it.
        editor.close();
        EXPECT_TRUE (pumpUntilNoMenu());

        // The address dialog: its OK switches nothing.
        {
            // Each block opens a fresh editor on the same processor and closes it while something
            // it started is still open; the block's scope then destroys the closed editor.
            HostedEditor second (processor, HostedEditor::Creation::withoutLink);
            ASSERT_TRUE (chooseFromDeviceMenu (second.content(), "Set IP Manually"));
            auto* dialog = waitForAlertWindow ("Set IP Address");
            ASSERT_NE (dialog, nullptr);
            dialog->getTextEditor ("text")->setText (SimulatedUnit::loopbackAddress (11));
            // The editor goes before OK is pressed, so the answer finds no editor and the bound
            // address stays.
            second.close();
            ASSERT_TRUE (pressAlertButton (*dialog, "OK"));
            TestSupport::pumpFor (300);
            EXPECT_EQ (root()[ids::DEVICE_IP].toString(), bound);
            EXPECT_TRUE (infoWindows().empty());
        }

        // The switch's question (a saved unit, not connected): its "Connect
        // anyway" switches nothing.
        {
            // A saved serial restored while the link is off leaves the instance holding a unit's
            // settings without being connected, which makes a switch ask before replacing them.
            juce::XmlElement saved ("HLV");
            saved.setAttribute ("SERIAL", "1000000011");
            juce::MemoryBlock block;
            juce::AudioProcessor::copyXmlToBinary (saved, block);
            processor.setStateInformation (block.getData(), (int) block.getSize());
            ASSERT_TRUE (pumpUntil ([this] { return processor.getSavedSerial().isNotEmpty(); }, promptMs));
            // Binds again after the restore so that the final check compares against a known
            // address.
            bindDirectly (bound);

            HostedEditor third (processor, HostedEditor::Creation::withoutLink);
            ASSERT_TRUE (chooseFromDeviceMenu (third.content(), "Set IP Manually"));
            auto* dialog = waitForAlertWindow ("Set IP Address");
            ASSERT_NE (dialog, nullptr);
            dialog->getTextEditor ("text")->setText (SimulatedUnit::loopbackAddress (11));
            ASSERT_TRUE (pressAlertButton (*dialog, "OK"));

            auto* question = waitForInfoWindow ("Discard current settings?");
            ASSERT_NE (question, nullptr);
            // The editor goes while the question is open, so its Connect anyway has nothing left
            // to switch.
            third.close();
            ASSERT_TRUE (press (*question, "ok"));
            TestSupport::pumpFor (300);
            EXPECT_EQ (root()[ids::DEVICE_IP].toString(), bound);
            EXPECT_TRUE (infoWindows().empty());
        }

        // The switch itself: its probe of a silent unit outlasts the editor.
        {
            HostedEditor fourth (processor, HostedEditor::Creation::withoutLink);
            ASSERT_TRUE (chooseFromDeviceMenu (fourth.content(), "Set IP Manually"));
            auto* dialog = waitForAlertWindow ("Set IP Address");
            ASSERT_NE (dialog, nullptr);
            dialog->getTextEditor ("text")->setText (silent);
            ASSERT_TRUE (pressAlertButton (*dialog, "OK"));

            auto* question = waitForInfoWindow ("Discard current settings?");
            ASSERT_NE (question, nullptr);
            // This time the question is answered before the editor goes, so the switch really
            // starts and its probe is out.
            ASSERT_TRUE (press (*question, "ok"));
            ASSERT_TRUE (fourth.content().isSwitchPending());
            fourth.close();

            // The probe gives up after its 5 s; the outcome finds no editor.
            ASSERT_TRUE (pumpUntil ([this] { return root()[ids::DEVICE_IP].toString().isEmpty(); }, 5000 + slackMs));
            TestSupport::pumpFor (300);
            EXPECT_TRUE (infoWindows().empty());
        }
    }

    //==============================================================================
    // With units on loopback.
    using DeviceMenuOnLoopback = OnLoopback;

    TEST_F (DeviceMenuOnLoopback, AStreamThatStopsShowsConnectionLost)
    {
        // sim.error() puts the reason for a failed start into the failure message.
        ASSERT_TRUE (startUnits ({ unit (unitT, serialT) })) << sim.error();
        auto& instance = addInstance();
        ASSERT_TRUE (instance.openEditor());
        // attemptMs covers one announcement window and two identity reads, plus slack.
        ASSERT_TRUE (instance.waitUntilBoundTo (unitT, attemptMs));
        EXPECT_EQ (dynamic_cast<juce::Label*> (EditorTestSupport::findChildNamed (instance.content(), "deviceIp"))->getText(),
                   juce::String (unitT));
        EXPECT_TRUE (instance.content().areControlsEnabled());

        // Stopping the unit's stream makes its heartbeat run out.
        ASSERT_TRUE (sim.run ("stream " + unitT + " off"));

        // The heartbeat timeout plus slack gives the timeout time to pass and the window time to
        // show.
        auto* lost = waitForInfoWindow ("Connection lost", heartbeatTimeoutMs + slackMs);
        ASSERT_NE (lost, nullptr);
        EXPECT_EQ (messageOf (*lost), "Heartbeat timeout.\nReconnecting...");
        // One window only, even while the link keeps trying to reconnect.
        EXPECT_EQ (infoWindows().size(), 1u);
    }

    // A typed address of a unit that discovery never lists (it does not
    // announce itself) is bound as the unit it says it is, its serial taken
    // before its address, and it stays bound: the next sweeps and attempts
    // look for it, not for the unit bound before, which still announces
    // itself.
    TEST_F (DeviceMenuOnLoopback, ATypedAddressOfAnUnlistedUnitStaysBound)
    {
        // T does not announce itself, so discovery never lists it and only the typed address
        // reaches it.
        ASSERT_TRUE (startUnits ({ unit (unitS, serialS), unit (unitT, serialT, "announce=off") })) << sim.error();
        auto& instance = addInstance();
        ASSERT_TRUE (instance.openEditor());
        ASSERT_TRUE (instance.waitUntilBoundTo (unitS, attemptMs));

        // The root's SERIAL and DEVICE_IP as they are written, and the
        // discovery sweeps as they end.
        struct Record : juce::ValueTree::Listener
        {
            // Listens on the root; the check at the start of the callback drops changes on child
            // trees.
            explicit Record (const juce::ValueTree& rootToWatch) : root (rootToWatch) { root.addListener (this); }
            ~Record() override { root.removeListener (this); }

            void valueTreePropertyChanged (juce::ValueTree& tree, const juce::Identifier& property) override
            {
                if (tree != root)
                    return;

                if (property == ids::SERIAL || property == ids::DEVICE_IP)
                    writes.push_back (property.toString() + "=" + tree[property].toString());

                // Each time BROADCAST goes false, one discovery sweep has ended.
                if (property == ids::BROADCAST && ! static_cast<bool> (tree[property]))
                    ++sweepsEnded;
            }

            juce::ValueTree root;
            std::vector<juce::String> writes;
            int sweepsEnded = 0;
        } record (instance.root());

        ASSERT_TRUE (chooseFromDeviceMenu (instance.content(), "Set IP Manually"));
        auto* dialog = waitForAlertWindow ("Set IP Address");
        ASSERT_NE (dialog, nullptr);
        dialog->getTextEditor ("text")->setText (unitT);
        ASSERT_TRUE (pressAlertButton (*dialog, "OK"));

        // nextAttemptMs allows for a switch that lands just after an attempt: the interval, one
        // tick and a whole attempt.
        ASSERT_TRUE (instance.waitUntilBoundTo (unitT, nextAttemptMs));
        EXPECT_EQ (instance.text (ids::SERIAL).toStdString(), serialT);
        EXPECT_EQ (instance.get().getSavedSerial().toStdString(), serialT);
        EXPECT_FALSE (instance.content().isSwitchPending());
        EXPECT_TRUE (infoWindows().empty());

        // The first DEVICE_IP write after the choice is the bind to T; the search below looks only
        // at the writes before it, so a SERIAL write for T coming later would not count.
        const auto firstAddress = std::find_if (record.writes.begin(), record.writes.end(),
                                                [] (const juce::String& w) { return w.startsWith ("DEVICE_IP="); });
        ASSERT_NE (firstAddress, record.writes.end());
        EXPECT_EQ (*firstAddress, "DEVICE_IP=" + juce::String (unitT));
        EXPECT_NE (std::find (record.writes.begin(), firstAddress, "SERIAL=" + juce::String (serialT)), firstAddress)
            << "the unit's serial comes before its address";

        // Through the next sweep (at most 20 s after the last) and past the
        // next attempt's time: the binding never moves.
        const auto boundWrites = record.writes.size();
        const auto boundSweeps = record.sweepsEnded;
        const auto boundAt = std::chrono::steady_clock::now();
        // True once at least `ms` milliseconds have passed since the bind.
        const auto passed = [&boundAt] (int ms) { return std::chrono::steady_clock::now() - boundAt >= std::chrono::milliseconds (ms); };

        // Waits both for a sweep that ended after the bind and for the next attempt's time, one
        // interval plus two ticks, to pass; the timeout allows 20 s for the sweep, plus one tick
        // and slack.
        EXPECT_TRUE (pumpUntil ([&] { return record.sweepsEnded > boundSweeps && passed (attemptIntervalMs + 2 * tickMs); },
                                15000 + 5000 + tickMs + slackMs)) << "a sweep ran";

        // The writes made after the bind; any write here would mean the serial or the address
        // moved.
        const std::vector<juce::String> later (record.writes.begin() + (std::ptrdiff_t) boundWrites, record.writes.end());
        EXPECT_TRUE (later.empty()) << juce::StringArray (later.data(), (int) later.size()).joinIntoString (", ");
        EXPECT_TRUE (instance.isBoundTo (unitT));
        EXPECT_EQ (instance.text (ids::SERIAL).toStdString(), serialT);

        // The discovered list may hold S, but never T.
        for (const auto& listed : instance.root().getChildWithName (ids::DEVICE_IP_LIST))
            EXPECT_NE (listed[ids::DEVICE_IP].toString().toStdString(), unitT) << "discovery never listed it";
    }

    // Two instances whose saved unit is not on the network keep away from
    // the others and say so; a second message waits for nobody.
    TEST_F (DeviceMenuOnLoopback, TwoInstancesWithTheirUnitAbsentShowDeviceUnavailable)
    {
        // S starts with up=off, so the unit both projects were saved with is absent while T is on
        // the network.
        ASSERT_TRUE (startUnits ({ unit (unitS, serialS, "up=off"), unit (unitT, serialT) })) << sim.error();

        auto& first = addInstance();
        auto& second = addInstance();

        for (auto* instance : { &first, &second })
        {
            // Both instances restore a project saved with S before their editors open, so both
            // look for S.
            ASSERT_TRUE (instance->restoreProject (serialS));
            ASSERT_TRUE (instance->openEditor());
        }

        // One window per instance; 2 * attemptMs gives each instance its own attempt.
        ASSERT_TRUE (pumpUntil ([] { return infoWindows().size() == 2; }, 2 * attemptMs));

        for (auto* instance : { &first, &second })
        {
            auto* window = instance->content().getTrackedInfoWindow();
            ASSERT_NE (window, nullptr);
            EXPECT_EQ (window->getName(), "Device unavailable");
            // The window shows the arbitration reason written in the state, which names the absent
            // serial.
            EXPECT_EQ (messageOf (*window), instance->text (ids::ARBITRATION_REASON));
            EXPECT_TRUE (messageOf (*window).contains (serialS));
        }

        // While a tracked window is open, a further message is dropped instead of opening a third
        // window.
        first.get().presetManager->onError ("Preset could not be loaded", "dropped");
        EXPECT_EQ (infoWindows().size(), 2u);
        EXPECT_EQ (infoWindowTitled ("Preset could not be loaded"), nullptr);
    }

    TEST_F (DeviceMenuOnLoopback, IdentifyBlinksTheUnitOnlyWhenConfirmed)
    {
        ASSERT_TRUE (startUnits ({ unit (unitT, serialT) })) << sim.error();
        auto& instance = addInstance();
        ASSERT_TRUE (instance.openEditor());
        ASSERT_TRUE (instance.waitUntilBoundTo (unitT, attemptMs));
        // Lets the traffic from binding pass, so the sequence marks taken below come after it.
        TestSupport::pumpFor (500);

        // "Abort" starts nothing, nor does closing the window.
        for (const auto* answer : { "abort", "close" })
        {
            SCOPED_TRACE (answer);
            // Events after this sequence number are the ones caused by the answer.
            const auto before = lastSeq (sim);
            ASSERT_TRUE (chooseFromDeviceMenu (instance.content(), "Identify Device"));
            auto* confirm = waitForInfoWindow ("Identify Device");
            ASSERT_NE (confirm, nullptr);
            EXPECT_EQ (messageOf (*confirm), HLVEditor::identifyMessage);
            EXPECT_EQ (dynamic_cast<juce::Button*> (EditorTestSupport::findChildNamed (*confirm, "abort"))->getButtonText(), "Abort");
            EXPECT_EQ (dynamic_cast<juce::Button*> (EditorTestSupport::findChildNamed (*confirm, "ok"))->getButtonText(), "OK");

            if (juce::String (answer) == "abort")
            {
                ASSERT_TRUE (press (*confirm, "abort"));
            }
            else
            {
                confirm->closeButtonPressed();
            }

            // A full second for knob messages that must never come.
            TestSupport::pumpFor (1000);
            EXPECT_TRUE (knobsAt (sim, unitT, before).empty());
        }

        const auto before = lastSeq (sim);
        ASSERT_TRUE (chooseFromDeviceMenu (instance.content(), "Identify Device"));
        auto* confirm = waitForInfoWindow ("Identify Device");
        ASSERT_NE (confirm, nullptr);
        ASSERT_TRUE (press (*confirm, "ok"));

        // The Bypass light blinks: control 0 goes on and off at the unit.
        ASSERT_TRUE (pumpUntil ([&] { return knobsAt (sim, unitT, before).size() >= 2; }, slackMs));
        std::set<std::string> sent;

        for (const auto& knob : knobsAt (sim, unitT, before))
            sent.insert (knob.text ("query"));

        // The on and off queries for control 0 must both appear at the unit; their order is not
        // checked.
        EXPECT_TRUE (sent.count ("0/1") == 1 && sent.count ("0/0") == 1) << sent.size();
    }

    TEST_F (DeviceMenuOnLoopback, StyleSwitchFlipsTheBackgroundAndSendsNothing)
    {
        ASSERT_TRUE (startUnits ({ unit (unitT, serialT) })) << sim.error();
        auto& instance = addInstance();
        ASSERT_TRUE (instance.openEditor());
        ASSERT_TRUE (instance.waitUntilBoundTo (unitT, attemptMs));
        TestSupport::pumpFor (500);

        // The manager supplies the expected pictures; equal pixel data shows that the background
        // holds the very image the manager returns for that style.
        HLVImageManager images;
        auto& background = *EditorTestSupport::findChild<KSW::BackgroundImage> (instance.content());
        const auto before = lastSeq (sim);

        struct Step { const char* item; float style; bool green; };

        for (const auto& step : { Step { "Switch to Blue Device", 0.0f, false }, Step { "Switch to Green Device", 1.0f, true } })
        {
            SCOPED_TRACE (step.item);
            ASSERT_TRUE (chooseFromDeviceMenu (instance.content(), step.item));
            // The parameter is normalised: 0 for blue and 1 for green.
            EXPECT_EQ (parameterValue (instance.get(), "hlv_style_green"), step.style);
            EXPECT_EQ (instance.content().isGreenStyle(), step.green);
            EXPECT_TRUE (background.getImage().getPixelData() == images.getBackground (step.green)->getPixelData());
            EditorTestSupport::saveSnapshot (EditorTestSupport::snapshotOf (instance.content()),
                                             step.green ? "editor-bound-green" : "editor-bound-blue");
        }

        TestSupport::pumpFor (1000);
        // The style only changes the editor, so no knob message reaches the unit.
        EXPECT_TRUE (knobsAt (sim, unitT, before).empty());
    }

    //==============================================================================
    // With units on a subnet, listed by the discovery broadcast.
    using DeviceMenuOnSubnet = OnSubnet;

    TEST_F (DeviceMenuOnSubnet, ChoosingAnotherListedUnitBindsIt)
    {
        // Both subnet units have announce=off, so only the discovery broadcast finds and lists
        // them.
        ASSERT_NE (startSubnetUnits ({ { serialT, "" }, { serialU, "" } }), nullptr) << network.error();
        auto& instance = addInstance();
        ASSERT_TRUE (instance.openEditor());

        // Either unit may be bound first; the wait also needs both in the list, so that the menu
        // can offer the other one.
        ASSERT_TRUE (pumpUntil ([&] { return (instance.isBoundTo (host (0)) || instance.isBoundTo (host (1))) && instance.listedUnits() == 2; },
                                2 * nextAttemptMs));
        const bool onFirst = instance.isBoundTo (host (0));
        const auto other = host (onFirst ? 1 : 0);
        const auto otherSerial = onFirst ? serialU : serialT;

        // The bound unit itself: nothing happens.
        const auto barBefore = juce::Component::SafePointer<Gui::PresetPanel> (instance.content().getPresetPanel());
        ASSERT_TRUE (chooseDevice (instance.content(), instance.text (ids::DEVICE_IP)));
        TestSupport::pumpFor (300);
        // Choosing the bound unit keeps the same preset bar, which shows that nothing was rebuilt.
        EXPECT_EQ (instance.content().getPresetPanel(), barBefore.getComponent());

        // Connected: the other unit is taken at once, without a question.
        ASSERT_TRUE (chooseDevice (instance.content(), other));
        // Connected, the switch skips the question about discarding settings.
        EXPECT_EQ (infoWindowTitled ("Discard current settings?"), nullptr);
        ASSERT_TRUE (instance.waitUntilBoundTo (other, nextAttemptMs));
        EXPECT_EQ (instance.text (ids::SERIAL).toStdString(), otherSerial);
        EXPECT_EQ (instance.get().getSavedSerial().toStdString(), otherSerial);
        // The old preset bar was deleted, so a new one was built for the new unit.
        EXPECT_EQ (barBefore.getComponent(), nullptr) << "a fresh preset bar after the switch";
        EXPECT_TRUE (infoWindows().empty());
        EXPECT_EQ (dynamic_cast<juce::Label*> (EditorTestSupport::findChildNamed (instance.content(), "deviceIp"))->getText(),
                   juce::String (other));
    }

    // A typed address of a unit that answers binds it like a listed one.
    TEST_F (DeviceMenuOnSubnet, ATypedAddressOfAListedUnitBindsIt)
    {
        ASSERT_NE (startSubnetUnits ({ { serialT, "" }, { serialU, "" } }), nullptr) << network.error();
        auto& instance = addInstance();
        ASSERT_TRUE (instance.openEditor());
        ASSERT_TRUE (pumpUntil ([&] { return (instance.isBoundTo (host (0)) || instance.isBoundTo (host (1))) && instance.listedUnits() == 2; },
                                2 * nextAttemptMs));
        const auto other = host (instance.isBoundTo (host (0)) ? 1 : 0);

        ASSERT_TRUE (chooseFromDeviceMenu (instance.content(), "Set IP Manually"));
        auto* dialog = waitForAlertWindow ("Set IP Address");
        ASSERT_NE (dialog, nullptr);
        dialog->getTextEditor ("text")->setText (other);
        ASSERT_TRUE (pressAlertButton (*dialog, "OK"));

        ASSERT_TRUE (instance.waitUntilBoundTo (other, nextAttemptMs));
        // Waits through one more attempt interval and tick to see that the next attempt keeps the
        // typed unit.
        TestSupport::pumpFor (attemptIntervalMs + tickMs);
        EXPECT_TRUE (instance.isBoundTo (other)) << "the next attempt keeps it";
    }

    // A unit that refuses: "No device", the serial of the held settings
    // stays, and the bound unit is taken back without the user's help.
    TEST_F (DeviceMenuOnSubnet, ARefusedSwitchKeepsTheSerialAndTheUnitReturns)
    {
        ASSERT_NE (startSubnetUnits ({ { serialT, "" }, { serialU, "" } }), nullptr) << network.error();
        auto& instance = addInstance();
        ASSERT_TRUE (instance.openEditor());
        ASSERT_TRUE (pumpUntil ([&] { return (instance.isBoundTo (host (0)) || instance.isBoundTo (host (1))) && instance.listedUnits() == 2; },
                                2 * nextAttemptMs));

        const auto bound = instance.text (ids::DEVICE_IP).toStdString();
        const auto boundSerial = instance.text (ids::SERIAL);
        const auto other = host (bound == host (0) ? 1 : 0);
        // The other unit is set to refuse before it is chosen.
        ASSERT_TRUE (units->run ("fault " + other + " refuse"));

        std::vector<juce::String> serials;

        struct SerialRecord : juce::ValueTree::Listener
        {
            explicit SerialRecord (std::vector<juce::String>& s) : seen (s) {}

            void valueTreePropertyChanged (juce::ValueTree& tree, const juce::Identifier& property) override
            {
                // Records SERIAL writes anywhere in the tree, except on trees of type DEVICE_IP.
                if (property == ids::SERIAL && ! tree.hasType (ids::DEVICE_IP))
                    seen.push_back (tree[property].toString());
            }

            std::vector<juce::String>& seen;
        } record (serials);

        auto root = instance.root();
        root.addListener (&record);

        ASSERT_TRUE (chooseDevice (instance.content(), other));
        auto* noDevice = waitForInfoWindow ("No device");
        ASSERT_NE (noDevice, nullptr);
        EXPECT_EQ (messageOf (*noDevice), "No device responded at " + juce::String (other) + ".\nStaying on the current device.");
        EXPECT_EQ (instance.text (ids::SERIAL), boundSerial);

        // 2 * nextAttemptMs leaves room for an attempt that was just missed.
        ASSERT_TRUE (instance.waitUntilBoundTo (bound, 2 * nextAttemptMs)) << "taken back unaided";
        root.removeListener (&record);

        // Every SERIAL write during the refusal and the return kept the bound unit's serial.
        for (const auto& serial : serials)
            EXPECT_EQ (serial, boundSerial);
    }

    // Not connected, with the settings of a unit that is not on the network:
    // the question comes first. "Cancel" changes nothing; after "Connect
    // anyway" a unit that refuses still gets its "No device".
    TEST_F (DeviceMenuOnSubnet, QuestionBeforeReplacingTheHeldSettings)
    {
        // S is down and T refuses, so the instance holds S's settings and can reach no unit.
        ASSERT_NE (startSubnetUnits ({ { serialS, "up=off" }, { serialT, "" } }), nullptr) << network.error();
        const auto addressS = host (0);
        const auto addressT = host (1);
        ASSERT_TRUE (units->run ("fault " + addressT + " refuse"));

        auto& instance = addInstance();
        ASSERT_TRUE (instance.restoreProject (serialS));
        ASSERT_TRUE (instance.openEditor());
        // Only T is listed while S is down, and the instance stays unbound.
        ASSERT_TRUE (pumpUntil ([&] { return instance.listedUnits() == 1; }, 2 * nextAttemptMs));
        ASSERT_FALSE (instance.get().isUnitBound());

        const auto expectedQuestion = "This plugin still holds the settings of device " + juce::String (serialS)
                                    + ", which isn't on the network right now. Connecting to another device will replace "
                                      "them with that device's current settings.\n\nSave a preset first if you want to keep them.";

        // An open message gives way to the question, answering no.
        instance.content().showInfo ("Connection lost", "Heartbeat timeout.\nReconnecting...");
        // Tracked so the test can see this window close when the question takes its place.
        const juce::Component::SafePointer<InfoWindow> lost (instance.content().getTrackedInfoWindow());
        ASSERT_NE (lost, nullptr);

        // Events after this mark show whether Cancel let any connection to T through.
        const auto beforeCancel = lastSeq (*units);
        ASSERT_TRUE (chooseDevice (instance.content(), addressT));
        auto* question = waitForInfoWindow ("Discard current settings?");
        ASSERT_NE (question, nullptr);
        EXPECT_EQ (lost, nullptr);
        EXPECT_EQ (messageOf (*question), expectedQuestion);
        EXPECT_EQ (dynamic_cast<juce::Button*> (EditorTestSupport::findChildNamed (*question, "ok"))->getButtonText(), "Connect anyway");
        EXPECT_EQ (dynamic_cast<juce::Button*> (EditorTestSupport::findChildNamed (*question, "abort"))->getButtonText(), "Cancel");
        // The question becomes the editor's tracked window, in place of the lost message.
        EXPECT_EQ (instance.content().getTrackedInfoWindow(), question);

        ASSERT_TRUE (press (*question, "abort"));
        TestSupport::pumpFor (1000);
        // connectionsAt counts both accepted HTTP connections and requests at T.
        EXPECT_TRUE (connectionsAt (*units, addressT, beforeCancel).empty()) << "nothing was tried";
        EXPECT_EQ (instance.text (ids::SERIAL).toStdString(), serialS);
        EXPECT_EQ (instance.get().getSavedSerial().toStdString(), serialS);
        EXPECT_TRUE (infoWindows().empty());

        // The same unit again, now confirmed: it refuses, and says so.
        ASSERT_TRUE (chooseDevice (instance.content(), addressT));
        question = waitForInfoWindow ("Discard current settings?");
        ASSERT_NE (question, nullptr);
        ASSERT_TRUE (press (*question, "ok"));

        auto* noDevice = waitForInfoWindow ("No device");
        ASSERT_NE (noDevice, nullptr);
        EXPECT_EQ (messageOf (*noDevice), "No device responded at " + juce::String (addressT) + ".\nStaying on the current device.");
        EXPECT_EQ (instance.text (ids::SERIAL).toStdString(), serialS);
        ASSERT_TRUE (press (*noDevice, "ok"));

        // The held unit returns and is taken back.
        ASSERT_TRUE (units->run ("up " + addressS));
        // With S up again, the link binds it without any choice from the menu.
        EXPECT_TRUE (instance.waitUntilBoundTo (addressS, 2 * nextAttemptMs));
    }
} // namespace
