// The plug-in core against units that misbehave on purpose: the control
// request against replies whose head or body never ends, resets and "404"
// where it says nothing about the status; the state stream against floods
// of the largest datagrams UDP carries; and a whole plug-in instance binding
// such a unit through its device link. Real sockets, the simulated unit in
// its hostile modes.
//
// What is asserted throughout: the product ends within its own time-outs
// (the test's own waits are far longer), a flood leaves at most the latest
// state waiting for the message thread, the message thread is never held
// for long, no port outside the UDP range is ever used, and a status is read
// from the status line alone.

#include "modules/ksw_tcp_ip/TcpIp.h"
#include "plugin/core/DeviceStateIntake.h"
#include "plugin/core/KnobBatchProcessor.h"
#include "plugin/core/UDPReceiver.h"
#include "plugin/core/UdpStreamHub.h"
#include "plugin/core/UnitHttpRequest.h"
#include "tests/core/DeviceLinkTestSupport.h"
#include "tests/core/StreamTestSupport.h"
#include "tests/support/MessagePump.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <ostream>

namespace
{
    namespace ids = StateIdentifiers;
    namespace UnitHttp = KSW::UnitHttpRequest;
    using KSW::UdpStreamHub;
    using TestSupport::eventIs;
    using TestSupport::SimulatedUnit;
    using Clock = std::chrono::steady_clock;

    double msSince (Clock::time_point start)
    {
        return std::chrono::duration<double, std::milli> (Clock::now() - start).count();
    }

    // A busy shared machine on top of the product's own limits.
    constexpr int slackMs = 3000;

    // The longest the message thread may go without running its timers
    // while a hostile unit is at work. Far above what the product needs (it
    // never waits for the network there), far below any network time-out.
    constexpr double stallLimitMs = 1000.0;

    // Runs the unit's set-up commands, "{unit}" standing for its address.
    void prepareUnit (SimulatedUnit& sim, const std::string& unit, const std::vector<std::string>& commands)
    {
        for (auto command : commands)
        {
            for (auto at = command.find ("{unit}"); at != std::string::npos; at = command.find ("{unit}"))
                command.replace (at, 6, unit);

            const auto reply = sim.command (command);
            ASSERT_TRUE (reply.ok) << command << ": " << reply.text;
        }
    }

    // Every connection the unit accepted has ended.
    bool unitSawEveryConnectionEnd (SimulatedUnit& sim, const std::string& unit)
    {
        return TestSupport::pumpUntil ([&]
        {
            return sim.events (eventIs ("http_closed", unit)).size() >= sim.events (eventIs ("http_accept", unit)).size();
        }, 5000);
    }

    // The longest gap between two runs of a 10 ms timer: how long the
    // message thread was kept from its work.
    class StallMeter final : private juce::Timer
    {
    public:
        StallMeter() { restart(); }
        ~StallMeter() override { stopTimer(); }

        void restart()
        {
            last = Clock::now();
            longest = 0.0;
            startTimer (10);
        }

        double longestMs() const { return std::max (longest, msSince (last)); }

    private:
        void timerCallback() override
        {
            longest = std::max (longest, msSince (last));
            last = Clock::now();
        }

        Clock::time_point last;
        double longest = 0.0;
    };

    //==============================================================================
    // The control request: one "/knob?" GET, bounded as a whole.
    struct ControlCase
    {
        const char* name;
        std::vector<std::string> commands;
        UnitHttp::Outcome outcome;
        int statusCode;
    };

    void PrintTo (const ControlCase& c, std::ostream* out) { *out << c.name; }

    const ControlCase controlCases[] = {
        { "HeadTricklesForever", { "fault {unit} endless-head 32 100" }, UnitHttp::Outcome::noAnswer, 200 },
        // Only the head is read, and only so much of it.
        { "HeadPoursOutForever", { "fault {unit} endless-head 16384 1" }, UnitHttp::Outcome::answered, 200 },
        { "HeadHeldOpen", { "fault {unit} endless-head 32 0" }, UnitHttp::Outcome::noAnswer, 200 },
        // The head is whole: the body is of no use to a sender.
        { "BodyTricklesForever", { "fault {unit} endless-body 16 100" }, UnitHttp::Outcome::answered, 200 },
        { "BodyHeldOpen", { "fault {unit} endless-body 16 0" }, UnitHttp::Outcome::answered, 200 },
        { "ResetInTheStatusLine", { "fault {unit} reset 5" }, UnitHttp::Outcome::closedUnanswered, 0 },
        // The unit took the request and began its answer.
        { "ResetMidHead", { "fault {unit} reset 40" }, UnitHttp::Outcome::answered, 200 },
        { "Mixed404InAHeader", { "fault {unit} mixed-404 header" }, UnitHttp::Outcome::answered, 200 },
        { "Mixed404InTheReasonPhrase", { "fault {unit} mixed-404 reason" }, UnitHttp::Outcome::answered, 200 },
        { "Mixed404AsTheContentLength", { "fault {unit} mixed-404 length" }, UnitHttp::Outcome::answered, 200 },
        { "Mixed404AsTheStatus", { "fault {unit} mixed-404 status" }, UnitHttp::Outcome::answered, 404 },
        // A status line without a code: the "404" of a later line is no status.
        { "StatusLineWithoutACode",
          { "page {unit} /knob " + SimulatedUnit::quote ("HTTP/1.1\r\nX-Code: 404 Not Found\r\n\r\n") },
          UnitHttp::Outcome::answered, 0 },
        { "StatusCodeOfFourDigits",
          { "page {unit} /knob " + SimulatedUnit::quote ("HTTP/1.1 2004 Odd\r\nContent-Length: 0\r\n\r\n") },
          UnitHttp::Outcome::answered, 0 },
    };

    class HostileControlPeer : public ::testing::TestWithParam<ControlCase>
    {
    protected:
        void SetUp() override
        {
            SimulatedUnit::Options options;
            options.units.push_back ({ unit, "1000000001", httpPort, 50001, "stream=off,announce=off,discovery=off" });
            options.extraArguments = { "--no-broadcast" };
            ASSERT_TRUE (sim.start (options)) << sim.error();
        }

        const std::string unit = SimulatedUnit::loopbackAddress (0);
        const int httpPort = StreamTest::freePort (SOCK_STREAM);
        SimulatedUnit sim;
    };

    TEST_P (HostileControlPeer, EndsWithinItsTimeOutsAndReadsTheStatusLineAlone)
    {
        const auto& c = GetParam();
        prepareUnit (sim, unit, c.commands);

        UnitHttp::Limits limits;
        limits.connectTimeoutMs = KnobBatchProcessor::connectTimeoutMs;
        limits.answerTimeoutMs = KnobBatchProcessor::answerTimeoutMs;

        const auto start = Clock::now();
        const auto result = UnitHttp::get (juce::String (unit), httpPort, "/knob?1/100", limits);
        const auto took = msSince (start);

        EXPECT_EQ ((int) result.outcome, (int) c.outcome);
        EXPECT_EQ (result.statusCode, c.statusCode);
        EXPECT_LE (took, limits.connectTimeoutMs + limits.answerTimeoutMs + slackMs);
        EXPECT_TRUE (sim.waitForEvent (eventIs ("http_request", unit), 2000).has_value()) << "the request reached the unit";
        EXPECT_TRUE (unitSawEveryConnectionEnd (sim, unit)) << "the request left its connection open";
    }

    INSTANTIATE_TEST_SUITE_P (Modes, HostileControlPeer, ::testing::ValuesIn (controlCases),
                              [] (const auto& testCase) { return std::string (testCase.param.name); });

    //==============================================================================
    // The largest datagram UDP carries over IPv4.
    constexpr size_t largestDatagram = 65507;

    // A knobs array nested far deeper than any parser should follow.
    std::string deeplyNestedState()
    {
        const size_t depth = 32000;
        return "{\"knobs\":" + std::string (depth, '[') + std::string (depth, ']') + ", \"comp\":5}";
    }

    // As many control elements as fit: control 2 at 99 under its front-panel override.
    std::string stateOfManyElements()
    {
        const std::string end = "], \"comp\":2}";
        std::string text = "{\"knobs\":[";

        for (int i = 0; text.size() + 12 + end.size() <= largestDatagram; ++i)
            text += std::string (i > 0 ? "," : "") + (i == 2 ? "[99,0,0,0,1]" : "[0,0,0,0,0]");

        return text + end;
    }

    std::string largestGarbage() { return std::string (largestDatagram, 'x'); }

    // A stream the unit floods us with, and what must be left of it.
    struct FloodCase
    {
        const char* name;
        std::vector<std::string> commands;   // the payload; the flood itself is started by the test
        bool splits;                         // the payload has the "]]," the receiver cuts at
        int comp;                            // COMP the processor takes; -1: none
        float control2;                      // control 2's value once the processor took the state; -1: unchanged
    };

    void PrintTo (const FloodCase& c, std::ostream* out) { *out << c.name; }

    const FloodCase floodCases[] = {
        { "States", { "set {unit} 2 99", "override {unit} 2 on", "comp {unit} 4" }, true, 4, 99.0f },
        { "LargestStates", { "set {unit} 2 99", "override {unit} 2 on", "comp {unit} 4",
                             "payload {unit} pad " + std::to_string (largestDatagram) }, true, 4, 99.0f },
        { "LargestStatesOfManyElements", { "payload {unit} " + SimulatedUnit::quote (stateOfManyElements()) }, true, 2, 99.0f },
        { "LargestDeeplyNestedStates", { "payload {unit} " + SimulatedUnit::quote (deeplyNestedState()) }, true, 5, -1.0f },
        { "LargestGarbage", { "payload {unit} " + SimulatedUnit::quote (largestGarbage()) }, false, -1, -1.0f },
    };

    // Counts what reaches the port from the unit, keeping nothing of it.
    class DatagramCounter final : public UdpStreamHub::Listener
    {
    public:
        explicit DatagramCounter (juce::String unitAddress) : unit (std::move (unitAddress)) {}

        void onDatagram (const juce::String& sender, const juce::String& text) override
        {
            if (sender == unit)
            {
                ++count;
                largest = std::max (largest.load(), text.length());
            }
        }

        void onTick() override {}

        std::atomic<int> count { 0 };
        std::atomic<int> largest { 0 };

    private:
        const juce::String unit;
    };

    using StreamTest::BareProcessor;

    class HostileStream : public ::testing::TestWithParam<FloodCase>
    {
    protected:
        void SetUp() override
        {
            ASSERT_TRUE (units.isRunning()) << units.error();
            ASSERT_TRUE (units.sim.run ("log-stream off"));
            prepareUnit (units.sim, unitName(), GetParam().commands);
        }

        std::string unitName() const { return unit.address.toStdString(); }

        void bind (juce::ValueTree root)
        {
            root.setProperty (ids::DEVICE_IP, unit.address, nullptr);
            root.setProperty (ids::DEVICE_PORT, port, nullptr);
            ASSERT_TRUE (StreamTest::waitFor ([&] { return StreamTest::udpSocketsOnPort (port) >= 1; }, 3000));
        }

        // The unit sends as fast as it can; the flood is on once `counter`
        // has seen a few hundred of its datagrams.
        void startFlood (DatagramCounter& counter)
        {
            ASSERT_TRUE (unit.command ("rate", "1000000"));
            ASSERT_TRUE (unit.command ("stream", "on"));
            ASSERT_TRUE (StreamTest::waitFor ([&] { return counter.count.load() >= 300; }, 10000))
                << "only " << counter.count.load() << " datagrams arrived";
        }

        void stopFlood() { unit.command ("stream", "off"); }

        const int port = StreamTest::freePort();
        StreamTest::SimulatedUnits units { port };
        StreamTest::SimulatedUnits::Endpoint& unit = *units.unit;
    };

    TEST_P (HostileStream, AFloodLeavesTheReceiverAtMostTheLatestStateWaiting)
    {
        const auto& c = GetParam();
        BareProcessor processor;
        juce::AudioProcessorValueTreeState parameterState { processor, nullptr, "HLV", {} };
        auto receiver = std::make_unique<KSW::UDPReceiver> (parameterState);
        auto root = parameterState.state;
        bind (root);

        auto hub = UdpStreamHub::getInstance();
        DatagramCounter counter (unit.address);
        hub->addListener (port, &counter);

        // The message thread is held while the flood goes on.
        startFlood (counter);
        int mostWaiting = 0;

        for (const auto until = Clock::now() + std::chrono::milliseconds (1000); Clock::now() < until;)
        {
            mostWaiting = std::max (mostWaiting, receiver->getNumMessagesWaiting());
            juce::Thread::sleep (5);
        }

        const auto floodSize = counter.count.load();
        stopFlood();
        hub->removeListener (port, &counter);

        std::cout << "[ measure  ] " << floodSize << " datagrams of up to " << counter.largest.load()
                  << " bytes while the message thread was held; at most " << mostWaiting << " messages waited\n";

        EXPECT_GT (floodSize, 300);
        EXPECT_LE (mostWaiting, 2) << "one state and one status change, however many datagrams";

        ASSERT_TRUE (TestSupport::pumpUntil ([&] { return receiver->getNumMessagesWaiting() == 0; }, 5000));
        EXPECT_TRUE ((bool) root[ids::UDP_CONNECTED]) << "every datagram of the unit is a heartbeat";

        if (c.splits)
        {
            const auto knobs = root[ids::UDP_JSON_DATA_KNOBS].toString();
            const auto comp = root[ids::UDP_JSON_DATA_COMP].toString();
            EXPECT_TRUE (knobs.startsWith ("{\"knobs\":")) << knobs.substring (0, 40);
            EXPECT_TRUE (comp.startsWith ("{\"comp\":")) << comp.substring (0, 40);
        }
        else
        {
            EXPECT_FALSE (root.hasProperty (ids::UDP_JSON_DATA_KNOBS));
        }

        receiver.reset();
        EXPECT_TRUE (StreamTest::waitFor ([&] { return StreamTest::hubThreadsFor (port) == 0; }, 3000));
    }

    TEST_P (HostileStream, AProcessorFollowsTheFloodWithoutHoldingItsMessageThread)
    {
        const auto& c = GetParam();
        TestSupport::TemporaryUserFolders folders;
        TestSupport::ScopedEnvironmentVariable httpPort { "KSW_DEVICE_HTTP_PORT", std::to_string (units.httpPort) };
        auto processor = std::make_unique<KSW::PluginProcessor>();
        auto root = processor->valueTreeState.state;
        const auto before = processor->valueTreeState.getRawParameterValue ("2")->load();
        const auto compBefore = root[ids::COMP];
        bind (root);

        auto hub = UdpStreamHub::getInstance();
        DatagramCounter counter (unit.address);
        hub->addListener (port, &counter);
        startFlood (counter);

        // The message thread runs while the flood goes on.
        StallMeter meter;
        TestSupport::pumpFor (1500);
        const auto stalled = meter.longestMs();
        const auto floodSize = counter.count.load();

        stopFlood();
        hub->removeListener (port, &counter);
        TestSupport::pumpFor (300);

        std::cout << "[ measure  ] " << floodSize << " datagrams; the message thread was held for at most "
                  << stalled << " ms\n";
        EXPECT_LT (stalled, stallLimitMs);
        EXPECT_TRUE ((bool) root[ids::UDP_CONNECTED]);

        const auto control2 = processor->valueTreeState.getRawParameterValue ("2")->load();
        EXPECT_FLOAT_EQ (control2, c.control2 >= 0.0f ? c.control2 : before);

        if (c.comp >= 0)
            EXPECT_EQ ((int) root[ids::COMP], c.comp);
        else
            EXPECT_EQ (root[ids::COMP], compBefore);

        // The end of the flood is the end of the stream, on time.
        const auto stoppedAt = Clock::now();
        ASSERT_TRUE (TestSupport::pumpUntil ([&] { return ! (bool) root[ids::UDP_CONNECTED]; },
                                             (int) KSW::UDPReceiver::heartbeatTimeoutMs + slackMs + 2000));
        EXPECT_LE (msSince (stoppedAt), KSW::UDPReceiver::heartbeatTimeoutMs + slackMs);

        const auto closing = Clock::now();
        processor.reset();
        EXPECT_LT (msSince (closing), DeviceLinkTest::shutdownLimitMs);
        EXPECT_TRUE (StreamTest::waitFor ([&] { return StreamTest::hubThreadsFor (port) == 0; }, 3000));
    }

    INSTANTIATE_TEST_SUITE_P (Floods, HostileStream, ::testing::ValuesIn (floodCases),
                              [] (const auto& testCase) { return std::string (testCase.param.name); });

    //==============================================================================
    // A whole instance with its editor, looking for a unit that misbehaves
    // from the start. Units on loopback are found through their
    // announcements.
    struct LinkCase
    {
        const char* name;
        std::vector<std::string> commands;   // before the instance looks
        bool binds;                          // else: not while the fault lasts, and at once after it is cleared
        float control2;                      // its value once bound; -1: not looked at
    };

    void PrintTo (const LinkCase& c, std::ostream* out) { *out << c.name; }

    const LinkCase linkCases[] = {
        { "Mixed404InAHeader", { "fault {unit} mixed-404 header" }, true, -1.0f },
        { "Mixed404InTheReasonPhrase", { "fault {unit} mixed-404 reason" }, true, -1.0f },
        { "Mixed404AsTheIdentityStatus", { "fault {unit} mixed-404 status path=/dinfo" }, false, -1.0f },
        { "Mixed404AsTheInfoStatus", { "fault {unit} mixed-404 status path=/info" }, false, -1.0f },
        { "PortJustBeyondTheRange", { "fault {unit} big-port 65536" }, false, -1.0f },
        { "PortOfSixDigits", { "fault {unit} big-port 100000" }, false, -1.0f },
        { "IdentityHeadTricklesForever", { "fault {unit} endless-head 32 100 path=/dinfo" }, false, -1.0f },
        { "InfoResetMidReply", { "fault {unit} reset 40 path=/info" }, false, -1.0f },
        { "PagesHeldOpenAfterTheirBody", { "fault {unit} endless-body 16 0" }, true, -1.0f },
        { "FloodOfLargestStates", { "log-stream off", "set {unit} 2 99", "override {unit} 2 on",
                                    "payload {unit} pad " + std::to_string (largestDatagram), "rate {unit} 2000" },
          true, 99.0f },
    };

    class HostileUnitLink : public ::testing::TestWithParam<LinkCase>
    {
    protected:
        void SetUp() override
        {
            SimulatedUnit::Options options;
            options.units.push_back ({ unitT, serialT, DeviceLinkTest::unitHttpPort, streamPort, "rate=20" });
            options.maximumLifetimeSeconds = 240;
            ASSERT_TRUE (sim.start (options)) << sim.error();
        }

        TestSupport::TemporaryUserFolders folders;
        TestSupport::ScopedEnvironmentVariable httpPort { "KSW_DEVICE_HTTP_PORT", std::to_string (DeviceLinkTest::unitHttpPort) };
        TestSupport::ScopedEnvironmentVariable display { "DISPLAY", std::string (DeviceLinkTest::hiddenEditorDisplay) };
        const int streamPort = SimulatedUnit::freeUdpPort();
        const std::string unitT = SimulatedUnit::loopbackAddress (1);
        const std::string serialT = "1000000022";

        // Declared before the instances: units outlive the instances that talk to them.
        SimulatedUnit sim;
        DeviceLinkTest::Instances instances;
    };

    TEST_P (HostileUnitLink, TheInstanceBindsAsTheUnitDeservesAndNeverHoldsItsMessageThread)
    {
        using namespace DeviceLinkTest;
        const auto& c = GetParam();
        prepareUnit (sim, unitT, c.commands);

        auto& instance = instances.add();
        ASSERT_TRUE (Instances::waitUntilReady (instance));
        instances.openEditor (instance);
        PropertyRecord ports (rootOf (instance), { ids::DEVICE_PORT });

        // From the editor's first attempt on: building the instance and its
        // editor is the host's time, not the unit's.
        StallMeter meter;

        const auto settled = [&] { return isBoundTo (instance, unitT) && ! (bool) rootOf (instance)[ids::PLUGIN_INIT]; };

        // A request the unit holds may run to the client's limit on the whole reply.
        constexpr int hostileRequestMs = KSW::TcpIp::connectTimeoutMs + KSW::TcpIp::replyTimeLimitMs;

        if (c.binds)
        {
            ASSERT_TRUE (pumpUntil (settled, attemptMs + hostileRequestMs)) << textOf (instance, ids::DEVICE_IP);
        }
        else
        {
            // Two attempts at least, none of which binds the unit.
            EXPECT_FALSE (pumpUntil (settled, attemptMs + attemptIntervalMs));
            EXPECT_FALSE (isBoundTo (instance, unitT));

            ASSERT_TRUE (sim.run ("fault " + unitT + " clear"));
            ASSERT_TRUE (pumpUntil (settled, nextAttemptMs + hostileRequestMs)) << "the unit is bound once it behaves";
        }

        EXPECT_EQ ((int) rootOf (instance)[ids::DEVICE_PORT], streamPort);

        if (c.control2 >= 0.0f)
        {
            TestSupport::pumpFor (500);
            EXPECT_FLOAT_EQ (valueOf (instance, "2"), c.control2);
        }

        const auto stalled = meter.longestMs();
        std::cout << "[ measure  ] the message thread was held for at most " << stalled << " ms\n";
        EXPECT_LT (stalled, stallLimitMs);

        // No port beyond the range was ever taken, nor one cut down from it.
        for (const auto& value : ports.valuesOf (ids::DEVICE_PORT))
            EXPECT_TRUE ((int) value == -1 || (int) value == 0 || (int) value == streamPort) << value.toString();

        for (const auto wrongPort : { 0, 65536, 10000 })
            EXPECT_EQ (StreamTest::hubThreadsFor (wrongPort), 0) << wrongPort;

        const auto took = instances.close (instance);
        EXPECT_LT (took, shutdownLimitMs);
    }

    INSTANTIATE_TEST_SUITE_P (Modes, HostileUnitLink, ::testing::ValuesIn (linkCases),
                              [] (const auto& testCase) { return std::string (testCase.param.name); });
} // namespace
