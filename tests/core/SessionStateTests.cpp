/*
 * Tests how a saved session is read and applied. readSessionState parses a block of magic,
 * little-endian length, XML text and an optional zero into a serial and raw id/value pairs, or
 * rejects it. The Restore fixtures check what setStateInformation then does on a PluginProcessor:
 * finite values reach the parameters at once on the calling thread, while PLUGIN_INIT is written
 * only on the message thread. When bound to a unit played by SimulatedUnit, the unit is probed off
 * the host's thread and the restored values are set over its state. The DeviceSettings tests cover
 * the settings file that getStateInformation writes and the folder it may go in.
 */
#include <gtest/gtest.h>

#include "modules/common/StateIdentifiers.h"
#include "modules/ksw_broadcast/DeviceList.h"
#include "modules/ksw_tcp_ip/TcpIp.h"
#include "plugin/core/PluginProcessor.h"
#include "plugin/core/DeviceSettingsFile.h"
#include "plugin/core/SessionState.h"
#include "tests/core/ControlPathTestSupport.h"
#include "tests/support/MessagePump.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/SimulatedUnit.h"
#include "tests/support/TemporaryUserFolders.h"

#include <cstring>
#include <optional>
#include <thread>

namespace
{
    namespace ids = StateIdentifiers;
    using KSW::PluginProcessor;

    // Lays out a block: four magic bytes, the length as four little-endian bytes, the text, then
    // an optional zero. The length defaults to the text size without the zero, so "<HLV/>" gives 6
    // and a 15-byte block; lengthField lets a row lie about the length.
    std::vector<char> blockOf (const std::string& xml, std::optional<juce::uint32> lengthField = std::nullopt,
                               bool terminator = true, const char* magic = "VC2!")
    {
        std::vector<char> block (magic, magic + 4);
        const auto length = lengthField.value_or (static_cast<juce::uint32> (xml.size()));

        // Lowest byte first, so 0x80000000 is stored as 00 00 00 80.
        for (int shift = 0; shift < 32; shift += 8)
            block.push_back (static_cast<char> ((length >> shift) & 0xff));

        block.insert (block.end(), xml.begin(), xml.end());

        if (terminator)
            block.push_back (0);

        return block;
    }

    // Used for the deep-nesting row.
    std::string repeated (const std::string& piece, int times)
    {
        std::string result;

        for (int i = 0; i < times; ++i)
            result += piece;

        return result;
    }

    using Values = std::vector<std::pair<juce::String, double>>;

    // serial and values are compared only for accepted rows; values are listed in document order,
    // repeats included.
    struct BlockCase
    {
        const char* description;
        std::vector<char> bytes;
        bool accepted;
        juce::String serial = {};
        Values values = {};
    };

    TEST (SavedStateBlock, EveryRowReadsAsItShouldWithoutReadingPastTheBlock)
    {
        const std::string good = "<?xml version=\"1.0\" encoding=\"UTF-8\"?> <HLV SERIAL=\"HLV-7\"><PARAM id=\"3\" value=\"42.5\"/></HLV>";
        const Values goodValues { { "3", 42.5 } };

        // Takes its own copy, so truncating never touches the block it was given.
        auto cut = [] (std::vector<char> bytes, size_t size) { bytes.resize (size); return bytes; };

        // A length past the block is read as far as the block goes, with or without the zero; a
        // length of 0, one below the text size, or one with the sign bit is rejected. PARAM tags
        // in either case with a nonempty id are kept, unknown ids like 9 and repeats included. A
        // missing or unreadable value gives 0. PARAMs with no or empty id, values such as nan, inf
        // or 1e400, and other tags are dropped.
        const BlockCase cases[] = {
            { "as written", blockOf (good), true, "HLV-7", goodValues },
            { "no bytes", {}, false },
            { "the magic alone", cut (blockOf (good), 4), false },
            { "the header alone", cut (blockOf (good), 8), false },
            { "one byte of text", cut (blockOf (good), 9), false },
            { "another magic number", blockOf (good, std::nullopt, true, "VC3!"), false },
            { "length 0", blockOf (good, 0u), false },
            { "negative length", blockOf (good, 0x80000000u), false },
            { "length far beyond the block", blockOf (good, 0x7fffffffu), true, "HLV-7", goodValues },
            { "length beyond the block, no zero byte", blockOf (good, 0x7fffffffu, false), true, "HLV-7", goodValues },
            { "length cutting the XML", blockOf (good, (juce::uint32) good.size() - 10), false },
            { "the block cut in the XML", cut (blockOf (good), good.size() / 2), false },
            { "cut inside a character", blockOf ("<HLV SERIAL=\"\xe2\x82", std::nullopt, false), false },
            { "broken XML", blockOf ("<HLV><PARAM id=\"3\" value=\"1\"></HLV"), false },
            { "another root", blockOf ("<Root><PARAM id=\"3\" value=\"1\"/></Root>"), false },
            { "the root in lower case", blockOf ("<hlv><PARAM id=\"3\" value=\"1\"/></hlv>"), true, "", { { "3", 1.0 } } },
            { "deep nesting", blockOf ("<HLV>" + repeated ("<a>", 100000) + repeated ("</a>", 100000) + "</HLV>"), false },
            { "entity expansion", blockOf ("<!DOCTYPE HLV [<!ENTITY a \"<PARAM id='3' value='1'/>\">]><HLV>&a;</HLV>"), false },
            { "bytes after the root", blockOf ("<HLV SERIAL=\"S\"/>\x01\x02garbage<<"), true, "S", {} },
            { "values that are no finite number", blockOf ("<HLV><PARAM id=\"1\" value=\"nan\"/><PARAM id=\"2\" value=\"inf\"/>"
                                                           "<PARAM id=\"3\" value=\"-inf\"/><PARAM id=\"4\" value=\"1e400\"/>"
                                                           "<PARAM id=\"5\" value=\"7\"/></HLV>"),
              true, "", { { "5", 7.0 } } },
            { "missing and extra PARAMs", blockOf ("<HLV><param id=\"1\" value=\"2\"/><PARAM value=\"3\"/><PARAM id=\"\" value=\"3\"/>"
                                                   "<PARAM id=\"9\" value=\"4\"/><PARAM id=\"1\"/><PARAM id=\"6\" value=\"abc\"/>"
                                                   "<OTHER id=\"2\" value=\"5\"/></HLV>"),
              true, "", { { "1", 2.0 }, { "9", 4.0 }, { "1", 0.0 }, { "6", 0.0 } } },
        };

        for (const auto& c : cases)
        {
            SCOPED_TRACE (c.description);

            // An exactly sized copy, so that a read past its end is caught.
            auto* copy = c.bytes.empty() ? nullptr : new char[c.bytes.size()];

            if (copy != nullptr)
                std::memcpy (copy, c.bytes.data(), c.bytes.size());

            // An empty row is passed as a null pointer with size 0; the last argument is the root
            // tag to accept, which the rows show matching in either case.
            const auto session = Persistence::readSessionState (copy, c.bytes.size(), "HLV");
            // Freed before any assertion, so a failed ASSERT cannot leak it.
            delete[] copy;

            ASSERT_EQ (session.has_value(), c.accepted);

            if (! session.has_value())
                continue;

            EXPECT_EQ (session->serial, c.serial);
            ASSERT_EQ (session->values.size(), c.values.size());

            for (size_t i = 0; i < c.values.size(); ++i)
            {
                EXPECT_EQ (session->values[i].id, c.values[i].first);
                // Compared exactly as doubles, as readSessionState returns them.
                EXPECT_EQ (session->values[i].value, c.values[i].second);
            }
        }
    }

    //==============================================================================
    class Restore : public ::testing::Test
    {
    protected:
        static float valueOf (PluginProcessor& processor, const char* id)
        {
            return processor.valueTreeState.getRawParameterValue (id)->load();
        }

        // Goes through the host-facing setter, so the plain value is converted to the 0 to 1 range
        // first.
        static void setParameter (PluginProcessor& processor, const char* id, float value)
        {
            auto* parameter = processor.valueTreeState.getParameter (id);
            parameter->setValueNotifyingHost (parameter->convertTo0to1 (value));
        }

        static void restore (PluginProcessor& processor, const std::vector<char>& block)
        {
            processor.setStateInformation (block.data(), (int) block.size());
        }

        // Unset, so the processor uses its own start port unless a derived fixture or test sets
        // one.
        TestSupport::ScopedEnvironmentVariable noPortOverride { "KSW_DEVICE_HTTP_PORT", std::nullopt };
        TestSupport::TemporaryUserFolders folders;
    };

    TEST_F (Restore, ValuesThatAreNoFiniteNumberNeverReachAParameter)
    {
        PluginProcessor processor;

        // Each starts at 33, so a value that did not reach its parameter still reads 33.
        for (const auto* id : { "2", "3", "4", "5", "6" })
            setParameter (processor, id, 33.0f);

        // nan, inf, -inf and 1e400, which is too large for a double, must all be dropped; only
        // parameter 6 changes.
        restore (processor, blockOf ("<HLV><PARAM id=\"2\" value=\"nan\"/><PARAM id=\"3\" value=\"inf\"/><PARAM id=\"4\" value=\"-inf\"/>"
                                     "<PARAM id=\"5\" value=\"1e400\"/><PARAM id=\"6\" value=\"10\"/></HLV>"));

        for (const auto* id : { "2", "3", "4", "5" })
            EXPECT_EQ (valueOf (processor, id), 33.0f) << id;

        EXPECT_EQ (valueOf (processor, "6"), 10.0f);
        EXPECT_TRUE (processor.isStateReady());
    }

    TEST_F (Restore, WithoutABoundUnitItIsCompleteWhenTheCallReturns)
    {
        PluginProcessor processor;
        const auto started = juce::Time::getMillisecondCounterHiRes();

        restore (processor, blockOf ("<HLV SERIAL=\"HLV-7\"><PARAM id=\"3\" value=\"42\"/></HLV>"));

        // Nothing is bound, so nothing waits on a probe and the call returns within one probe
        // timeout.
        EXPECT_LT (juce::Time::getMillisecondCounterHiRes() - started, (double) KSW::TcpIp::probeTimeoutMs);
        EXPECT_EQ (valueOf (processor, "3"), 42.0f);
        EXPECT_TRUE (processor.isStateReady());
        // The saved serial makes the restore pend and keeps PLUGIN_INIT false, unlike a block
        // without one.
        EXPECT_TRUE (processor.isRestorePending());
        EXPECT_FALSE ((bool) processor.valueTreeState.state[ids::PLUGIN_INIT]);
    }

    // Records on which thread PLUGIN_INIT is written, and what.
    struct PluginInitWrites : juce::ValueTree::Listener
    {
        // Called on whichever thread sets the property, so each entry records where that write
        // happened.
        void valueTreePropertyChanged (juce::ValueTree& tree, const juce::Identifier& property) override
        {
            if (property == ids::PLUGIN_INIT)
            {
                onMessageThread.push_back (juce::MessageManager::existsAndIsCurrentThread());
                values.push_back ((bool) tree[property]);
            }
        }

        std::vector<bool> onMessageThread;
        std::vector<bool> values;
    };

    TEST_F (Restore, OffTheMessageThreadTheTreeIsOnlyWrittenThere)
    {
        PluginProcessor processor;
        PluginInitWrites writes;
        processor.valueTreeState.state.addListener (&writes);

        float seenByTheHost = -1.0f;

        // Runs the restore on another thread, as a host may do, and asserts that it finishes
        // within the generous limit.
        ASSERT_TRUE (TestSupport::runOffMessageThread ([&]
        {
            restore (processor, blockOf ("<HLV SERIAL=\"HLV-7\"><PARAM id=\"3\" value=\"42\"/><PARAM id=\"0\" value=\"1\"/></HLV>"));
            seenByTheHost = valueOf (processor, "3");
        }, ControlPathTest::generousMs));

        // The host reads its values back at once.
        EXPECT_EQ (seenByTheHost, 42.0f);

        // (stateReady alone tells nothing: the first timer tick sets it too.)
        ASSERT_TRUE (TestSupport::pumpUntil ([&] { return processor.isRestorePending(); }, ControlPathTest::generousMs));
        EXPECT_TRUE (processor.isStateReady());
        EXPECT_EQ (processor.getSavedSerial(), juce::String ("HLV-7"));
        EXPECT_EQ (valueOf (processor, "0"), 1.0f);

        // Exactly one PLUGIN_INIT write, false, and it happened on the message thread although the
        // restore was called from elsewhere.
        EXPECT_EQ (writes.values, std::vector<bool> { false });
        EXPECT_EQ (writes.onMessageThread, std::vector<bool> { true });

        // The listener is destroyed before the processor, so it must be removed first or the tree
        // would keep a dangling pointer.
        processor.valueTreeState.state.removeListener (&writes);
    }

    //==============================================================================
    // An instance bound to a simulated unit when the host restores its state.
    class RestoreWhileBound : public Restore
    {
    protected:
        // The simulated unit answers HTTP here; httpPort points the processor at the same port.
        static constexpr int unitHttpPort = 8080;

        void SetUp() override
        {
            TestSupport::SimulatedUnit::Options options;
            // One unit on a loopback address with the given serial and HTTP port; the option
            // string turns its stream, announce and discovery off.
            options.units.push_back ({ unit, unitSerial, unitHttpPort, 50001, "stream=off,announce=off,discovery=off" });
            options.extraArguments = { "--no-broadcast" };
            // Caps the simulator's lifetime at two minutes.
            options.maximumLifetimeSeconds = 120;
            // A failed start aborts the test and shows the simulator's error.
            ASSERT_TRUE (sim.start (options)) << sim.error();

            processor = std::make_unique<PluginProcessor>();
            auto& root = processor->valueTreeState.state;
            // The unit's address and serial are written straight into the tree to bind the
            // instance, with PLUGIN_INIT false.
            root.setProperty (ids::DEVICE_IP, juce::String (unit), nullptr);
            root.setProperty (ids::SERIAL, juce::String (unitSerial), nullptr);
            root.setProperty (ids::PLUGIN_INIT, false, nullptr);
        }

        std::size_t requestsFor (const std::string& path)
        {
            // Counts the HTTP requests this unit logged for one path, such as /dinfo or /knob.
            return sim.events ([&] (const TestSupport::SimEvent& e)
            {
                return e.kind == "http_request" && e.unit == unit && e.text ("path") == path;
            }).size();
        }

        const std::string unit = TestSupport::SimulatedUnit::loopbackAddress (0);
        const std::string unitSerial = "1234567890";
        TestSupport::SimulatedUnit sim;
        TestSupport::ScopedEnvironmentVariable httpPort { "KSW_DEVICE_HTTP_PORT", std::to_string (unitHttpPort) };
        // Declared last, so it is destroyed first, while the port override and the simulator it
        // talks to still exist.
        std::unique_ptr<PluginProcessor> processor;
    };

    TEST_F (RestoreWhileBound, TheUnitIsProbedOffTheHostsThreadAndTheRestoredValuesComeLast)
    {
        // The unit's last state, not taken while the instance sends its own values.
        processor->valueTreeState.state.setProperty (ids::UDP_JSON_DATA_KNOBS,
            R"({"knobs":[[0,0,0,0,0],[11,0,0,0,0],[22,0,0,0,0],[77,0,0,0,0]]})", nullptr);

        const auto block = blockOf ("<HLV SERIAL=\"HLV-SAVED\"><PARAM id=\"1\" value=\"100\"/><PARAM id=\"2\" value=\"50\"/>"
                                    "<PARAM id=\"3\" value=\"42\"/><PARAM id=\"0\" value=\"1\"/></HLV>");
        double callMs = 0.0;

        ASSERT_TRUE (TestSupport::runOffMessageThread ([&]
        {
            const auto started = juce::Time::getMillisecondCounterHiRes();
            restore (*processor, block);
            callMs = juce::Time::getMillisecondCounterHiRes() - started;
        }, ControlPathTest::generousMs));

        // The host's call returns before a probe could time out, so the call itself does not wait
        // on the probe.
        EXPECT_LT (callMs, (double) KSW::TcpIp::probeTimeoutMs);
        // isRestorePending turns true only once the probe's answer is handled on the message
        // thread, which this loop pumps.
        ASSERT_TRUE (TestSupport::pumpUntil ([&] { return processor->isRestorePending(); }, ControlPathTest::generousMs));

        // The probe confirmed the unit: its state was taken, then the
        // restored values were set over it, then the saved unit was noted.
        EXPECT_EQ (requestsFor ("/dinfo"), 1u);
        EXPECT_EQ (valueOf (*processor, "1"), 100.0f);
        EXPECT_EQ (valueOf (*processor, "2"), 50.0f);
        EXPECT_EQ (valueOf (*processor, "3"), 42.0f);
        EXPECT_EQ (valueOf (*processor, "0"), 1.0f);
        // PLUGIN_INIT stays false because the block carried a saved serial.
        EXPECT_FALSE ((bool) processor->valueTreeState.state[ids::PLUGIN_INIT]);
        EXPECT_TRUE (processor->isStateReady());
        EXPECT_EQ (processor->getSavedSerial(), juce::String ("HLV-SAVED"));

        // The restored values reach a unit only through the restore push.
        TestSupport::pumpFor (300);
        EXPECT_EQ (requestsFor ("/knob"), 0u);
    }

    TEST_F (RestoreWhileBound, ALaterRestoreTakesThePlaceOfOneStillWaitingForItsProbe)
    {
        // Both calls return before either probe has been answered, so two restores are waiting at
        // once.
        restore (*processor, blockOf ("<HLV SERIAL=\"HLV-FIRST\"><PARAM id=\"3\" value=\"10\"/></HLV>"));
        restore (*processor, blockOf ("<HLV><PARAM id=\"3\" value=\"20\"/></HLV>"));

        // Both probes confirm the unit: the later restore, without a saved
        // unit, leaves the instance taking the unit's values. Had the earlier
        // one been applied after it, its saved unit would have ended that.
        ASSERT_TRUE (TestSupport::pumpUntil ([&] { return requestsFor ("/dinfo") == 2; }, ControlPathTest::generousMs));
        ASSERT_TRUE (TestSupport::pumpUntil ([&] { return (bool) processor->valueTreeState.state[ids::PLUGIN_INIT]; },
                                             ControlPathTest::generousMs));
        // Waits on, so a late application of the first restore would have had time to turn
        // PLUGIN_INIT back off.
        TestSupport::pumpFor (500);
        EXPECT_TRUE ((bool) processor->valueTreeState.state[ids::PLUGIN_INIT]);

        EXPECT_EQ (valueOf (*processor, "3"), 20.0f);
        EXPECT_EQ (processor->getSavedSerial(), juce::String());
        EXPECT_FALSE (processor->isRestorePending());
        EXPECT_EQ (requestsFor ("/knob"), 0u);
    }

    // A project's values wait for their push to the unit; knob moves of
    // another instance on the same unit must not take their place meanwhile,
    // or the push would send the other instance's values instead.
    TEST_F (RestoreWhileBound, ChangesMirroredFromAnotherInstanceLeaveThePendingValues)
    {
        restore (*processor, blockOf ("<HLV SERIAL=\"HLV-SAVED\"><PARAM id=\"3\" value=\"42\"/></HLV>"));
        ASSERT_TRUE (TestSupport::pumpUntil ([&] { return processor->isRestorePending(); }, ControlPathTest::generousMs));

        PluginProcessor other;
        // A second instance bound to the same unit by address only, with no serial written.
        other.valueTreeState.state.setProperty (ids::DEVICE_IP, juce::String (unit), nullptr);
        other.valueTreeState.state.setProperty (ids::PLUGIN_INIT, false, nullptr);
        auto* knob = other.valueTreeState.getParameter ("3");
        // This move must not replace the 42 that the first instance holds for its pending push.
        knob->setValueNotifyingHost (knob->convertTo0to1 (7.0f));
        TestSupport::pumpFor (300);

        // The other instance keeps its own move, while the first still holds 42 and is still
        // pending.
        EXPECT_EQ (valueOf (other, "3"), 7.0f);
        EXPECT_TRUE (processor->isRestorePending());
        EXPECT_EQ (valueOf (*processor, "3"), 42.0f);
    }

    TEST (RestoreWhileBoundToASilentUnit, TheHostIsNeverHeldUpByTheProbe)
    {
        // Fills a listener's accept queue so that it never answers; on systems where the queue
        // cannot be filled the test is skipped.
        ControlPathTest::SaturatedListener silentUnit;

        if (! silentUnit.saturated)
            GTEST_SKIP() << "the accept queue could not be filled here";

        TestSupport::TemporaryUserFolders folders;
        // Points the processor's HTTP port at the silent listener.
        TestSupport::ScopedEnvironmentVariable httpPort { "KSW_DEVICE_HTTP_PORT", std::to_string (silentUnit.listener.port) };

        PluginProcessor processor;
        auto& root = processor.valueTreeState.state;
        // Bound to the listener on the loopback address, with no serial written.
        root.setProperty (ids::DEVICE_IP, "127.0.0.1", nullptr);
        root.setProperty (ids::PLUGIN_INIT, false, nullptr);

        const auto block = blockOf ("<HLV SERIAL=\"HLV-SAVED\"><PARAM id=\"3\" value=\"42\"/></HLV>");
        const auto started = juce::Time::getMillisecondCounterHiRes();
        processor.setStateInformation (block.data(), (int) block.size());

        // Even against a unit that never answers, the call returns before one probe timeout.
        EXPECT_LT (juce::Time::getMillisecondCounterHiRes() - started, (double) KSW::TcpIp::probeTimeoutMs);
        EXPECT_EQ (processor.valueTreeState.getRawParameterValue ("3")->load(), 42.0f);

        // The rest follows the probe's answer, on the message thread.
        EXPECT_FALSE (processor.isRestorePending());
        // A longer limit, as the silent unit gives the probe no answer.
        ASSERT_TRUE (TestSupport::pumpUntil ([&] { return processor.isRestorePending(); }, 4 * ControlPathTest::generousMs));
        // After the probe's outcome is handled, PLUGIN_INIT is still false and the restored 42
        // still stands.
        EXPECT_FALSE ((bool) root[ids::PLUGIN_INIT]);
        EXPECT_EQ (processor.valueTreeState.getRawParameterValue ("3")->load(), 42.0f);
    }

    //==============================================================================
    class DeviceSettings : public Restore
    {
    protected:
        juce::File settingsFile() const
        {
            // The settings file goes under the two fixed folders below the redirected roaming
            // application data folder.
            return folders.folders().roamingAppData.getChildFile ("Korvane/HLV/device_settings.xml");
        }

        static juce::MemoryBlock save (PluginProcessor& processor)
        {
            juce::MemoryBlock block;
            processor.getStateInformation (block);
            return block;
        }

        // Writes the units into the tree's DEVICE_IP_LIST child, the list whose contents decide
        // whether a save writes the file.
        static void listUnits (PluginProcessor& processor, const KSW::DeviceList& units)
        {
            auto list = processor.valueTreeState.state.getChildWithName (ids::DEVICE_IP_LIST);
            KSW::writeDeviceList (list, units);
        }
    };

    TEST_F (DeviceSettings, WrittenAtEverySaveOnceTheListHoldsAUnit)
    {
        PluginProcessor processor;

        // With an empty list, a save creates not even the folder.
        save (processor);
        EXPECT_FALSE (settingsFile().getParentDirectory().exists());

        listUnits (processor, { { "10.0.0.2", "HLV-2" } });
        save (processor);
        // The file holds only the device IP, serial and unit list under its own root, without the
        // parameters, in CRLF lines with two-space indents.
        EXPECT_EQ (settingsFile().loadFileAsString(),
                   juce::String ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n\r\n"
                                 "<KSWState DEVICE_IP=\"\" SERIAL=\"\">\r\n"
                                 "  <DEVICE_IP_LIST>\r\n"
                                 "    <DEVICE_IP DEVICE_IP=\"10.0.0.2\" SERIAL=\"HLV-2\"/>\r\n"
                                 "  </DEVICE_IP_LIST>\r\n"
                                 "</KSWState>\r\n"));

        // The host may save from any thread.
        processor.valueTreeState.state.setProperty (ids::SERIAL, "HLV-2", nullptr);
        // A save from another thread writes the file too; the SERIAL set just before shows the
        // file was rewritten.
        ASSERT_TRUE (TestSupport::runOffMessageThread ([&] { save (processor); }, ControlPathTest::generousMs));
        EXPECT_TRUE (settingsFile().loadFileAsString().contains ("<KSWState DEVICE_IP=\"\" SERIAL=\"HLV-2\">"));

        // An empty list leaves the last file as it was.
        listUnits (processor, {});
        processor.valueTreeState.state.setProperty (ids::SERIAL, "HLV-3", nullptr);
        save (processor);
        // The earlier serial is still there, so the empty-list save did not touch the file.
        EXPECT_TRUE (settingsFile().loadFileAsString().contains ("SERIAL=\"HLV-2\""));

        // Only the settings file is in its folder, so no temporary file was left by any write.
        EXPECT_EQ (settingsFile().getParentDirectory().findChildFiles (juce::File::findFilesAndDirectories, false, "*"),
                   juce::Array<juce::File> { settingsFile() });
    }

    TEST_F (DeviceSettings, AFolderThatCannotBeMadeWritesNothingAndTheBlockIsStillWhole)
    {
        // A plain file sits where the roaming application data folder belongs, so the settings
        // folder cannot be made below it.
        ASSERT_TRUE (folders.folders().roamingAppData.getParentDirectory().createDirectory());
        ASSERT_TRUE (folders.folders().roamingAppData.replaceWithText ("a file where the folder belongs"));

        PluginProcessor processor;
        listUnits (processor, { { "10.0.0.2", "HLV-2" } });
        const auto block = save (processor);

        // The saved block still parses although the file write failed.
        EXPECT_NE (juce::AudioProcessor::getXmlFromBinary (block.getData(), (int) block.getSize()), nullptr);
        EXPECT_FALSE (settingsFile().exists());
    }

    TEST_F (DeviceSettings, NothingIsWrittenWithoutAnApplicationDataFolder)
    {
        // With no folders the path starts at the file system root, so a written file would land
        // under this folder.
        const juce::File fallback ("/Korvane");

        // A folder already there would make the check meaningless, so the test is skipped.
        if (fallback.exists())
            GTEST_SKIP() << "/Korvane exists already";

        Platform::ScopedUserFoldersOverride noFolders ({});
        PluginProcessor processor;
        listUnits (processor, { { "10.0.0.2", "HLV-2" } });
        save (processor);

        // Read first and cleaned up before the check, so a failing run leaves nothing at the root.
        const auto written = fallback.exists();
        fallback.deleteRecursively();
        EXPECT_FALSE (written);
    }

    TEST (DeviceSettingsFolder, OnlyAPathBelowAKnownFolder)
    {
        // A full path below a user configuration folder comes back unchanged.
        EXPECT_EQ (Persistence::deviceSettingsFolder ("/home/ana/.config/Korvane/HLV"), juce::File ("/home/ana/.config/Korvane/HLV"));

        // Rejected here: an empty path, one at the file system root, a relative one and one in
        // Windows form.
        for (const auto* path : { "", "/Korvane/HLV", "Korvane/HLV", "C:\\Users\\ana\\AppData\\Roaming\\Korvane\\HLV" })
            EXPECT_FALSE (Persistence::deviceSettingsFolder (path).has_value()) << path;
    }
} // namespace
