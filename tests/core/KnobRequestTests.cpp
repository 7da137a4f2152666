/*
 * Checks how knob changes become the text sent to a unit, and how UnitHttpRequest::get talks to
 * the unit. valueText writes six significant digits with a decimal point whatever the global
 * locale. A request's pairs come out in ascending numeric control order, one value per control, in
 * the query, path and URL forms. get connects straight to the unit even when proxy variables are
 * set, and returns once the reply head arrives. Each failure maps to an Outcome within the connect
 * and answer time-outs, and an abort flag cuts the wait short. Loopback peers take the unit's side
 * of each exchange.
 */
#include <gtest/gtest.h>

#include "plugin/core/KnobRequest.h"
#include "plugin/core/UnitHttpRequest.h"
#include "tests/core/ControlPathTestSupport.h"
#include "tests/support/ScopedEnvironment.h"

#include <locale>
#include <sstream>

namespace
{
    using ControlPathTest::generousMs;
    using ControlPathTest::LoopbackPeer;
    using ControlPathTest::Stopwatch;
    namespace UnitHttp = KSW::UnitHttpRequest;

    //==========================================================================
    TEST (KnobRequestValueText, PrintsSixSignificantDigitsInGeneralNotation)
    {
        struct Case
        {
            float value;
            const char* expected;
        };

        // 200.1234567 keeps six significant digits, giving 200.123. 123456 still fits in six
        // digits, but 1234567 needs seven and switches to exponent form, 1.23457e+06.
        const Case cases[] = {
            { 1.0f, "1" },           { 127.49f, "127.49" },   { 200.1234567f, "200.123" },
            { 1e-5f, "1e-05" },      { 0.0f, "0" },           { 255.0f, "255" },
            { 127.0f, "127" },       { 63.5f, "63.5" },       { 0.01f, "0.01" },
            { 254.99f, "254.99" },   { 123456.0f, "123456" }, { 1234567.0f, "1.23457e+06" },
        };

        for (const auto& c : cases)
        {
            // The trace names the expected text, so a failing case can be picked out.
            SCOPED_TRACE (c.expected);
            EXPECT_EQ (KnobRequest::valueText (c.value), juce::String (c.expected));
        }
    }

    // A host may switch the whole process to a locale that writes decimal
    // commas; the unit only ever reads points.
    TEST (KnobRequestValueText, IgnoresTheLocaleTheHostSwitchedTo)
    {
        // A numpunct facet whose decimal point is a comma.
        struct DecimalComma : std::numpunct<char>
        {
            char do_decimal_point() const override { return ','; }
        };

        struct ScopedGlobalLocale
        {
            // std::locale::global returns the previous global locale, which the destructor
            // restores so that later tests see the original one.
            explicit ScopedGlobalLocale (const std::locale& locale) : previous (std::locale::global (locale)) {}
            ~ScopedGlobalLocale() { std::locale::global (previous); }
            std::locale previous;
        };

        // The locale constructed from a facet pointer takes charge of the facet's lifetime.
        const ScopedGlobalLocale commaLocale (std::locale (std::locale::classic(), new DecimalComma));

        // A stream created after the switch picks up the new global locale. The assertion proves
        // the comma locale is really in force, or the checks below would prove nothing.
        std::ostringstream plainStream;
        plainStream << 127.49;
        ASSERT_EQ (plainStream.str(), "127,49") << "the decimal-comma locale is not in force";

        EXPECT_EQ (KnobRequest::valueText (127.49f), "127.49");
        EXPECT_EQ (KnobRequest::valueText (63.5f), "63.5");
    }

    //==========================================================================
    TEST (KnobRequestWireForm, PairsGoInAscendingControlOrderWhateverOrderTheyCameIn)
    {
        struct Case
        {
            std::vector<std::pair<const char*, float>> changes;   // in the order they were made
            const char* query;
        };

        // The three changes to "2" keep only the last value, 3. In the next case "10" comes after
        // "9", so pairs are sorted by number rather than as text, which would put "10" before "2".
        const Case cases[] = {
            { { { "1", 127.0f }, { "3", 63.5f } }, "1/127/3/63.5" },
            { { { "5", 5.0f }, { "1", 1.0f }, { "3", 3.0f } }, "1/1/3/3/5/5" },
            { { { "7", 255.0f }, { "0", 1.0f }, { "4", 0.0f } }, "0/1/4/0/7/255" },
            { { { "2", 1.0f }, { "2", 2.0f }, { "2", 3.0f } }, "2/3" },
            { { { "10", 1.0f }, { "9", 2.0f }, { "2", 3.0f } }, "2/3/9/2/10/1" },
            { { { "6", 200.1234567f } }, "6/200.123" },
        };

        for (const auto& c : cases)
        {
            SCOPED_TRACE (c.query);
            // Address, port 8080 and no pairs yet; the loop below fills them.
            KnobRequest request { "127.0.0.2", 8080, {} };

            // Assigning a control that is already present replaces its value instead of adding a
            // second pair.
            for (const auto& [control, value] : c.changes)
                request.pairs[control] = KnobRequest::valueText (value);

            // The query joins controls and values with "/"; pathAndQuery prefixes "/knob?", and
            // url adds the scheme, address and port.
            EXPECT_EQ (request.query(), c.query);
            EXPECT_EQ (request.pathAndQuery(), juce::String ("/knob?") + c.query);
            EXPECT_EQ (request.url(), juce::String ("http://127.0.0.2:8080/knob?") + c.query);
        }
    }

    //==========================================================================
    constexpr UnitHttp::Limits unitLimits { 100, 300, 8192 };

    TEST (UnitHttpRequest, GoesStraightToTheUnitNeverThroughAProxyAndReadsOnlyTheHead)
    {
        // A proxy named by the environment must see nothing.
        LoopbackPeer proxy ([] (Platform::SocketHandle& connection) { ControlPathTest::waitForClientToLeave (connection); });
        // If the proxy were not listening, the zero-accept check at the end would pass for the
        // wrong reason.
        ASSERT_TRUE (proxy.isListening());
        const auto proxyUrl = "http://127.0.0.1:" + std::to_string (proxy.port());
        // Both spellings of the HTTP proxy variable and all_proxy point at the proxy, so a client
        // that honoured any of them would connect there.
        const TestSupport::ScopedEnvironmentVariable httpProxy ("http_proxy", proxyUrl);
        const TestSupport::ScopedEnvironmentVariable httpProxyUpper ("HTTP_PROXY", proxyUrl);
        const TestSupport::ScopedEnvironmentVariable allProxy ("all_proxy", proxyUrl);

        juce::String received;
        std::atomic<bool> requestRead { false };

        // Answers, then keeps the connection open: the reply's head is all
        // the request waits for.
        LoopbackPeer unit ([&] (Platform::SocketHandle& connection)
        {
            received = ControlPathTest::readRequest (connection);
            requestRead = true;
            // The peer sends a whole reply and then keeps the connection open. If get waited for
            // the close instead of the head, it would not return.
            ControlPathTest::sendText (connection, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello");
            ControlPathTest::waitForClientToLeave (connection);
        });
        ASSERT_TRUE (unit.isListening());

        const auto result = UnitHttp::get ("127.0.0.1", unit.port(), "/knob?1/127/3/63.5", unitLimits);

        EXPECT_EQ (result.outcome, UnitHttp::Outcome::answered);
        EXPECT_EQ (result.statusCode, 200);
        // The peer sets this before replying, so true shows the request reached the unit.
        ASSERT_TRUE (requestRead.load());
        // The request must be exactly the request line, a Host header with address and port,
        // Connection: close and the blank line, with no other headers.
        EXPECT_EQ (received, "GET /knob?1/127/3/63.5 HTTP/1.1\r\nHost: 127.0.0.1:" + juce::String (unit.port())
                                 + "\r\nConnection: close\r\n\r\n");
        EXPECT_EQ (proxy.numAccepted(), 0);
    }

    TEST (UnitHttpRequest, EveryFailureEndsWithinTheConnectAndAnswerTimeOuts)
    {
        // Nothing listens on this port, so the connection is refused at once.
        const ControlPathTest::ClosedPort closed;
        ASSERT_NE (closed.port, 0);

        // Its accept queue is full, so a connection attempt is neither accepted nor refused and
        // can only end at the connect time-out.
        const ControlPathTest::SaturatedListener saturated;
        ASSERT_TRUE (saturated.saturated) << "could not fill the accept queue of a loopback listener";

        // Reads the request and never answers, so get can only end at the answer time-out.
        LoopbackPeer silent ([] (Platform::SocketHandle& connection)
        {
            ControlPathTest::readRequest (connection);
            ControlPathTest::waitForClientToLeave (connection);
        });

        // Reads the request and closes without replying, which ends the exchange at once.
        LoopbackPeer hangsUp ([] (Platform::SocketHandle& connection)
        {
            ControlPathTest::readRequest (connection);
            connection.close();
        });

        ASSERT_TRUE (silent.isListening());
        ASSERT_TRUE (hangsUp.isListening());

        struct Case
        {
            const char* name;
            juce::String address;
            int port;
            juce::String path;
            UnitHttp::Outcome outcome;
            double atLeastMs;   // the time-out that must have passed, 0 when it ends at once
        };

        const Case cases[] = {
            { "refused", "127.0.0.1", closed.port, "/knob?1/1", UnitHttp::Outcome::connectFailed, 0 },
            { "never accepted", "127.0.0.1", saturated.listener.port, "/knob?1/1", UnitHttp::Outcome::connectFailed, unitLimits.connectTimeoutMs },
            { "accepted, never answered", "127.0.0.1", silent.port(), "/knob?1/1", UnitHttp::Outcome::noAnswer, unitLimits.answerTimeoutMs },
            { "closed unanswered", "127.0.0.1", hangsUp.port(), "/knob?1/1", UnitHttp::Outcome::closedUnanswered, 0 },
            { "empty address", "", silent.port(), "/knob?1/1", UnitHttp::Outcome::connectFailed, 0 },
            { "this host", "0.0.0.0", silent.port(), "/knob?1/1", UnitHttp::Outcome::connectFailed, 0 },
            { "blank in the path", "127.0.0.1", silent.port(), "/knob?1/1 2", UnitHttp::Outcome::invalidRequest, 0 },
            { "no leading slash", "127.0.0.1", silent.port(), "knob?1/1", UnitHttp::Outcome::invalidRequest, 0 },
        };

        for (const auto& c : cases)
        {
            SCOPED_TRACE (c.name);
            const Stopwatch watch;
            const auto result = UnitHttp::get (c.address, c.port, c.path, unitLimits);
            const auto elapsed = watch.elapsedMs();

            EXPECT_EQ (result.outcome, c.outcome);
            // The lower bound allows 1 ms for timer granularity; the upper bound allows generousMs
            // on top of the expected time-out.
            EXPECT_GE (elapsed, c.atLeastMs - 1.0);
            EXPECT_LT (elapsed, c.atLeastMs + generousMs);
        }

        // The empty and this-host addresses were refused before any traffic.
        EXPECT_EQ (silent.numAccepted(), 1);
    }

    TEST (UnitHttpRequest, AbortEndsTheWaitForAnAnswerEarly)
    {
        LoopbackPeer silent ([] (Platform::SocketHandle& connection)
        {
            ControlPathTest::readRequest (connection);
            ControlPathTest::waitForClientToLeave (connection);
        });
        ASSERT_TRUE (silent.isListening());

        // Set from another thread about 100 ms after get starts waiting.
        std::atomic<bool> abort { false };
        std::thread aborter ([&abort]
        {
            std::this_thread::sleep_for (std::chrono::milliseconds (100));
            abort = true;
        });

        // A 60 s answer time-out, so finishing within generousMs can only be the abort's doing.
        constexpr UnitHttp::Limits patient { 100, 60000, 8192 };
        const Stopwatch watch;
        // get receives a pointer to the flag and watches it while it waits for an answer.
        const auto result = UnitHttp::get ("127.0.0.1", silent.port(), "/knob?1/1", patient, &abort);
        const auto elapsed = watch.elapsedMs();
        aborter.join();

        EXPECT_EQ (result.outcome, UnitHttp::Outcome::aborted);
        EXPECT_LT (elapsed, generousMs);
    }
} // namespace
