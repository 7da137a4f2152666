// "device_settings.xml" as hosts produce it: the built VST3 bundle, loaded
// by the host probe, finds simulated units on a subnet of network
// namespaces by its own discovery once its editor has been opened, and the
// host's state save then leaves the units found in the file under the
// user's configuration folder. Two hosts running at once share that file.

#include "tests/support/NetworkNamespaces.h"
#include "tests/tools/HostProbeRunner.h"

#include <gtest/gtest.h>

#include <juce_audio_processors/juce_audio_processors.h>

#include <algorithm>
#include <set>
#include <thread>

namespace ToolTests
{
    namespace
    {
        using TestSupport::NetworkNamespaces;
        using TestSupport::SimUnitOptions;

        const std::string serialS = "1000000011";
        const std::string serialT = "1000000022";
        constexpr int unitHttpPort = 8080;

        // A lone instance's first attempt: the discovery sweep's windows,
        // the identity and port pages, the stream's first datagram; with
        // slack for a busy machine. Only ever waited for in full when the
        // link never comes up.
        const char* const linkUpMs = "20000";

        struct SavedUnits
        {
            juce::String deviceIp;
            juce::String serial;
            std::vector<std::pair<juce::String, juce::String>> list;

            std::set<std::string> listed() const
            {
                std::set<std::string> units;

                for (const auto& [ip, serial] : list)
                    units.insert (ip.toStdString() + "/" + serial.toStdString());

                return units;
            }
        };

        // What the last "get-state" of a run saved: the block's root DEVICE_IP
        // and SERIAL and its device list, in order.
        std::optional<SavedUnits> lastSavedUnits (const ProbeRun& run)
        {
            const auto states = run.recordsOf ("get-state");

            if (states.empty())
                return std::nullopt;

            const auto xml = juce::parseXML (states.back()["xml"].toString());

            if (xml == nullptr)
                return std::nullopt;

            SavedUnits saved { xml->getStringAttribute ("DEVICE_IP"), xml->getStringAttribute ("SERIAL"), {} };

            if (const auto* list = xml->getChildByName ("DEVICE_IP_LIST"))
                for (const auto* entry : list->getChildWithTagNameIterator ("DEVICE_IP"))
                    saved.list.emplace_back (entry->getStringAttribute ("DEVICE_IP"), entry->getStringAttribute ("SERIAL"));

            return saved;
        }

        // The file's layout written out: declaration, empty line, two spaces
        // per level, CR LF line ends.
        juce::String expectedFileText (const SavedUnits& saved)
        {
            juce::String text;
            text << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
                 << "\r\n"
                 << "<KSWState DEVICE_IP=\"" << saved.deviceIp << "\" SERIAL=\"" << saved.serial << "\">\r\n"
                 << "  <DEVICE_IP_LIST>\r\n";

            for (const auto& [ip, serial] : saved.list)
                text << "    <DEVICE_IP DEVICE_IP=\"" << ip << "\" SERIAL=\"" << serial << "\"/>\r\n";

            text << "  </DEVICE_IP_LIST>\r\n"
                 << "</KSWState>\r\n";
            return text;
        }

        //==============================================================================
        class DeviceSettingsThroughTheHost : public ::testing::Test
        {
        protected:
            void SetUp() override
            {
                if (const auto problem = runner.displayProblem(); ! problem.empty())
                    GTEST_SKIP() << problem;

                if (! network.isAvailable())
                    GTEST_SKIP() << "no network namespaces here: " << network.error();

                subnet = network.addSubnet (1, 2);
                ASSERT_NE (subnet, nullptr) << network.error();

                std::vector<SimUnitOptions> units;

                for (const auto& serial : { serialS, serialT })
                    units.push_back ({ subnet->hosts[units.size()], serial, unitHttpPort, streamPort,
                                       "rate=20,announce=off" });

                ASSERT_NE (network.startUnits (*subnet, units), nullptr) << network.error();
            }

            void TearDown() override { network.removeAll(); }

            ProbeRun runHost (const juce::StringArray& steps) const
            {
                ProbeRunOptions options;
                options.needsDisplay = true;
                options.environment["KSW_DEVICE_HTTP_PORT"] = std::to_string (unitHttpPort);
                return runner.run (builtVst3Bundle(), steps, options);
            }

            // The editor once (the link may start), the stream of a bound
            // unit, then the host's save.
            ProbeRun runHostThroughADiscovery() const
            {
                return runHost ({ "editor", "300", "await", "UDP_CONNECTED=1", linkUpMs, "pump", "300", "get-state" });
            }

            std::set<std::string> bothUnits() const
            {
                return { subnet->hosts[0] + "/" + serialS, subnet->hosts[1] + "/" + serialT };
            }

            juce::File settingsFolder() const { return runner.configFolder().getChildFile ("Korvane/HLV"); }
            juce::File settingsFile() const { return settingsFolder().getChildFile ("device_settings.xml"); }

            juce::Array<juce::File> folderContent() const
            {
                return settingsFolder().findChildFiles (juce::File::findFilesAndDirectories, false, "*");
            }

            HostProbeRunner runner;
            const int streamPort = TestSupport::SimulatedUnit::freeUdpPort();
            NetworkNamespaces network;
            const NetworkNamespaces::Subnet* subnet = nullptr;
        };

        //==============================================================================
        TEST_F (DeviceSettingsThroughTheHost, AHostSaveAfterADiscoveryWritesTheUnitsFound)
        {
            // Without an editor the instance never looks for units.
            const auto before = runHost ({ "pump", "1500", "get-state" });
            ASSERT_TRUE (before.endedOk()) << before.describe();
            EXPECT_FALSE (settingsFolder().exists()) << "nothing is written before a unit is known";

            const auto run = runHostThroughADiscovery();
            ASSERT_TRUE (run.endedOk()) << run.describe();
            ASSERT_TRUE (static_cast<bool> (run.recordsOf ("await").at (0)["reached"])) << run.describe();

            const auto saved = lastSavedUnits (run);
            ASSERT_TRUE (saved.has_value()) << run.describe();
            EXPECT_EQ (saved->listed(), bothUnits());
            EXPECT_FALSE (saved->deviceIp.isEmpty());
            EXPECT_FALSE (saved->serial.isEmpty());

            EXPECT_EQ (settingsFile().loadFileAsString(), expectedFileText (*saved));
            EXPECT_EQ (folderContent(), juce::Array<juce::File> { settingsFile() }) << "no temporary file is left behind";
        }

        // Two hosts at once, both saving over and over while they wait for
        // the link: the file left is whole and the last save of one of them.
        TEST_F (DeviceSettingsThroughTheHost, TwoHostsAtOnceLeaveTheLastSaveOfOneOfThem)
        {
            ProbeRun runs[2];

            {
                std::thread second ([&] { runs[1] = runHostThroughADiscovery(); });
                runs[0] = runHostThroughADiscovery();
                second.join();
            }

            std::vector<juce::String> candidates;

            for (const auto& run : runs)
            {
                ASSERT_TRUE (run.endedOk()) << run.describe();
                ASSERT_TRUE (static_cast<bool> (run.recordsOf ("await").at (0)["reached"])) << run.describe();

                // Discovery answers go to port 4028, where both hosts listen
                // at once, and each answer reaches one of them only: a host
                // may have heard just one unit. What it saves is still whole.
                const auto saved = lastSavedUnits (run);
                ASSERT_TRUE (saved.has_value()) << run.describe();
                const auto listed = saved->listed();
                const auto units = bothUnits();
                EXPECT_FALSE (listed.empty());
                EXPECT_TRUE (std::includes (units.begin(), units.end(), listed.begin(), listed.end()))
                    << "a unit that is not on the network was saved";
                candidates.push_back (expectedFileText (*saved));
            }

            const auto text = settingsFile().loadFileAsString();
            EXPECT_TRUE (text == candidates[0] || text == candidates[1]) << text;
            EXPECT_EQ (folderContent(), juce::Array<juce::File> { settingsFile() }) << "no temporary file is left behind";
        }
    } // namespace
} // namespace ToolTests
