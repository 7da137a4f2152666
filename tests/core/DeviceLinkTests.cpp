// The device link end to end: real plug-in instances find, bind and keep
// simulated units over real sockets. Units that must be found by discovery
// broadcast live on a subnet of network namespaces joined to this test
// process; the others live on loopback addresses of this process and are
// found through their announcements (the sweep has no network to ask on
// loopback).
//
// Every wait is built from the product's own figures (the 5 s attempt
// interval, the 1.5 s announcement window, the 3 s heartbeat) with slack
// for a busy machine; none measures speed.

#include "tests/core/DeviceLinkTestSupport.h"

#include "modules/ksw_broadcast/Broadcast.h"
#include "modules/ksw_device_finder/DeviceFinder.h"
#include "modules/ksw_tcp_ip/TcpIp.h"
#include "platform/Sockets.h"
#include "plugin/core/UnitChoice.h"
#include "tests/support/SilentPeer.h"
#include "tests/support/NetworkNamespaces.h"

#include <gtest/gtest.h>

#include <iostream>
#include <optional>
#include <set>

namespace
{
    using namespace DeviceLinkTest;
    using KSW::DeviceList;
    using KSW::DeviceListEntry;
    using TestSupport::eventIs;
    using TestSupport::NetworkNamespaces;
    using TestSupport::SimUnitOptions;

    const std::string serialS = "1000000011";
    const std::string serialT = "1000000022";
    const std::string serialU = "1000000033";

    const juce::String keepingAwayFromS =
        "Saved device 1000000011 isn't on the network. Keeping your settings until it returns. Change Device switches"
        " to another unit (held settings are replaced unless you save a preset first).";

    std::string describe (const std::vector<juce::var>& values)
    {
        std::string text;

        for (const auto& value : values)
            text += "[" + value.toString().toStdString() + "] ";

        return text;
    }

    using TestSupport::SilentPeer;

    //==============================================================================
    // Instances and units on loopback addresses of this process.
    class DeviceLink : public ::testing::Test
    {
    protected:
        // Simulated units on loopback addresses of this process.
        bool startUnits (const std::vector<SimUnitOptions>& specs)
        {
            SimulatedUnit::Options options;
            options.units = specs;
            options.maximumLifetimeSeconds = 240;
            return sim.start (options);
        }

        SimUnitOptions unit (const std::string& address, const std::string& serial, const std::string& extra = {})
        {
            return { address, serial, unitHttpPort, streamPort, "rate=20" + (extra.empty() ? extra : "," + extra) };
        }

        // A fresh instance whose first tick has passed, with its editor open.
        PluginProcessor& instanceWithEditor()
        {
            auto& instance = instances.add();
            EXPECT_TRUE (Instances::waitUntilReady (instance));
            instances.openEditor (instance);
            return instance;
        }

        bool waitUntilBoundTo (PluginProcessor& instance, const std::string& address, int timeoutMs)
        {
            return pumpUntil ([&] { return isBoundTo (instance, address); }, timeoutMs);
        }

        // Bound, and the unit's first state has set the controls.
        bool waitUntilSettled (PluginProcessor& instance, const std::string& address, int timeoutMs)
        {
            return pumpUntil ([&]
            {
                return isBoundTo (instance, address) && ! static_cast<bool> (rootOf (instance)[ids::PLUGIN_INIT]);
            }, timeoutMs);
        }

        TestSupport::TemporaryUserFolders folders;
        TestSupport::ScopedEnvironmentVariable httpPort { "KSW_DEVICE_HTTP_PORT", std::to_string (unitHttpPort) };
        TestSupport::ScopedEnvironmentVariable display { "DISPLAY", std::string (hiddenEditorDisplay) };
        const int streamPort = SimulatedUnit::freeUdpPort();

        const std::string unitS = SimulatedUnit::loopbackAddress (0);
        const std::string unitT = SimulatedUnit::loopbackAddress (1);
        const std::string unitU = SimulatedUnit::loopbackAddress (2);

        // Declared before the instances: units outlive the instances that talk to them.
        SimulatedUnit sim;
        Instances instances;
    };

    //==============================================================================
    // Units on a subnet of their own, reached by the discovery broadcast.
    class DeviceLinkOnSubnet : public DeviceLink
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
            instances.closeAll();
            network.removeAll();
        }

        SimulatedUnit* startSubnetUnits (const std::vector<std::pair<std::string, std::string>>& serialsAndExtras)
        {
            std::vector<SimUnitOptions> specs;

            for (size_t i = 0; i < serialsAndExtras.size(); ++i)
                specs.push_back ({ host (i), serialsAndExtras[i].first, unitHttpPort, streamPort,
                                   "rate=20,announce=off" + (serialsAndExtras[i].second.empty() ? std::string()
                                                                                               : "," + serialsAndExtras[i].second) });

            return network.startUnits (*subnet, specs);
        }

        std::string host (size_t index) const { return subnet->hosts[index]; }

        NetworkNamespaces network;
        const NetworkNamespaces::Subnet* subnet = nullptr;
    };

    //==============================================================================
    TEST (UnitChoice, StrictAndLenientPickByTheHeldSerial)
    {
        const DeviceList twoUnits { { "10.0.0.2", "A" }, { "10.0.0.3", "B" } };

        struct Case
        {
            const char* name;
            DeviceList candidates;
            const char* held;
            std::optional<std::string> strictIp;
            std::optional<std::string> lenientIp;
        };

        const Case cases[] = {
            { "held unit listed second", twoUnits, "B", "10.0.0.3", "10.0.0.3" },
            { "held unit absent", twoUnits, "C", std::nullopt, "10.0.0.2" },
            { "nothing held", twoUnits, "", "10.0.0.2", "10.0.0.2" },
            { "no candidates", {}, "A", std::nullopt, std::nullopt },
            { "no candidates, nothing held", {}, "", std::nullopt, std::nullopt },
            { "serials compare exactly", { { "10.0.0.2", "b" } }, "B", std::nullopt, "10.0.0.2" },
        };

        for (const auto& c : cases)
        {
            SCOPED_TRACE (c.name);
            const auto strict = KSW::UnitChoice::strict (c.candidates, c.held);
            const auto lenient = KSW::UnitChoice::lenient (c.candidates, c.held);
            EXPECT_EQ (strict.has_value() ? std::optional<std::string> (strict->ip.toStdString()) : std::nullopt, c.strictIp);
            EXPECT_EQ (lenient.has_value() ? std::optional<std::string> (lenient->ip.toStdString()) : std::nullopt, c.lenientIp);
        }
    }

    //==============================================================================
    // No editor, no traffic.
    TEST_F (DeviceLinkOnSubnet, WithoutAnEditorTheUnitsHearNothing)
    {
        auto* subnetSim = startSubnetUnits ({ { serialT, "" } });
        ASSERT_NE (subnetSim, nullptr) << network.error();
        ASSERT_TRUE (startUnits ({ unit (unitS, serialS) })) << sim.error();

        auto& instance = instances.add();
        TestSupport::pumpFor (10000);

        EXPECT_TRUE (instance.isStateReady()) << "the timer ran all along";
        EXPECT_TRUE (trafficAt (*subnetSim, host (0)).empty());
        EXPECT_TRUE (trafficAt (sim, unitS).empty());
        EXPECT_TRUE (subnetSim->events (eventIs ("discovery_ignored")).empty());
    }

    //==============================================================================
    // With the editor open and no unit, an attempt follows every 5 s.
    TEST_F (DeviceLinkOnSubnet, WithoutAUnitAttemptsRecurAtTheAttemptInterval)
    {
        // Hears the discovery requests, answers nothing.
        auto* subnetSim = startSubnetUnits ({ { serialT, "discovery=off,stream=off" } });
        ASSERT_NE (subnetSim, nullptr) << network.error();

        // The ticks stamp the attempt time every interval also before any
        // editor (without an attempt); the editor opens half an interval
        // after such a stamp.
        auto& instance = instances.add();
        ASSERT_TRUE (Instances::waitUntilReady (instance));
        TestSupport::pumpFor (attemptIntervalMs / 2);
        const auto editorOpened = Clock::now();
        instances.openEditor (instance);

        ASSERT_TRUE (instance.isReconnectInFlight()) << "the first editor starts an attempt";
        ASSERT_TRUE (pumpUntil ([&] { return ! instance.isReconnectInFlight(); }, attemptMs));
        const auto firstAttemptEnded = Clock::now();

        const auto requests = [&] { return subnetSim->events (eventIs ("discovery_request", host (0))); };
        constexpr std::size_t wanted = 4;
        ASSERT_TRUE (pumpUntil ([&] { return requests().size() >= wanted; }, (int) wanted * nextAttemptMs));

        const auto seen = requests();
        std::vector<double> gaps;

        for (size_t i = 1; i < wanted; ++i)
            gaps.push_back (seen[i].timeMs - seen[i - 1].timeMs);

        // The editor's kick is not stamped: the next attempt follows the
        // first one's end as soon as an interval has passed since the last
        // stamp, not an interval after the editor's attempt.
        const auto nextStampDue = editorOpened + std::chrono::milliseconds (attemptIntervalMs / 2);
        const auto secondDueBy = std::max (firstAttemptEnded, nextStampDue) + std::chrono::milliseconds (tickMs + 1000);
        EXPECT_LE (seen[1].time(), secondDueBy) << "second attempt " << gaps[0] << " ms after the first";

        // From then on one attempt per interval, started on a 500 ms tick.
        for (size_t i = 1; i < gaps.size(); ++i)
        {
            SCOPED_TRACE ("gap " + std::to_string (i) + ": " + std::to_string (gaps[i]) + " ms");
            EXPECT_GE (gaps[i], attemptIntervalMs - 100);
            EXPECT_LE (gaps[i], attemptIntervalMs + tickMs + slackMs / 2);
        }
    }

    //==============================================================================
    // One unit: found, bound, and followed.
    TEST_F (DeviceLink, AUnitIsBoundAndItsFirstStateSetsTheControls)
    {
        ASSERT_TRUE (startUnits ({ unit (unitT, serialT) })) << sim.error();

        for (const auto& [control, value] : { std::pair { 1, "101" }, { 2, "2.5" }, { 3, "130" }, { 5, "250" } })
            ASSERT_TRUE (sim.run ("set " + unitT + " " + std::to_string (control) + " " + value));

        auto& instance = instanceWithEditor();
        ASSERT_TRUE (waitUntilSettled (instance, unitT, attemptMs)) << textOf (instance, ids::DEVICE_IP);

        EXPECT_EQ ((int) rootOf (instance)[ids::DEVICE_PORT], streamPort) << "the port comes from the unit's info page";
        EXPECT_EQ (textOf (instance, ids::SERIAL), serialT);
        EXPECT_FALSE ((bool) rootOf (instance)[ids::DEVICE_FINDER_SEARCHING]);
        EXPECT_EQ (instance.currentIp.toStdString(), unitT);

        EXPECT_FLOAT_EQ (valueOf (instance, "1"), 101.0f);
        EXPECT_FLOAT_EQ (valueOf (instance, "2"), 2.5f);
        EXPECT_FLOAT_EQ (valueOf (instance, "3"), 130.0f);
        EXPECT_FLOAT_EQ (valueOf (instance, "5"), 250.0f);

        // The unit's own values never travel back to it.
        TestSupport::pumpFor (1000);
        EXPECT_TRUE (knobsAt (sim, unitT).empty());
    }

    //==============================================================================
    // A unit that goes away is let go of and taken back when it returns.
    TEST_F (DeviceLink, AUnitThatGoesAwayIsBoundAgainWhenItReturns)
    {
        ASSERT_TRUE (startUnits ({ unit (unitT, serialT) })) << sim.error();
        auto& instance = instanceWithEditor();
        ASSERT_TRUE (waitUntilSettled (instance, unitT, attemptMs));

        // The first scheduled sweep follows the binding at once and asks the
        // unit for its port when it ends (the attempt asked once before);
        // the unit leaves after that.
        ASSERT_TRUE (pumpUntil ([&]
        {
            int portQueries = 0;

            for (const auto& request : requestsAt (sim, unitT))
                portQueries += request.text ("path") == "/info" ? 1 : 0;

            return portQueries >= 2;
        }, 2 * tickMs + slackMs));
        TestSupport::pumpFor (tickMs);

        PropertyRecord record (rootOf (instance), { ids::UDP_CONNECTED, ids::UDP_CONNECTION_REASON, ids::DEVICE_IP,
                                                    ids::DEVICE_FINDER_SEARCHING });

        ASSERT_TRUE (sim.run ("down " + unitT));

        // The searching flag is set when the link goes down; each search
        // that then finds nothing clears it again as it ends.
        ASSERT_TRUE (pumpUntil ([&]
        {
            return ! (bool) rootOf (instance)[ids::CONNECTION] && record.everHad (ids::DEVICE_FINDER_SEARCHING, true);
        }, heartbeatTimeoutMs + slackMs));

        const auto reasons = record.valuesOf (ids::UDP_CONNECTION_REASON);
        ASSERT_FALSE (reasons.empty());
        EXPECT_EQ (reasons.front().toString(), "Heartbeat timeout");
        EXPECT_EQ (textOf (instance, ids::DEVICE_IP), unitT) << "the address stays for the next attempt";
        EXPECT_FALSE (instance.isUnitBound());
        EXPECT_TRUE (instance.currentIp.isEmpty());

        // Attempts keep failing for a while; then the unit returns.
        TestSupport::pumpFor (attemptIntervalMs);
        const auto returned = lastSeq (sim);
        ASSERT_TRUE (sim.run ("up " + unitT));

        ASSERT_TRUE (waitUntilSettled (instance, unitT, nextAttemptMs)) << "bound again without any user action";

        const auto asked = requestsAt (sim, unitT, returned);
        ASSERT_FALSE (asked.empty());
        EXPECT_EQ (asked.front().text ("path"), "/dinfo") << "the unit is asked who it is before anything else";
        EXPECT_TRUE (record.valuesOf (ids::DEVICE_IP).empty()) << "the address never changed: " << describe (record.valuesOf (ids::DEVICE_IP));
    }

    //==============================================================================
    // A unit restarts and streams to another port, answering again at once:
    // every instance bound to it follows it to the new port, without letting
    // go of it, within an attempt interval of its return. A lone instance's
    // scheduled sweep asks the unit's port too, but only after its 15 s
    // interval; instances that share a process listen to announcements and
    // never ask it there. Parameter: the instances in the process.
    class DeviceLinkStreamPortMove : public DeviceLink, public ::testing::WithParamInterface<int>
    {
    };

    TEST_P (DeviceLinkStreamPortMove, BoundInstancesFollowAUnitThatRestartsOnANewStreamPort)
    {
        ASSERT_TRUE (startUnits ({ unit (unitT, serialT) })) << sim.error();

        int newPort = 0;

        for (int attempt = 0; attempt < 20 && (newPort <= 0 || newPort == streamPort); ++attempt)
            newPort = SimulatedUnit::freeUdpPort();

        ASSERT_TRUE (newPort > 0 && newPort != streamPort);

        std::vector<PluginProcessor*> bound;

        for (int i = 0; i < GetParam(); ++i)
            bound.push_back (&instances.add());

        for (auto* instance : bound)
        {
            ASSERT_TRUE (Instances::waitUntilReady (*instance));
            instances.openEditor (*instance);
        }

        for (auto* instance : bound)
            ASSERT_TRUE (waitUntilSettled (*instance, unitT, 2 * attemptMs)) << textOf (*instance, ids::DEVICE_IP);

        // A lone instance's first sweep follows its binding at once and asks
        // the unit's port as it ends; the restart comes after it, so the
        // next sweep is a whole sweep interval away.
        if (bound.size() == 1)
        {
            ASSERT_TRUE (pumpUntil ([&]
            {
                int portQueries = 0;

                for (const auto& request : requestsAt (sim, unitT))
                    portQueries += request.text ("path") == "/info" ? 1 : 0;

                return portQueries >= 2;
            }, 2 * tickMs + slackMs));
            TestSupport::pumpFor (tickMs);
        }

        // A binding's first state sets off a check that the unit answers. A
        // unit taken down under that check is rightly let go of and searched
        // for again, not followed; the restart comes once every check is done.
        ASSERT_TRUE (pumpUntil ([&]
        {
            return std::none_of (bound.begin(), bound.end(), [] (PluginProcessor* instance) { return instance->isLinkCheckPending(); });
        }, slackMs));
        TestSupport::pumpFor (tickMs);

        for (auto* instance : bound)
            ASSERT_TRUE (isBoundTo (*instance, unitT));

        std::vector<std::unique_ptr<PropertyRecord>> records;

        for (auto* instance : bound)
            records.push_back (std::make_unique<PropertyRecord> (rootOf (*instance), std::vector<juce::Identifier> { ids::DEVICE_IP, ids::UDP_CONNECTED }));

        // Down for less than the heartbeat: when the instances notice the
        // silence, the unit already answers again, from its new port.
        ASSERT_TRUE (sim.run ("down " + unitT));
        ASSERT_TRUE (sim.run ("port " + unitT + " " + std::to_string (newPort)));
        TestSupport::pumpFor (1000);
        ASSERT_TRUE (sim.run ("up " + unitT));

        const auto followed = [&]
        {
            return std::all_of (bound.begin(), bound.end(), [&] (PluginProcessor* instance)
            {
                return isBoundTo (*instance, unitT) && (int) rootOf (*instance)[ids::DEVICE_PORT] == newPort;
            });
        };

        ASSERT_TRUE (pumpUntil (followed, attemptIntervalMs + slackMs))
            << "DEVICE_PORT " << textOf (*bound.front(), ids::DEVICE_PORT) << " while the unit streams to " << newPort
            << "; UDP_CONNECTED " << textOf (*bound.front(), ids::UDP_CONNECTED);

        // The state the unit streams now reaches every instance: a control
        // turned on the unit's front panel takes the parameter.
        ASSERT_TRUE (sim.run ("override " + unitT + " 1 on"));
        ASSERT_TRUE (sim.run ("set " + unitT + " 1 77"));

        for (size_t i = 0; i < bound.size(); ++i)
        {
            SCOPED_TRACE ("instance " + std::to_string (i));
            EXPECT_TRUE (pumpUntil ([&] { return valueOf (*bound[i], "1") == 77.0f; }, slackMs));
            EXPECT_TRUE (records[i]->everHad (ids::UDP_CONNECTED, false)) << "the stream was lost on the old port; UDP_CONNECTED became "
                << describe (records[i]->valuesOf (ids::UDP_CONNECTED));
            EXPECT_TRUE (records[i]->valuesOf (ids::DEVICE_IP).empty())
                << "the unit was followed, not let go of: " << describe (records[i]->valuesOf (ids::DEVICE_IP));
        }
    }

    INSTANTIATE_TEST_SUITE_P (InstancesInTheProcess, DeviceLinkStreamPortMove, ::testing::Values (1, 2),
                              [] (const ::testing::TestParamInfo<int>& instancesInProcess)
                              { return instancesInProcess.param == 1 ? std::string ("OneInstance") : std::string ("TwoInstances"); });

    //==============================================================================
    // A restored project's values go to its own unit, once, and to no other.
    TEST_F (DeviceLinkOnSubnet, ARestoredProjectGoesToItsOwnUnitOnceAndToNoOther)
    {
        auto* units = startSubnetUnits ({ { serialS, "" }, { serialT, "" } });
        ASSERT_NE (units, nullptr) << network.error();
        const auto addressS = host (0);
        const auto addressT = host (1);

        auto& instance = instances.add();
        const auto project = projectOf (serialS);
        ASSERT_TRUE (Instances::restore (instance, project));
        instances.openEditor (instance);

        ASSERT_TRUE (pumpUntil ([&] { return isBoundTo (instance, addressS) && ! instance.isRestorePending(); }, nextAttemptMs));
        ASSERT_TRUE (pumpUntil ([&] { return ! knobsAt (*units, addressS).empty(); }, slackMs));

        // Time for anything more that might have been on its way.
        TestSupport::pumpFor (1500);

        const auto knobs = knobsAt (*units, addressS);
        ASSERT_EQ (knobs.size(), 1u) << "exactly one request";

        const std::map<std::string, std::string> expected {
            { "0", "1" }, { "1", "11.5" }, { "2", "22" }, { "3", "33.25" }, { "4", "44" }, { "5", "55" }, { "6", "66.75" }, { "7", "77" },
        };
        EXPECT_EQ (pairsOf (knobs.front()), expected) << knobs.front().line;

        EXPECT_TRUE (knobsAt (*units, addressT).empty()) << "the other unit hears no control change";

        // The instance kept its settings: nothing from the unit overwrote them.
        for (const auto& [id, value] : project.values)
            EXPECT_FLOAT_EQ (valueOf (instance, id), (float) value) << id;
    }

    //==============================================================================
    // Two instances keep away from other units while theirs is absent.
    TEST_F (DeviceLink, TwoInstancesKeepAwayFromOtherUnitsUntilTheSavedOneAnnounces)
    {
        ASSERT_TRUE (startUnits ({ unit (unitS, serialS, "up=off"), unit (unitT, serialT), unit (unitU, serialU) })) << sim.error();

        auto& first = instances.add();
        auto& second = instances.add();

        for (auto* instance : { &first, &second })
        {
            ASSERT_TRUE (Instances::restore (*instance, projectOf (serialS)));
            instances.openEditor (*instance);
        }

        const auto listedUnits = [] (PluginProcessor& instance)
        {
            std::set<std::string> listed;

            for (const auto& entry : KSW::readDeviceList (rootOf (instance).getChildWithName (ids::DEVICE_IP_LIST)))
                listed.insert (entry.ip.toStdString() + "/" + entry.serial.toStdString());

            return listed;
        };

        const std::set<std::string> tAndU { unitT + "/" + serialT, unitU + "/" + serialU };

        for (auto* instance : { &first, &second })
        {
            SCOPED_TRACE (instance == &first ? "first" : "second");
            ASSERT_TRUE (pumpUntil ([&]
            {
                return rootOf (*instance)[ids::ARBITRATION_REASON].toString() == keepingAwayFromS && listedUnits (*instance) == tAndU;
            }, 2 * attemptMs)) << rootOf (*instance)[ids::ARBITRATION_REASON].toString();

            EXPECT_EQ (textOf (*instance, ids::DEVICE_IP), "");
            EXPECT_FALSE (instance->isUnitBound());
        }

        ASSERT_TRUE (sim.run ("up " + unitS));

        for (auto* instance : { &first, &second })
        {
            SCOPED_TRACE (instance == &first ? "first" : "second");
            EXPECT_TRUE (waitUntilBoundTo (*instance, unitS, nextAttemptMs));
            EXPECT_EQ (rootOf (*instance)[ids::ARBITRATION_REASON].toString(), "");
        }

        EXPECT_TRUE (knobsAt (sim, unitT).empty());
        EXPECT_TRUE (knobsAt (sim, unitU).empty());
    }

    //==============================================================================
    // A lone instance whose saved unit is absent takes no other unit, by
    // no path: neither the attempt's choice nor the search's own writes.
    TEST_F (DeviceLinkOnSubnet, ALoneInstanceKeepsItsSettingsUntilItsSavedUnitReturns)
    {
        auto* units = startSubnetUnits ({ { serialS, "up=off" }, { serialT, "" } });
        ASSERT_NE (units, nullptr) << network.error();
        const auto addressS = host (0);
        const auto addressT = host (1);

        auto& instance = instances.add();
        const auto project = projectOf (serialS);
        ASSERT_TRUE (Instances::restore (instance, project));

        PropertyRecord record (rootOf (instance), { ids::DEVICE_IP, ids::SERIAL, ids::CONNECTION });
        instances.openEditor (instance);

        // Two whole attempts that each hear T answer the discovery.
        const auto discoveryAtT = [&] { return units->events (eventIs ("discovery_request", addressT)).size(); };
        ASSERT_TRUE (pumpUntil ([&] { return discoveryAtT() >= 2; }, 2 * nextAttemptMs));
        TestSupport::pumpFor (sweepWindowsMs + 1000);

        EXPECT_TRUE (record.everHad (ids::CONNECTION, true)) << "the discovery module wrote CONNECTION while it looked around";
        EXPECT_FALSE (record.everHad (ids::DEVICE_IP, juce::String (addressT))) << describe (record.valuesOf (ids::DEVICE_IP));
        EXPECT_FALSE (record.everHad (ids::SERIAL, juce::String (serialT))) << describe (record.valuesOf (ids::SERIAL));
        EXPECT_FALSE (instance.isUnitBound());
        EXPECT_FALSE ((bool) rootOf (instance)[ids::CONNECTION]);
        EXPECT_TRUE (instance.isRestorePending());
        EXPECT_TRUE (knobsAt (*units, addressT).empty());

        for (const auto& [id, value] : project.values)
            EXPECT_FLOAT_EQ (valueOf (instance, id), (float) value) << id;

        // A project saved meanwhile still names the held unit.
        juce::MemoryBlock saved;
        instance.getStateInformation (saved);
        const auto xml = juce::AudioProcessor::getXmlFromBinary (saved.getData(), (int) saved.getSize());
        ASSERT_NE (xml, nullptr);
        EXPECT_EQ (xml->getStringAttribute ("SERIAL").toStdString(), serialS);

        // The saved unit returns: the attempts that kept going find it.
        ASSERT_TRUE (units->run ("up " + addressS));
        ASSERT_TRUE (pumpUntil ([&] { return isBoundTo (instance, addressS) && ! instance.isRestorePending(); },
                                2 * attemptIntervalMs + slackMs));
        ASSERT_TRUE (pumpUntil ([&] { return ! knobsAt (*units, addressS).empty(); }, slackMs));
        TestSupport::pumpFor (1000);

        ASSERT_EQ (knobsAt (*units, addressS).size(), 1u);
        EXPECT_EQ (pairsOf (knobsAt (*units, addressS).front()).size(), 8u);
        EXPECT_TRUE (knobsAt (*units, addressT).empty());
    }

    //==============================================================================
    // The host's bypass releases the unit; its end takes it back.
    TEST_F (DeviceLinkOnSubnet, AHostBypassReleasesTheUnitAndItsEndTakesItBack)
    {
        auto* units = startSubnetUnits ({ { serialS, "" } });
        ASSERT_NE (units, nullptr) << network.error();
        const auto addressS = host (0);

        auto& instance = instanceWithEditor();
        ASSERT_TRUE (waitUntilSettled (instance, addressS, nextAttemptMs));

        // The first scheduled sweep follows the binding at once; let it end.
        const auto discovery = [&] { return units->events (eventIs ("discovery_request", addressS)).size(); };
        const auto beforeSweep = discovery();
        ASSERT_TRUE (pumpUntil ([&] { return discovery() > beforeSweep; }, 2 * tickMs + slackMs));
        TestSupport::pumpFor (sweepWindowsMs + 1000);

        PropertyRecord record (rootOf (instance), { ids::UDP_CONNECTION_REASON, ids::DEVICE_FINDER_SEARCHING });
        ASSERT_TRUE (runHostBlocks (instance, true));
        ASSERT_TRUE (pumpUntil ([&] { return instance.isParked(); }, slackMs));
        const auto parkedAt = lastSeq (*units);

        const auto root = rootOf (instance);
        EXPECT_EQ (root[ids::DEVICE_IP].toString(), "");
        EXPECT_EQ ((int) root[ids::DEVICE_PORT], 0);
        EXPECT_FALSE ((bool) root[ids::CONNECTION]);
        EXPECT_FALSE (instance.isUnitBound());

        // Longer than an attempt interval and the stream's heartbeat: the
        // receiver's stop arrives, nothing looks for a unit, nothing is sent.
        TestSupport::pumpFor (attemptIntervalMs + tickMs);

        EXPECT_EQ (record.valuesOf (ids::UDP_CONNECTION_REASON).size(), 1u);
        EXPECT_TRUE (record.everHad (ids::UDP_CONNECTION_REASON, "Receiver stopped"));
        EXPECT_FALSE ((bool) rootOf (instance)[ids::DEVICE_FINDER_SEARCHING]) << describe (record.valuesOf (ids::DEVICE_FINDER_SEARCHING));
        EXPECT_TRUE (trafficAt (*units, addressS, parkedAt).empty()) << "a parked instance sends nothing";

        const auto unparkedAt = lastSeq (*units);
        const auto unparkTime = Clock::now();
        ASSERT_TRUE (runHostBlocks (instance, false));

        ASSERT_TRUE (pumpUntil ([&] { return ! requestsAt (*units, addressS, unparkedAt).empty(); }, sweepWindowsMs + slackMs));
        EXPECT_EQ (requestsAt (*units, addressS, unparkedAt).front().text ("path"), "/dinfo");
        std::cout << "[ measure  ] bypass off -> first identity request: " << msSince (unparkTime) << " ms\n";

        EXPECT_TRUE (waitUntilSettled (instance, addressS, nextAttemptMs));
    }

    //==============================================================================
    // "Rescan Devices" lets go of the unit and looks for it first.
    TEST_F (DeviceLink, ARescanLetsGoOfTheUnitAndFindsItFirst)
    {
        ASSERT_TRUE (startUnits ({ unit (unitS, serialS), unit (unitT, serialT) })) << sim.error();
        auto& instance = instanceWithEditor();

        ASSERT_TRUE (pumpUntil ([&] { return isBoundTo (instance, unitS) || isBoundTo (instance, unitT); }, attemptMs));
        const auto bound = textOf (instance, ids::DEVICE_IP);
        const auto boundSerial = textOf (instance, ids::SERIAL);

        PropertyRecord record (rootOf (instance), { ids::DEVICE_IP });
        instance.rescanDevices();

        EXPECT_EQ (textOf (instance, ids::DEVICE_IP), "") << "let go of at once";
        EXPECT_TRUE ((bool) rootOf (instance)[ids::DEVICE_FINDER_SEARCHING]);
        EXPECT_EQ (instance.getSavedSerial().toStdString(), boundSerial);

        ASSERT_TRUE (waitUntilBoundTo (instance, bound, nextAttemptMs));

        const auto addresses = record.valuesOf (ids::DEVICE_IP);
        ASSERT_GE (addresses.size(), 2u);
        EXPECT_EQ (addresses[0].toString(), "");
        EXPECT_EQ (addresses[1].toString().toStdString(), bound) << describe (addresses);
    }

    //==============================================================================
    // Closing an instance while its unit hangs mid-request.
    TEST_F (DeviceLink, ClosingWhileTheUnitHangsMidRequestEndsPromptly)
    {
        ASSERT_TRUE (startUnits ({ unit (unitT, serialT) })) << sim.error();
        auto& instance = instanceWithEditor();
        ASSERT_TRUE (waitUntilSettled (instance, unitT, attemptMs));

        // From now on the unit takes every request and never answers it.
        ASSERT_TRUE (sim.run ("fault " + unitT + " silent"));
        const auto hungFrom = lastSeq (sim);
        instance.rescanDevices();

        ASSERT_TRUE (pumpUntil ([&] { return ! sim.events ([&] (const SimEvent& e)
        {
            return e.kind == "http_silent" && e.unit == unitT && e.seq > hungFrom;
        }).empty(); }, attemptMs)) << "an attempt is waiting on the unit";

        const auto took = instances.close (instance);
        std::cout << "[ measure  ] closing with the unit hanging: " << took << " ms\n";
        EXPECT_LT (took, shutdownLimitMs);
    }

    //==============================================================================
    // A unit that accepts a few connections and then none: it answers who it
    // is and where it streams, and is gone when the instance probes it.
    class VanishingUnit
    {
    public:
        VanishingUnit (const std::string& address, const std::string& serial, int streamPortToName)
            : listener (Platform::listenTcp (address, unitHttpPort, 8)),
              identity (identityPage (serial)),
              info ("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n{\"port\": " + std::to_string (streamPortToName) + ", \"x\": 0}")
        {
            if (listener.ok())
                thread = std::thread ([this] { serve(); });
        }

        ~VanishingUnit()
        {
            stop = true;

            if (thread.joinable())
                thread.join();
        }

        bool isListening() const { return listener.ok(); }
        bool hasVanished() const { return vanished.load(); }

    private:
        static std::string identityPage (const std::string& serial)
        {
            std::string page = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n<html>HLV unit SNR: \"" + serial + "\" ";

            while (page.size() < 300)
                page += '.';

            return page + "</html>";
        }

        void serve()
        {
            // The identity read, then the port query; then nothing listens.
            for (int served = 0, waits = 0; served < 2 && ! stop && waits < 600; ++waits)
            {
                auto connection = Platform::acceptTcp (listener.socket, 100, &stop);

                if (connection.status == Platform::IoStatus::timedOut)
                    continue;

                if (connection.status != Platform::IoStatus::ok)
                    return;

                const auto request = readRequest (connection.socket);

                if (request.find ("GET /dinfo ") == 0)
                {
                    send (connection.socket, identity);
                }
                else if (request.find ("GET /info ") == 0)
                {
                    // Gone before the reply is complete: the probe that follows finds nobody.
                    listener.socket.close();
                    vanished = true;
                    send (connection.socket, info);
                    return;
                }

                ++served;
            }
        }

        static std::string readRequest (Platform::SocketHandle& connection)
        {
            std::string received;
            char buffer[512];

            for (int reads = 0; reads < 50 && received.find ("\r\n\r\n") == std::string::npos; ++reads)
            {
                const auto piece = Platform::receiveSome (connection, buffer, sizeof (buffer), 2000);

                if (piece.status != Platform::IoStatus::ok)
                    break;

                received.append (buffer, piece.bytesReceived);
            }

            return received;
        }

        static void send (Platform::SocketHandle& connection, const std::string& text)
        {
            Platform::sendAll (connection, text.data(), text.size(), 2000);
        }

        Platform::OpenResult listener;
        const std::string identity;
        const std::string info;
        std::atomic<bool> stop { false };
        std::atomic<bool> vanished { false };
        std::thread thread;
    };

    // Announces a loopback address on the announcement port, as a unit does.
    class Announcer
    {
    public:
        explicit Announcer (const std::string& address)
            : socket (Platform::openUdp (juce::String (address), 0, {}))
        {
            thread = std::thread ([this]
            {
                for (int sent = 0; sent < 200 && ! stop; ++sent)
                {
                    const std::string text = "{\"device\":\"HLV\"}";
                    Platform::sendDatagram (socket.socket, juce::String ("127.0.0.1"), 50002, text.data(), text.size());
                    std::this_thread::sleep_for (std::chrono::milliseconds (100));
                }
            });
        }

        ~Announcer()
        {
            stop = true;
            thread.join();
        }

    private:
        Platform::OpenResult socket;
        std::atomic<bool> stop { false };
        std::thread thread;
    };

    // The unit found by an attempt stops answering before the instance's
    // probe: nothing is bound, the instance is not left "connected", it
    // keeps looking, and the restored values wait for the unit.
    TEST_F (DeviceLink, AUnitLostWhileItIsBeingBoundLeavesTheInstanceLookingAndItsValuesPending)
    {
        auto& instance = instances.add();
        const auto project = projectOf (serialS);
        ASSERT_TRUE (Instances::restore (instance, project));
        PropertyRecord record (rootOf (instance), { ids::DEVICE_IP, ids::CONNECTION, ids::DEVICE_FINDER_SEARCHING });

        {
            VanishingUnit vanishing (unitS, serialS, streamPort);
            ASSERT_TRUE (vanishing.isListening());
            Announcer announcer (unitS);

            instances.openEditor (instance);
            ASSERT_TRUE (pumpUntil ([&] { return vanishing.hasVanished(); }, attemptMs));
            ASSERT_TRUE (pumpUntil ([&] { return ! instance.isReconnectInFlight(); }, slackMs));
        }

        EXPECT_FALSE (record.everHad (ids::CONNECTION, true)) << describe (record.valuesOf (ids::CONNECTION));
        EXPECT_FALSE ((bool) rootOf (instance)[ids::CONNECTION]);
        EXPECT_EQ (textOf (instance, ids::DEVICE_IP), "");
        EXPECT_FALSE (instance.isUnitBound());
        EXPECT_TRUE (instance.isRestorePending());

        // The attempt's own search ended with "not searching"; the unit's
        // loss set the instance looking again. Read from the record, not the
        // tree: the next attempt may already be under way (the first one
        // came from the editor, so the scheduler starts the next at its
        // next tick), and its search ends with "not searching" too.
        const auto searching = record.valuesOf (ids::DEVICE_FINDER_SEARCHING);
        ASSERT_GE (searching.size(), 2u) << describe (searching);
        EXPECT_FALSE ((bool) searching[0]) << describe (searching);
        EXPECT_TRUE ((bool) searching[1]) << describe (searching);

        // The real unit comes up at that address: the next attempt binds it
        // and it gets the project's values, once.
        ASSERT_TRUE (startUnits ({ unit (unitS, serialS) })) << sim.error();
        ASSERT_TRUE (pumpUntil ([&] { return isBoundTo (instance, unitS) && ! instance.isRestorePending(); }, nextAttemptMs));
        ASSERT_TRUE (pumpUntil ([&] { return ! knobsAt (sim, unitS).empty(); }, slackMs));
        TestSupport::pumpFor (500);

        ASSERT_EQ (knobsAt (sim, unitS).size(), 1u);
        EXPECT_EQ (pairsOf (knobsAt (sim, unitS).front()).at ("1"), "11.5");
    }

    //==============================================================================
    // Units that answer the discovery but cannot say who they are: a failed
    // identity read is never taken for a serial, so neither is bound.
    TEST_F (DeviceLinkOnSubnet, AFailedIdentityReadIsNeverAUnit)
    {
        auto* units = startSubnetUnits ({ { serialS, "stream=off" }, { serialT, "stream=off" } });
        ASSERT_NE (units, nullptr) << network.error();

        for (size_t i = 0; i < 2; ++i)
            ASSERT_TRUE (units->run ("fault " + host (i) + " 500 path=/dinfo"));

        auto& instance = instances.add();
        PropertyRecord record (rootOf (instance), { ids::SERIAL, ids::DEVICE_IP });
        ASSERT_TRUE (Instances::waitUntilReady (instance));
        instances.openEditor (instance);

        const auto discovery = [&] { return units->events (eventIs ("discovery_request", host (0))).size(); };
        ASSERT_TRUE (pumpUntil ([&] { return discovery() >= 2; }, 2 * nextAttemptMs));
        ASSERT_TRUE (pumpUntil ([&] { return ! instance.isReconnectInFlight(); }, attemptMs));

        EXPECT_FALSE (record.everHad (ids::SERIAL, "Error")) << describe (record.valuesOf (ids::SERIAL));
        EXPECT_FALSE (instance.isUnitBound());
        EXPECT_FALSE ((bool) rootOf (instance)[ids::CONNECTION]);

        for (size_t i = 0; i < 2; ++i)
            for (const auto& request : requestsAt (*units, host (i)))
                EXPECT_EQ (request.text ("path"), "/dinfo") << "no unit was taken far enough to be asked for its port";
    }

    //==============================================================================
    // The device search of an instance that holds a unit's settings
    // publishes no other unit, also when that unit is the only one there.
    TEST_F (DeviceLinkOnSubnet, TheSearchForAHeldUnitPublishesNoOtherUnit)
    {
        auto* units = startSubnetUnits ({ { serialT, "stream=off" } });
        ASSERT_NE (units, nullptr) << network.error();

        juce::ValueTree root ("HLV");
        root.setProperty (ids::DEVICE_NAME, "HLV", nullptr);
        root.setProperty (ids::HTTP_PORT, unitHttpPort, nullptr);

        KSW::Broadcast broadcast ("HLV", root);
        KSW::TcpIp tcpIp ("HLV", root);
        KSW::DeviceFinder finder (&tcpIp, &broadcast, root);
        PropertyRecord record (root, { ids::DEVICE_IP, ids::SERIAL, ids::DEVICE_PORT, ids::CONNECTION,
                                       ids::SERIAL_ALERT_WRONG_SERIAL });

        // Runs one search off the message thread and applies what it published.
        const auto search = [&] (const std::string& held)
        {
            int result = 0;
            EXPECT_TRUE (TestSupport::runOffMessageThread ([&] { result = finder.findDevice (juce::String (held)); },
                                                           2 * attemptMs));
            TestSupport::pumpFor (200);
            return result;
        };

        // The held unit is absent: T is only recorded as another unit.
        root.setProperty (ids::SERIAL, juce::String (serialT), nullptr);   // what a sweep may have left there
        record.changes.clear();
        EXPECT_EQ (search (serialS), 1);
        EXPECT_TRUE (record.valuesOf (ids::DEVICE_IP).empty()) << describe (record.valuesOf (ids::DEVICE_IP));
        EXPECT_TRUE (record.valuesOf (ids::SERIAL).empty()) << describe (record.valuesOf (ids::SERIAL));
        EXPECT_TRUE (record.valuesOf (ids::DEVICE_PORT).empty());

        // The sweep's own integer 1 says a unit answered; the search's own
        // true would say one was found.
        for (const auto& connection : record.valuesOf (ids::CONNECTION))
            EXPECT_FALSE (connection.isBool() && (bool) connection);

        EXPECT_TRUE (record.everHad (ids::SERIAL_ALERT_WRONG_SERIAL, true));
        EXPECT_EQ (root.getChildWithName (ids::SERIAL_ARRAY).getChildWithName (ids::SERIAL_ARRAY_ITEM)[ids::SERIAL].toString().toStdString(),
                   serialT);

        // Held T itself: found and published as the search always did.
        record.changes.clear();
        EXPECT_EQ (search (serialT), 1);
        EXPECT_EQ (root[ids::DEVICE_IP].toString().toStdString(), host (0));
        EXPECT_TRUE ((bool) root[ids::CONNECTION]);
    }

    //==============================================================================
    // Every device switch is answered exactly once, on the message thread
    // and never from within the call: also one whose probe outcome comes
    // back after a later change of the link has made it stale.
    TEST_F (DeviceLink, EverySwitchIsAnsweredOnce)
    {
        using Outcome = PluginProcessor::ConnectOutcome;

        ASSERT_TRUE (startUnits ({ unit (unitT, serialT, "announce=off") })) << sim.error();
        const auto silent = SimulatedUnit::loopbackAddress (5);
        SilentPeer peer (silent, unitHttpPort);
        ASSERT_TRUE (peer.ready());

        // Each request's answers, in the order they came.
        struct Answers
        {
            std::vector<std::vector<Outcome>> perRequest;
            bool offMessageThread = false;

            PluginProcessor::ConnectCompletion next()
            {
                perRequest.emplace_back();
                return [this, index = perRequest.size() - 1] (Outcome outcome)
                {
                    offMessageThread = offMessageThread || ! juce::MessageManager::existsAndIsCurrentThread();
                    perRequest[index].push_back (outcome);
                };
            }

            bool allAnswered() const
            {
                return std::all_of (perRequest.begin(), perRequest.end(), [] (const auto& answers) { return ! answers.empty(); });
            }
        };

        struct Case
        {
            const char* what;
            std::function<void (PluginProcessor&, Answers&)> whileTheProbeIsOut;
            std::vector<Outcome> expected;   // per request, the silent switch first
        };

        const Case cases[] = {
            { "nothing", [] (PluginProcessor&, Answers&) {}, { Outcome::noAnswer } },
            { "another switch", [this] (PluginProcessor& instance, Answers& answers)
              {
                  instance.connectToDevice (juce::String (unitT), true, answers.next());
              }, { Outcome::superseded, Outcome::answered } },
            { "an unbind", [] (PluginProcessor& instance, Answers& answers)
              {
                  instance.connectToDevice ({}, true, answers.next());
              }, { Outcome::superseded, Outcome::noAnswer } },
            { "a rescan", [] (PluginProcessor& instance, Answers&) { instance.rescanDevices(); }, { Outcome::superseded } },
            { "the host's bypass", [] (PluginProcessor& instance, Answers&)
              {
                  EXPECT_TRUE (runHostBlocks (instance, true));
              }, { Outcome::superseded } },
            { "the instance closing", [this] (PluginProcessor& instance, Answers&)
              {
                  instances.close (instance);
              }, { Outcome::superseded } },
        };

        for (const auto& c : cases)
        {
            SCOPED_TRACE (c.what);
            Answers answers;
            auto& instance = instanceWithEditor();

            instance.connectToDevice (juce::String (silent), true, answers.next());
            c.whileTheProbeIsOut (instance, answers);
            EXPECT_TRUE (std::all_of (answers.perRequest.begin(), answers.perRequest.end(),
                                      [] (const auto& a) { return a.empty(); })) << "answered from within the call";

            // The silent peer's probe gives up after its 5 s.
            ASSERT_TRUE (pumpUntil ([&] { return answers.allAnswered(); }, 5000 + slackMs));
            TestSupport::pumpFor (300);

            ASSERT_EQ (answers.perRequest.size(), c.expected.size());

            for (size_t i = 0; i < c.expected.size(); ++i)
            {
                SCOPED_TRACE ("request " + std::to_string (i));
                ASSERT_EQ (answers.perRequest[i].size(), 1u) << "answered once";
                EXPECT_EQ (answers.perRequest[i].front(), c.expected[i]);
            }

            EXPECT_FALSE (answers.offMessageThread);
            instances.closeAll();
        }
    }

    //==============================================================================
    // The user switches to a unit that takes the connection but cannot say
    // who it is. Its serial is what the instance would look for from then on,
    // so without it the switch reached no unit: it is answered as such, the
    // unit's address never becomes the instance's, and the instance stays
    // with the unit whose settings it holds, as the user is told. Once the
    // unit can say who it is, the same switch takes it for good.
    TEST_F (DeviceLink, ASwitchToAUnitThatCannotSayWhoItIsKeepsTheHeldUnit)
    {
        using Outcome = PluginProcessor::ConnectOutcome;

        ASSERT_TRUE (startUnits ({ unit (unitS, serialS), unit (unitT, serialT) })) << sim.error();

        // Two instances share the process, as in a host's project: both find
        // their unit through the announcements.
        auto& instance = instances.add();
        auto& bystander = instances.add();

        for (auto* each : { &instance, &bystander })
        {
            ASSERT_TRUE (Instances::restore (*each, projectOf (serialS)));
            instances.openEditor (*each);
        }

        ASSERT_TRUE (pumpUntil ([&] { return isBoundTo (instance, unitS) && ! instance.isRestorePending(); }, 2 * attemptMs));

        const auto switchTo = [&] (const std::string& address)
        {
            std::optional<Outcome> outcome;
            instance.connectToDevice (juce::String (address), true, [&outcome] (Outcome o) { outcome = o; });

            // The reachability probe, then an identity read that may wait out its silence.
            EXPECT_TRUE (pumpUntil ([&] { return outcome.has_value(); }, 5000 + 2000 + slackMs));
            return outcome;
        };

        const struct
        {
            const char* what;
            const char* fault;
        } cases[] = {
            { "its identity page hangs", "silent path=/dinfo" },
            { "its identity page fails", "500 path=/dinfo" },
        };

        for (const auto& c : cases)
        {
            SCOPED_TRACE (c.what);
            ASSERT_TRUE (sim.run ("fault " + unitT + " " + c.fault));
            PropertyRecord record (rootOf (instance), { ids::DEVICE_IP, ids::SERIAL });

            const auto outcome = switchTo (unitT);
            ASSERT_TRUE (outcome.has_value());
            EXPECT_EQ (*outcome, Outcome::noAnswer) << "a unit that cannot say who it is was reported as switched to";
            EXPECT_EQ (instance.getSavedSerial().toStdString(), serialS);
            EXPECT_FALSE (record.everHad (ids::DEVICE_IP, juce::String (unitT))) << describe (record.valuesOf (ids::DEVICE_IP));
            EXPECT_FALSE (record.everHad (ids::SERIAL, juce::String (serialT))) << describe (record.valuesOf (ids::SERIAL));

            // "Staying on the current device".
            EXPECT_TRUE (waitUntilBoundTo (instance, unitS, nextAttemptMs));
            EXPECT_EQ (instance.getSavedSerial().toStdString(), serialS);
            ASSERT_TRUE (sim.run ("fault " + unitT + " clear"));
        }

        // The unit says who it is again: the switch takes it, and the
        // instance stays there.
        const auto outcome = switchTo (unitT);
        ASSERT_TRUE (outcome.has_value());
        EXPECT_EQ (*outcome, Outcome::answered);
        ASSERT_TRUE (waitUntilBoundTo (instance, unitT, nextAttemptMs));
        EXPECT_EQ (instance.getSavedSerial().toStdString(), serialT);
        EXPECT_EQ (textOf (instance, ids::SERIAL), serialT);

        PropertyRecord afterwards (rootOf (instance), { ids::DEVICE_IP });
        TestSupport::pumpFor (attemptIntervalMs + tickMs);
        EXPECT_TRUE (isBoundTo (instance, unitT));
        EXPECT_TRUE (afterwards.valuesOf (ids::DEVICE_IP).empty()) << describe (afterwards.valuesOf (ids::DEVICE_IP));
        EXPECT_TRUE (isBoundTo (bystander, unitS)) << "the other instance's unit is its own business";
    }
} // namespace
