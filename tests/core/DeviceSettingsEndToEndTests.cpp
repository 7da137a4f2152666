// "device_settings.xml" end to end: real plug-in instances open their
// editors, find simulated units on a subnet of network namespaces by their
// own discovery, and a host's state save then leaves the units they found in
// the file under the user's application-data folder, the whole file
// replaced in one step at every save.
//
// Every wait is built from the product's own figures (the attempt and sweep
// intervals, the discovery and announcement windows) with slack for a busy
// machine; none measures speed.

#include "tests/core/DeviceLinkTestSupport.h"

#include "modules/ksw_broadcast/DeviceList.h"
#include "platform/UserFolders.h"
#include "tests/support/NetworkNamespaces.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

namespace
{
    using namespace DeviceLinkTest;
    using KSW::DeviceList;
    using TestSupport::NetworkNamespaces;
    using TestSupport::SimUnitOptions;

    const std::string serialS = "1000000011";
    const std::string serialT = "1000000022";
    const std::string serialU = "1000000033";

    // While a unit is bound, the device list is refreshed by a sweep every
    // 15 s plus a random delay below 5 s.
    constexpr int nextSweepMs = 15000 + 5000 + tickMs + sweepWindowsMs + slackMs;

    //==============================================================================
    // What one host save holds: the root's DEVICE_IP and SERIAL and the
    // device list, as the block handed to the host carries them.
    struct SavedUnits
    {
        juce::String deviceIp;
        juce::String serial;
        DeviceList list;
    };

    std::optional<SavedUnits> savedUnitsOf (const juce::MemoryBlock& block)
    {
        const auto xml = juce::AudioProcessor::getXmlFromBinary (block.getData(), (int) block.getSize());

        if (xml == nullptr)
            return std::nullopt;

        SavedUnits saved { xml->getStringAttribute ("DEVICE_IP"), xml->getStringAttribute ("SERIAL"), {} };

        if (const auto* list = xml->getChildByName ("DEVICE_IP_LIST"))
            for (const auto* entry : list->getChildWithTagNameIterator ("DEVICE_IP"))
                saved.list.push_back ({ entry->getStringAttribute ("DEVICE_IP"), entry->getStringAttribute ("SERIAL") });

        return saved;
    }

    std::set<std::string> asSet (const DeviceList& list)
    {
        std::set<std::string> units;

        for (const auto& entry : list)
            units.insert (entry.ip.toStdString() + "/" + entry.serial.toStdString());

        return units;
    }

    // The file a save must leave, written out as the layout prescribes: the
    // declaration, an empty line, two spaces per level, CR LF after every
    // line. Addresses and ten-digit serials never reach the 60 characters
    // beyond which attribute lists would wrap.
    juce::String expectedFileText (const SavedUnits& saved)
    {
        juce::String text;
        text << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
             << "\r\n"
             << "<KSWState DEVICE_IP=\"" << saved.deviceIp << "\" SERIAL=\"" << saved.serial << "\">\r\n"
             << "  <DEVICE_IP_LIST>\r\n";

        for (const auto& entry : saved.list)
            text << "    <DEVICE_IP DEVICE_IP=\"" << entry.ip << "\" SERIAL=\"" << entry.serial << "\"/>\r\n";

        text << "  </DEVICE_IP_LIST>\r\n"
             << "</KSWState>\r\n";
        return text;
    }

    // Hosts on Linux save from a thread of their own (the framework runs
    // its own message thread); the message loop keeps running meanwhile.
    juce::MemoryBlock saveOnHostThread (PluginProcessor& instance)
    {
        juce::MemoryBlock block;
        EXPECT_TRUE (TestSupport::runOffMessageThread ([&] { instance.getStateInformation (block); }, slackMs));
        return block;
    }

    DeviceList listOf (PluginProcessor& instance)
    {
        return KSW::readDeviceList (rootOf (instance).getChildWithName (ids::DEVICE_IP_LIST));
    }

    //==============================================================================
    // Instances with editors and units on a subnet of their own, reached by
    // the discovery broadcast or by their announcements.
    class DeviceSettingsOnSubnet : public ::testing::Test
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

        // One unit per entry, on the subnet's hosts in order.
        SimulatedUnit* startUnits (const std::vector<std::pair<std::string, std::string>>& serialsAndExtras)
        {
            std::vector<SimUnitOptions> unitOptions;

            for (size_t i = 0; i < serialsAndExtras.size(); ++i)
                unitOptions.push_back ({ host (i), serialsAndExtras[i].first, unitHttpPort, streamPort,
                                   "rate=20" + (serialsAndExtras[i].second.empty() ? std::string()
                                                                                   : "," + serialsAndExtras[i].second) });

            return network.startUnits (*subnet, unitOptions);
        }

        std::string host (size_t index) const { return subnet->hosts[index]; }

        std::string unitEntry (size_t index, const std::string& serial) const { return host (index) + "/" + serial; }

        PluginProcessor& readyInstance()
        {
            auto& instance = instances.add();
            EXPECT_TRUE (Instances::waitUntilReady (instance));
            return instance;
        }

        bool waitUntilBoundAndListing (PluginProcessor& instance, const std::set<std::string>& units, int timeoutMs)
        {
            return pumpUntil ([&]
            {
                return instance.isUnitBound() && static_cast<bool> (rootOf (instance)[ids::CONNECTION])
                    && asSet (listOf (instance)) == units;
            }, timeoutMs);
        }

        juce::File settingsFolder() const
        {
            return folders.folders().roamingAppData.getChildFile ("Korvane").getChildFile ("HLV");
        }

        juce::File settingsFile() const { return settingsFolder().getChildFile ("device_settings.xml"); }

        // Everything in the folder, hidden files included: a temporary file
        // left behind by a replacement would show here.
        juce::Array<juce::File> folderContent() const
        {
            return settingsFolder().findChildFiles (juce::File::findFilesAndDirectories, false, "*");
        }

        TestSupport::TemporaryUserFolders folders;
        TestSupport::ScopedEnvironmentVariable httpPort { "KSW_DEVICE_HTTP_PORT", std::to_string (unitHttpPort) };
        TestSupport::ScopedEnvironmentVariable display { "DISPLAY", std::string (hiddenEditorDisplay) };
        const int streamPort = SimulatedUnit::freeUdpPort();

        // Declared before the instances: units outlive the instances that talk to them.
        NetworkNamespaces network;
        const NetworkNamespaces::Subnet* subnet = nullptr;
        Instances instances;
    };

    //==============================================================================
    // A lone instance finds the units by broadcast. Nothing is written while
    // it knows no unit; once it does, each save leaves exactly the units of
    // that save in the file, and a later save with another list replaces it.
    TEST_F (DeviceSettingsOnSubnet, ASaveAfterADiscoveryLeavesTheUnitsFoundAndEachSaveReplacesTheFile)
    {
        auto* units = startUnits ({ { serialS, "announce=off" }, { serialT, "announce=off" }, { serialU, "announce=off,up=off" } });
        ASSERT_NE (units, nullptr) << network.error();

        auto& instance = readyInstance();

        // The units are there, but the instance has not looked for them yet.
        saveOnHostThread (instance);
        EXPECT_FALSE (settingsFolder().exists()) << "nothing is written before a unit is known";

        instances.openEditor (instance);
        const std::set<std::string> sAndT { unitEntry (0, serialS), unitEntry (1, serialT) };
        ASSERT_TRUE (waitUntilBoundAndListing (instance, sAndT, attemptMs + sweepWindowsMs))
            << "listed: " << listOf (instance).size();

        const auto first = savedUnitsOf (saveOnHostThread (instance));
        ASSERT_TRUE (first.has_value());
        EXPECT_EQ (asSet (first->list), sAndT);
        EXPECT_TRUE (first->deviceIp.toStdString() == host (0) || first->deviceIp.toStdString() == host (1)) << first->deviceIp;
        EXPECT_EQ (first->serial.toStdString(), first->deviceIp.toStdString() == host (0) ? serialS : serialT)
            << "the bound unit's own serial";

        EXPECT_EQ (settingsFile().loadFileAsString(), expectedFileText (*first));
        EXPECT_EQ (folderContent(), juce::Array<juce::File> { settingsFile() });

        // A third unit joins the network; the next sweep lists it.
        ASSERT_TRUE (units->run ("up " + host (2)));
        const std::set<std::string> all { unitEntry (0, serialS), unitEntry (1, serialT), unitEntry (2, serialU) };
        ASSERT_TRUE (waitUntilBoundAndListing (instance, all, nextSweepMs)) << "listed: " << listOf (instance).size();

        const auto second = savedUnitsOf (saveOnHostThread (instance));
        ASSERT_TRUE (second.has_value());
        EXPECT_EQ (asSet (second->list), all);
        EXPECT_EQ (settingsFile().loadFileAsString(), expectedFileText (*second));
        EXPECT_EQ (folderContent(), juce::Array<juce::File> { settingsFile() });
    }

    //==============================================================================
    // Two instances in one process list the units that announce themselves
    // and share the one file: each save leaves that save's units, also when
    // the host saves both at once from threads of its own while someone
    // reads the file, who only ever sees a whole file.
    TEST_F (DeviceSettingsOnSubnet, InstancesSavingAtOnceLeaveAWholeFileOfOneOfThem)
    {
        auto* units = startUnits ({ { serialS, "" }, { serialT, "" } });
        ASSERT_NE (units, nullptr) << network.error();

        auto& first = readyInstance();
        auto& second = readyInstance();
        std::vector<PluginProcessor*> both { &first, &second };

        for (auto* instance : both)
            saveOnHostThread (*instance);

        EXPECT_FALSE (settingsFolder().exists()) << "nothing is written before a unit is known";

        for (auto* instance : both)
            instances.openEditor (*instance);

        const std::set<std::string> sAndT { unitEntry (0, serialS), unitEntry (1, serialT) };

        for (auto* instance : both)
        {
            SCOPED_TRACE (instance == &first ? "first" : "second");
            ASSERT_TRUE (waitUntilBoundAndListing (*instance, sAndT, 2 * nextAttemptMs + nextSweepMs))
                << "bound: " << instance->isUnitBound() << ", listed: " << listOf (*instance).size();
        }

        // One after the other: the file is the last save's.
        for (auto* instance : { &first, &second, &first })
        {
            SCOPED_TRACE (instance == &first ? "first" : "second");
            const auto saved = savedUnitsOf (saveOnHostThread (*instance));
            ASSERT_TRUE (saved.has_value());
            EXPECT_EQ (asSet (saved->list), sAndT);
            EXPECT_EQ (settingsFile().loadFileAsString(), expectedFileText (*saved));
        }

        // At once, from two host threads, while a third reads the file.
        constexpr int savesPerInstance = 40;
        constexpr int maximumReads = 20000;

        std::vector<juce::String> lastTexts (both.size());
        std::atomic<int> saversRunning { (int) both.size() };
        std::atomic<int> unsavedBlocks { 0 };
        int reads = 0;
        int brokenReads = 0;
        juce::String firstBrokenRead;

        ASSERT_TRUE (TestSupport::runOffMessageThread ([&]
        {
            std::vector<std::thread> savers;

            for (size_t i = 0; i < both.size(); ++i)
            {
                savers.emplace_back ([&, i]
                {
                    for (int save = 0; save < savesPerInstance; ++save)
                    {
                        juce::MemoryBlock block;
                        both[i]->getStateInformation (block);

                        if (const auto saved = savedUnitsOf (block))
                            lastTexts[i] = expectedFileText (*saved);
                        else
                            ++unsavedBlocks;
                    }

                    --saversRunning;
                });
            }

            std::thread reader ([&]
            {
                while (saversRunning > 0 && reads < maximumReads)
                {
                    ++reads;
                    const auto text = settingsFile().loadFileAsString();

                    if (! text.startsWith ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n\r\n<KSWState ")
                        || ! text.endsWith ("  </DEVICE_IP_LIST>\r\n</KSWState>\r\n"))
                    {
                        if (brokenReads++ == 0)
                            firstBrokenRead = text;
                    }
                }
            });

            for (auto& saver : savers)
                saver.join();

            reader.join();
        }, 4 * shutdownLimitMs));

        EXPECT_EQ (unsavedBlocks.load(), 0);
        EXPECT_GT (reads, 0);
        EXPECT_EQ (brokenReads, 0) << "of " << reads << " reads; the first: [" << firstBrokenRead << "]";

        const auto finalText = settingsFile().loadFileAsString();
        EXPECT_TRUE (finalText == lastTexts[0] || finalText == lastTexts[1]) << finalText;
        EXPECT_EQ (folderContent(), juce::Array<juce::File> { settingsFile() }) << "no temporary file is left behind";
    }

    //==============================================================================
    // Without a known application-data folder the instance still finds its
    // units and its saves still work, but no file is written anywhere: not
    // at the file system's root, not beside the host.
    TEST_F (DeviceSettingsOnSubnet, WithoutAnApplicationDataFolderNothingIsWrittenAnywhere)
    {
        const juce::File atTheRoot ("/Korvane");
        const auto besideTheHost = juce::File::getCurrentWorkingDirectory();
        const auto foldersBefore = folders.folders();

        if (atTheRoot.exists())
            GTEST_SKIP() << "/Korvane exists already";

        const auto existingBesideTheHost = besideTheHost.findChildFiles (juce::File::findFiles, true, "device_settings.xml");

        auto* units = startUnits ({ { serialS, "announce=off" } });
        ASSERT_NE (units, nullptr) << network.error();

        const Platform::ScopedUserFoldersOverride noFolders ({});
        auto& instance = readyInstance();
        EXPECT_EQ (textOf (instance, ids::APPDATA_PATH), "/Korvane/HLV");

        instances.openEditor (instance);
        ASSERT_TRUE (waitUntilBoundAndListing (instance, { unitEntry (0, serialS) }, attemptMs + sweepWindowsMs));

        const auto saved = savedUnitsOf (saveOnHostThread (instance));
        ASSERT_TRUE (saved.has_value()) << "the host's block is whole";
        EXPECT_EQ (asSet (saved->list), std::set<std::string> { unitEntry (0, serialS) });

        const auto writtenAtTheRoot = atTheRoot.exists();
        atTheRoot.deleteRecursively();
        EXPECT_FALSE (writtenAtTheRoot);

        EXPECT_EQ (besideTheHost.findChildFiles (juce::File::findFiles, true, "device_settings.xml"), existingBesideTheHost);
        EXPECT_FALSE (besideTheHost.getChildFile ("Korvane").exists());

        for (const auto& folder : { foldersBefore.roamingAppData, foldersBefore.localAppData, foldersBefore.documents })
            EXPECT_TRUE (folder.findChildFiles (juce::File::findFiles, true, "device_settings.xml").isEmpty()) << folder.getFullPathName();
    }
} // namespace
