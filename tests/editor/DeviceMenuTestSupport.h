#pragma once

// The device menu's tests: plug-in instances with their editors open on the
// desktop, simulated units, and the menu driven as a user drives it.

#include "modules/common/StateIdentifiers.h"
#include "plugin/core/CoreIdentifiers.h"
#include "tests/editor/EditorTestSupport.h"
#include "tests/editor/EditorWindowTestSupport.h"
#include "tests/support/MessagePump.h"
#include "tests/support/NetworkNamespaces.h"
#include "tests/support/SimulatedUnit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <memory>
#include <string>

namespace DeviceMenuTests
{
    namespace ids = StateIdentifiers;
    using namespace EditorWindowTests;
    using TestSupport::SimEvent;
    using TestSupport::SimulatedUnit;
    using TestSupport::SimUnitOptions;

    constexpr int unitHttpPort = 8080;

    // The device link's own figures, which every wait below is built from:
    // its 5 s attempt interval, 500 ms tick, 1.5 s announcement window,
    // 2 s identity reads and the 3 s heartbeat of the state stream.
    constexpr int attemptIntervalMs = 5000;
    constexpr int tickMs = 500;
    constexpr int heartbeatTimeoutMs = 3000;

    // A busy shared machine on top; only ever used to catch what never comes.
    constexpr int slackMs = 4000;
    constexpr int attemptMs = 1500 + 2 * 2000 + slackMs;
    constexpr int nextAttemptMs = attemptIntervalMs + tickMs + attemptMs;

    // Pumps the message loop until `done`, looking at it at most every few
    // milliseconds (reading a unit's log on every message would slow the loop).
    inline bool pumpUntil (const std::function<bool()>& done, int timeoutMs)
    {
        auto next = std::chrono::steady_clock::now();

        return TestSupport::pumpUntil ([&]
        {
            if (std::chrono::steady_clock::now() < next)
                return false;

            next = std::chrono::steady_clock::now() + std::chrono::milliseconds (10);
            return done();
        }, timeoutMs);
    }

    //==============================================================================
    // One plug-in instance as a host keeps it: the processor, and its editor
    // on the desktop once opened (deleted before the processor).
    class Instance
    {
    public:
        Instance() : processor (std::make_unique<KSW::PluginProcessor>()) {}
        ~Instance() { close(); }

        KSW::PluginProcessor& get() { return *processor; }
        juce::ValueTree root() { return processor->valueTreeState.state; }
        juce::String text (const juce::Identifier& property) { return root()[property].toString(); }

        // Waits for the processor's first tick, so that the editor's own kick
        // starts the first attempt at once.
        bool openEditor()
        {
            if (! pumpUntil ([this] { return processor->isStateReady(); }, 4 * tickMs + slackMs))
                return false;

            editor = std::make_unique<HostedEditor> (*processor);
            return editor->isOpen();
        }

        // A project saved with the unit of `serial`, restored as a host does.
        bool restoreProject (const juce::String& serial)
        {
            juce::XmlElement saved ("HLV");
            saved.setAttribute ("SERIAL", serial);
            juce::MemoryBlock block;
            juce::AudioProcessor::copyXmlToBinary (saved, block);
            processor->setStateInformation (block.getData(), (int) block.getSize());
            return pumpUntil ([this] { return processor->isStateReady() && processor->getSavedSerial().isNotEmpty(); }, slackMs);
        }

        HLVEditor& content() { return editor->content(); }
        HostedEditor& hosted() { return *editor; }

        void closeEditor()
        {
            if (editor != nullptr)
                editor->close();
        }

        void close()
        {
            editor.reset();
            processor.reset();
        }

        // Bound to the unit at `address` and taking its stream.
        bool isBoundTo (const std::string& address)
        {
            return processor->isUnitBound() && text (ids::DEVICE_IP).toStdString() == address
                && static_cast<bool> (root()[ids::CONNECTION]) && static_cast<bool> (root()[ids::UDP_CONNECTED]);
        }

        bool waitUntilBoundTo (const std::string& address, int timeoutMs)
        {
            return pumpUntil ([this, &address] { return isBoundTo (address); }, timeoutMs);
        }

        int listedUnits()
        {
            return root().getChildWithName (ids::DEVICE_IP_LIST).getNumChildren();
        }

    private:
        std::unique_ptr<KSW::PluginProcessor> processor;
        std::unique_ptr<HostedEditor> editor;
    };

    //==============================================================================
    // The device menu, clicked open and driven through its popup.
    //
    // A popup menu closes itself as soon as no window of its process has the
    // keyboard focus, and test processes running side by side on one display
    // take the focus from each other. So the editor's window takes the focus
    // before each click, and a choice whose menu closed under it is made
    // again (a menu closed that way chose nothing).
    constexpr int menuAttempts = 5;

    inline void takeFocus (juce::Component& component)
    {
        if (auto* window = component.getTopLevelComponent())
            window->toFront (true);

        TestSupport::pumpUntil ([] { return juce::Process::isForegroundProcess(); }, 500);
    }

    // One click on the menu button: false when no menu stayed open.
    inline bool clickDeviceMenuOpen (HLVEditor& editor)
    {
        juce::PopupMenu::dismissAllActiveMenus();

        if (! pumpUntilNoMenu())
            return false;

        auto* button = dynamic_cast<juce::Button*> (EditorTestSupport::findChildNamed (editor, "MenuButton"));

        if (button == nullptr)
            return false;

        takeFocus (editor);
        button->triggerClick();
        return pumpUntilMenuOpen();
    }

    // Opens the device menu, clicked again when it closed under the click.
    inline bool openDeviceMenu (HLVEditor& editor)
    {
        for (int attempt = 0; attempt < menuAttempts; ++attempt)
            if (clickDeviceMenuOpen (editor))
                return true;

        return false;
    }

    // Chooses a top-level item of the device menu by its text.
    inline bool chooseFromDeviceMenu (HLVEditor& editor, const juce::String& text)
    {
        for (int attempt = 0; attempt < menuAttempts; ++attempt)
            if (clickDeviceMenuOpen (editor) && pressMenuItem (*openMenus().front(), text))
                return pumpUntilNoMenu();

        return false;
    }

    // Chooses the listed unit with this address under "Change Device".
    inline bool chooseDevice (HLVEditor& editor, const juce::String& address)
    {
        for (int attempt = 0; attempt < menuAttempts; ++attempt)
        {
            if (! clickDeviceMenuOpen (editor) || ! pressMenuItem (*openMenus().front(), "Change Device") || ! pumpUntilMenuOpen (2))
                continue;

            if (pressMenuItem (*openMenus().back(), address))
                return pumpUntilNoMenu();
        }

        return false;
    }

    // Pumps until an information window of that title shows; nullptr when none comes.
    inline InfoWindow* waitForInfoWindow (const juce::String& title, int timeoutMs = promptMs)
    {
        pumpUntil ([&title] { return infoWindowTitled (title) != nullptr; }, timeoutMs);
        return infoWindowTitled (title);
    }

    inline EditorAlertWindow* waitForAlertWindow (const juce::String& title)
    {
        pumpUntil ([&title] { return alertWindowTitled (title) != nullptr; }, promptMs);
        return alertWindowTitled (title);
    }

    //==============================================================================
    // What a simulated unit heard.
    inline std::vector<SimEvent> knobsAt (SimulatedUnit& sim, const std::string& unit, long long afterSeq = 0)
    {
        return sim.events ([&unit, afterSeq] (const SimEvent& e) { return e.kind == "knob" && e.unit == unit && e.seq > afterSeq; });
    }

    inline std::vector<SimEvent> connectionsAt (SimulatedUnit& sim, const std::string& unit, long long afterSeq = 0)
    {
        return sim.events ([&unit, afterSeq] (const SimEvent& e)
        {
            return (e.kind == "http_accept" || e.kind == "http_request") && e.unit == unit && e.seq > afterSeq;
        });
    }

    inline long long lastSeq (SimulatedUnit& sim)
    {
        const auto all = sim.events();
        return all.empty() ? 0 : all.back().seq;
    }

    //==============================================================================
    // Units on loopback addresses of this process (found through their
    // announcements) and a test home; instances are declared after the
    // units, so that they go first.
    class OnLoopback : public ::testing::Test
    {
    protected:
        void TearDown() override
        {
            instances.clear();
            closeFreeWindows();
        }

        bool startUnits (const std::vector<SimUnitOptions>& specs)
        {
            SimulatedUnit::Options options;
            options.units = specs;
            options.maximumLifetimeSeconds = 240;
            return sim.start (options);
        }

        SimUnitOptions unit (const std::string& address, const std::string& serial, const std::string& extra = {}) const
        {
            return { address, serial, unitHttpPort, streamPort, "rate=20" + (extra.empty() ? extra : "," + extra) };
        }

        Instance& addInstance()
        {
            instances.push_back (std::make_unique<Instance>());
            return *instances.back();
        }

        TestHome home;
        TestSupport::ScopedEnvironmentVariable httpPort { "KSW_DEVICE_HTTP_PORT", std::to_string (unitHttpPort) };
        const int streamPort = SimulatedUnit::freeUdpPort();
        const std::string unitS = SimulatedUnit::loopbackAddress (0);
        const std::string unitT = SimulatedUnit::loopbackAddress (1);
        const std::string unitU = SimulatedUnit::loopbackAddress (2);
        const std::string nobody = SimulatedUnit::loopbackAddress (7);
        const std::string serialS = "1000000011";
        const std::string serialT = "1000000022";
        const std::string serialU = "1000000033";

        SimulatedUnit sim;
        std::deque<std::unique_ptr<Instance>> instances;
    };

    // Units on a network of their own, found by the discovery broadcast,
    // which lists them in the menu.
    class OnSubnet : public OnLoopback
    {
    protected:
        void SetUp() override
        {
            if (! network.isAvailable())
                GTEST_SKIP() << "no network namespaces here: " << network.error();

            subnet = network.addSubnet (1, 3);
            ASSERT_NE (subnet, nullptr) << network.error();
        }

        void TearDown() override
        {
            OnLoopback::TearDown();
            network.removeAll();
        }

        SimulatedUnit* startSubnetUnits (const std::vector<std::pair<std::string, std::string>>& serialsAndExtras)
        {
            std::vector<SimUnitOptions> specs;

            for (size_t i = 0; i < serialsAndExtras.size(); ++i)
            {
                const auto& extra = serialsAndExtras[i].second;
                specs.push_back ({ host (i), serialsAndExtras[i].first, unitHttpPort, streamPort,
                                   "rate=20,announce=off" + (extra.empty() ? extra : "," + extra) });
            }

            units = network.startUnits (*subnet, specs);
            return units;
        }

        std::string host (size_t index) const { return subnet->hosts[index]; }

        TestSupport::NetworkNamespaces network;
        const TestSupport::NetworkNamespaces::Subnet* subnet = nullptr;
        SimulatedUnit* units = nullptr;
    };
} // namespace DeviceMenuTests
