#pragma once

#include "modules/common/StateIdentifiers.h"
#include "platform/Sockets.h"
#include "tests/support/SimulatedUnit.h"
#include "tests/support/TemporaryUserFolders.h"

#include <juce_data_structures/juce_data_structures.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace UnitTestSupport
{
    using SteadyClock = std::chrono::steady_clock;

    inline long long msSince (SteadyClock::time_point start)
    {
        return std::chrono::duration_cast<std::chrono::milliseconds> (SteadyClock::now() - start).count();
    }

    // head + body, the body padded with `filler` to exactly `characters`
    // characters in all (not bytes: a filler may take several).
    inline std::string pageOf (const std::string& head, const std::string& body, int characters,
                               const std::string& filler = ".")
    {
        auto text = head + body;

        while (juce::String::fromUTF8 (text.data(), (int) text.size()).length() < characters)
            text += filler;

        return text;
    }

    // A state root as the processor sets it up before it creates the
    // network modules.
    inline juce::ValueTree makeStateRoot (int httpPort)
    {
        juce::ValueTree root ("HLV");
        root.setProperty (StateIdentifiers::DEVICE_NAME, "HLV", nullptr);
        root.setProperty (StateIdentifiers::HTTP_PORT, httpPort, nullptr);
        return root;
    }

    // The lines of the product's log files for one device name, in the
    // order written (one file per process date; a test sees one).
    inline std::vector<std::string> logLines (const juce::File& localAppData, const juce::String& subFolder = "HLV")
    {
        std::vector<std::string> lines;
        const auto folder = localAppData.getChildFile ("Korvane Signalwerk").getChildFile (subFolder);

        for (const auto& file : folder.findChildFiles (juce::File::findFiles, false, "*.txt"))
        {
            juce::StringArray fileLines;
            fileLines.addLines (file.loadFileAsString());

            for (const auto& line : fileLines)
                if (line.isNotEmpty())
                    lines.push_back (line.toStdString());
        }

        return lines;
    }

    // A peer that takes no more connections and answers nothing: a
    // listener with no room left in its queue, so the system drops further
    // connection requests without a word, as a unit that is switched off
    // behind a switch would.
    class SilentPeer
    {
    public:
        SilentPeer (const std::string& address, int port)
        {
            auto opened = Platform::listenTcp (address, port, 0);

            if (! opened.ok())
                return;

            listener = std::move (opened.socket);

            // The one connection the queue holds.
            auto filler = Platform::connectTcp (address, port, 2000);

            if (filler.isConnected())
                queueFiller = std::move (filler.socket);
        }

        bool ready() const { return listener.isValid() && queueFiller.isValid(); }

    private:
        Platform::SocketHandle listener;
        Platform::SocketHandle queueFiller;
    };

    // The state port a simulated unit names on its "/info" page.
    constexpr int unitStreamPort = 50001;

    // One or two simulated units on loopback addresses of this process, a
    // state root aimed at the first, and user folders of the test's own.
    class UnitTest : public ::testing::Test
    {
    protected:
        static constexpr int httpPort = 8080;
        static constexpr int streamPort = unitStreamPort;

        const std::string unitA = TestSupport::SimulatedUnit::loopbackAddress (0);
        const std::string unitB = TestSupport::SimulatedUnit::loopbackAddress (1);
        const std::string nobody = TestSupport::SimulatedUnit::loopbackAddress (7);    // nothing listens there
        const std::string serialA = "1234567890";
        const std::string serialB = "2345678901";

        TestSupport::TemporaryUserFolders userFolders;
        TestSupport::SimulatedUnit sim;
        juce::ValueTree state = makeStateRoot (httpPort);

        bool startUnits (int count = 1, int port = httpPort)
        {
            TestSupport::SimulatedUnit::Options options;
            options.units.push_back ({ unitA, serialA, port, streamPort, "stream=off,announce=off,discovery=off" });

            if (count > 1)
                options.units.push_back ({ unitB, serialB, port, streamPort, "stream=off,announce=off,discovery=off" });

            options.extraArguments = { "--no-broadcast" };
            options.maximumLifetimeSeconds = 240;
            return sim.start (options);
        }

        // Serves these exact bytes for `page` of unit A.
        bool servePage (const std::string& page, const std::string& rawReply)
        {
            return sim.run ("page " + unitA + " " + page + " " + TestSupport::SimulatedUnit::quote (rawReply));
        }

        // The bytes the unit sent for its last reply to `page`.
        std::string lastReplySent (const std::string& unit, const std::string& page)
        {
            const auto replyToPage = [&] (const TestSupport::SimEvent& event)
            {
                return event.kind == "http_reply" && event.unit == unit && event.text ("path") == page;
            };

            // The unit logs a reply just after sending it.
            if (! sim.waitForEvent (replyToPage, 2000).has_value())
                return {};

            std::string data;

            for (const auto& event : sim.events (TestSupport::eventIs ("http_reply", unit)))
                if (event.text ("path") == page)
                    data = event.text ("data");

            return data;
        }

        std::vector<std::string> logLines() const
        {
            return UnitTestSupport::logLines (userFolders.folders().localAppData);
        }

        // Everything logged under "HLV", as one text (lines may hold line breaks).
        std::string logText() const
        {
            std::string text;
            const auto folder = userFolders.folders().localAppData.getChildFile ("Korvane Signalwerk").getChildFile ("HLV");

            for (const auto& file : folder.findChildFiles (juce::File::findFiles, false, "*.txt"))
            {
                juce::MemoryBlock bytes;
                file.loadFileAsData (bytes);
                text += bytes.toString().toStdString();
            }

            return text;
        }
    };
} // namespace UnitTestSupport
