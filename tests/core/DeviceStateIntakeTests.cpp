/*
 * Checks how the plug-in takes in the state a unit sends by datagram, from splitting the text to
 * the values that land in the processor's tree. splitDatagram cuts one payload into a knobs part
 * and a comp part, and readDeviceState parses either part into knob values, override flags, an
 * optional comp and a Flaw, refusing text that is not one whole JSON object within its limits. The
 * fixture then drives a real PluginProcessor over loopback from a simulated unit: bindUnit points
 * the tree at the unit and waits for the receiver's socket, and sendState sends one payload and
 * pumps messages until it has been taken in. Each case checks every control, its MANUAL_OVERRIDE
 * child, PLUGIN_INIT, COMP and the screen brightness, and that nothing went back to the unit.
 */
#include <gtest/gtest.h>

#include "plugin/core/CoreIdentifiers.h"
#include "plugin/core/DeviceStateIntake.h"
#include "plugin/core/PluginProcessor.h"
#include "tests/core/StreamTestSupport.h"
#include "tests/support/MessagePump.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/TemporaryUserFolders.h"

#include <map>
#include <optional>

namespace
{
    namespace ids = StateIdentifiers;
    namespace intake = KSW::DeviceStateIntake;
    using intake::Flaw;
    using KSW::PluginProcessor;

    //==============================================================================
    TEST (DatagramSplit, CutsAtTheFirstCloseOfTheKnobsAndDropsTheSeparator)
    {
        // One payload and the two parts it must split into, or nullopt where no split is expected.
        struct Case
        {
            const char* payload;
            std::optional<std::pair<const char*, const char*>> parts; // knobs, comp
        };

        // As the first case shows, the knobs part keeps everything up to and including the first
        // "]]" and gains a closing brace and a stray quote. The two characters after "]]", the
        // comma and whatever follows it, are dropped, and "{" is put before the rest.
        const Case cases[] = {
            { R"({"knobs":[[120,0,0,0,0],[64,0,0,0,1]], "comp":3})",
              { { R"({"knobs":[[120,0,0,0,0],[64,0,0,0,1]]}")", R"({"comp":3})" } } },
            // Members before "knobs" travel with the knobs part.
            { R"({"v":1,"knobs":[[1,0,0,0,0]], "comp":3,"x":2})",
              { { R"({"v":1,"knobs":[[1,0,0,0,0]]}")", R"({"comp":3,"x":2})" } } },
            // Only the first "]]," counts.
            { R"({"knobs":[[1,0,0,0,0]], "comp":[[2]], "y":1})",
              { { R"({"knobs":[[1,0,0,0,0]]}")", R"({"comp":[[2]], "y":1})" } } },
            // No blank after the comma: the key loses its opening quote.
            { R"({"knobs":[[1,0,0,0,0]],"comp":3})",
              { { R"({"knobs":[[1,0,0,0,0]]}")", R"({comp":3})" } } },
            // Ending right after "]]," or after its blank: "{" alone.
            { R"({"knobs":[[1,0,0,0,0]],)", { { R"({"knobs":[[1,0,0,0,0]]}")", "{" } } },
            { R"({"knobs":[[1,0,0,0,0]], )", { { R"({"knobs":[[1,0,0,0,0]]}")", "{" } } },
            { R"({"knobs":[[1,0,0,0,0]]})", std::nullopt },
            { R"({"knobs":[], "comp":3})", std::nullopt },
            { "", std::nullopt },
            { "]],", { { "]]}\"", "{" } } },
        };

        for (const auto& c : cases)
        {
            SCOPED_TRACE (c.payload);
            const auto parts = intake::splitDatagram (c.payload);
            // Presence is asserted first, so a missing split never reaches the dereferences below.
            ASSERT_EQ (parts.has_value(), c.parts.has_value());

            if (parts.has_value())
            {
                EXPECT_EQ (parts->knobs, juce::String (c.parts->first));
                EXPECT_EQ (parts->comp, juce::String (c.parts->second));
            }
        }
    }

    //==============================================================================
    struct ReadingCase
    {
        const char* text;
        Flaw flaw;
        // Value and override flag of each element taken, in order.
        std::vector<std::pair<float, bool>> knobs;
        // Whether the knobs array was read through to its end. The cases show this is false for an
        // empty array and for any array cut short by a flaw.
        bool readToEnd;
        // Set only where the reading holds an integer comp.
        std::optional<juce::int64> comp;
    };

    // Compares one reading with a case field by field. The knob count is asserted first, so the
    // element loop never indexes past the reading's knobs.
    void expectReading (const ReadingCase& c)
    {
        SCOPED_TRACE (c.text);
        const auto reading = intake::readDeviceState (juce::String::fromUTF8 (c.text));

        EXPECT_EQ (reading.flaw, c.flaw);
        ASSERT_EQ (reading.knobs.size(), c.knobs.size());

        for (size_t i = 0; i < c.knobs.size(); ++i)
        {
            EXPECT_FLOAT_EQ (reading.knobs[i].value, c.knobs[i].first) << i;
            EXPECT_EQ (reading.knobs[i].hardwareOverride, c.knobs[i].second) << i;
        }

        EXPECT_EQ (reading.knobsReadToEnd, c.readToEnd);
        ASSERT_EQ (reading.comp.has_value(), c.comp.has_value());

        if (c.comp.has_value())
        {
            // The reading's comp is compared as an int64, which holds values past 32 bits such as
            // 5000000000 exactly.
            EXPECT_EQ (static_cast<juce::int64> (*reading.comp), *c.comp);
        }
    }

    TEST (DeviceStateReading, TakesWhatTheUnitSends)
    {
        // A value is taken from an element's first entry and its flag from the fifth. A value may
        // be a number or a boolean, with true reading as 1. A flag given as text, null or an array
        // is off. comp must be an integer literal, so 3.0 and 3.5 leave it unset.
        const ReadingCase cases[] = {
            { R"({"knobs":[[1,0,0,0,0],[20,0,0,0,0],[30,0,0,0,1]]}")",
              Flaw::none, { { 1, false }, { 20, false }, { 30, true } }, true, std::nullopt },
            // The flag: true, or a number other than 0; anything else is off.
            { R"({"knobs":[[1,0,0,0,true],[2,0,0,0,false],[3,0,0,0,-1],[4,0,0,0,0.5],[5,0,0,0,"1"],[6,0,0,0,null],[7,0,0,0,[1]]]})",
              Flaw::none, { { 1, true }, { 2, false }, { 3, true }, { 4, true }, { 5, false }, { 6, false }, { 7, false } }, true, std::nullopt },
            // Values as numbers, entries beyond the fifth ignored.
            { R"({"knobs":[[12.34,9,9,9,0,9,9],[-3,0,0,0,0],[1e2,0,0,0,0],[true,0,0,0,0]]})",
              Flaw::none, { { 12.34f, false }, { -3, false }, { 100, false }, { 1, false } }, true, std::nullopt },
            { R"({"comp":3})", Flaw::none, {}, false, 3 },
            { R"({"comp":-7})", Flaw::none, {}, false, -7 },
            { R"({"comp":5000000000})", Flaw::none, {}, false, 5000000000LL },
            { R"({"comp":3.5})", Flaw::none, {}, false, std::nullopt },
            { R"({"comp":"3"})", Flaw::none, {}, false, std::nullopt },
            { R"({"comp":3.0})", Flaw::none, {}, false, std::nullopt },
            // An empty array reads nothing and is not the end of a state.
            { R"({"knobs":[], "pad":[[0]]}")", Flaw::none, {}, false, std::nullopt },
            // Whatever follows the object is not read, as with the stray quote.
            { R"({"comp":3} trailing [garbage)", Flaw::none, {}, false, 3 },
            { R"(  {"comp":3})", Flaw::none, {}, false, 3 },
            { R"({})", Flaw::none, {}, false, std::nullopt },
            // Escapes and text are fine where nothing is read.
            { R"({"name":"caf\u00e9 \"x\" \\ \/ \n","comp":2})", Flaw::none, {}, false, 2 },
        };

        for (const auto& c : cases)
            expectReading (c);
    }

    TEST (DeviceStateReading, StopsAtTheFirstFlawedElementKeepingWhatCameBefore)
    {
        // The flaw is reported and the elements before it are kept. Everything after it is
        // dropped, including a comp that follows, and knobsReadToEnd stays false. In the first
        // case the reading keeps [1,...] and [2,...], stops at the bare 7, and never takes comp 3.
        const ReadingCase cases[] = {
            { R"({"knobs":[[1,0,0,0,0],[2,0,0,0,1],7,[4,0,0,0,1]], "comp":3})",
              Flaw::elementNotAnArray, { { 1, false }, { 2, true } }, false, std::nullopt },
            { R"({"knobs":[[1,0,0,0,1],[2,0,0,0]], "comp":3})",
              Flaw::elementTooShort, { { 1, true } }, false, std::nullopt },
            { R"({"knobs":[[]]})", Flaw::elementTooShort, {}, false, std::nullopt },
            { R"({"knobs":[[1,0,0,0,1],["loud",0,0,0,1]]})",
              Flaw::valueNotANumber, { { 1, true } }, false, std::nullopt },
            { R"({"knobs":[[null,0,0,0,1]]})", Flaw::valueNotANumber, {}, false, std::nullopt },
            { R"({"knobs":{"0":[1,0,0,0,1]}, "comp":3})", Flaw::knobsNotAnArray, {}, false, std::nullopt },
            { R"({"knobs":"[[1,0,0,0,1]]", "comp":3})", Flaw::knobsNotAnArray, {}, false, std::nullopt },
            { R"({"knobs":12, "comp":3})", Flaw::knobsNotAnArray, {}, false, std::nullopt },
            { R"({"knobs":null})", Flaw::knobsNotAnArray, {}, false, std::nullopt },
        };

        for (const auto& c : cases)
            expectReading (c);
    }

    TEST (DeviceStateReading, RefusesWhatIsNotAWholeObjectWithinItsLimits)
    {
        // Each entry must be refused outright. Empty text has its own flaw, and a parseable array
        // is notAnObject. Anything else that is not strict JSON is notJson, including whitespace
        // alone, a bare string or number, leading zeros, trailing commas, bad escapes, a raw tab
        // inside a string, an empty key and an unfinished number.
        const std::pair<std::string, Flaw> cases[] = {
            { "", Flaw::emptyText },
            { "   ", Flaw::notJson },
            { "nonsense", Flaw::notJson },
            { "[[1,0,0,0,1]]", Flaw::notAnObject },
            { "[]", Flaw::notAnObject },
            { "\"text\"", Flaw::notJson },
            { "42", Flaw::notJson },
            { "{", Flaw::notJson },
            { "{comp\":3}", Flaw::notJson },
            { "{\"comp\":", Flaw::notJson },
            { "{\"comp\":-", Flaw::notJson },
            { "{\"comp\":- 3}", Flaw::notJson },
            { "{\"comp\":3", Flaw::notJson },
            { "{\"comp\":3,}", Flaw::notJson },
            { "{\"comp\" 3}", Flaw::notJson },
            { "{\"\":3}", Flaw::notJson },
            { "{'comp':3}", Flaw::notJson },
            { "{\"comp\":03}", Flaw::notJson },
            { "{\"comp\":3.}", Flaw::notJson },
            { "{\"comp\":1e}", Flaw::notJson },
            { "{\"comp\":tru}", Flaw::notJson },
            { "{\"comp\":\"abc}", Flaw::notJson },
            { "{\"comp\":\"a\\", Flaw::notJson },
            { "{\"comp\":\"\\u12\"}", Flaw::notJson },
            { "{\"comp\":\"\\u0000\"}", Flaw::notJson },
            { "{\"comp\":\"\\ud800\"}", Flaw::notJson },
            { "{\"comp\":\"\\q\"}", Flaw::notJson },
            { "{\"comp\":\"tab\there\"}", Flaw::notJson },
            { "{\"knobs\":[[1,0,0,0,0],]}", Flaw::notJson },
            { "{\"knobs\":[[1,0,0,0,0]}", Flaw::notJson },
            // Numbers the framework's conversion cannot hold.
            { "{\"comp\":12345678901234567890}", Flaw::notJson },
            { "{\"comp\":-9999999999999999999.5}", Flaw::notJson },
            { "{\"comp\":1e99999}", Flaw::notJson },
            { "{\"comp\":1e-99999}", Flaw::notJson },
        };

        for (const auto& [text, flaw] : cases)
        {
            SCOPED_TRACE (text);
            // The std::string is converted with its explicit byte length.
            const auto reading = intake::readDeviceState (juce::String::fromUTF8 (text.data(), (int) text.size()));
            EXPECT_EQ (reading.flaw, flaw);
            // A refusal also leaves no partial result: no knobs and no comp.
            EXPECT_TRUE (reading.isRefused());
            EXPECT_TRUE (reading.knobs.empty());
            EXPECT_FALSE (reading.comp.has_value());
        }

        // The longest numbers still taken.
        expectReading ({ "{\"comp\":123456789012345678}", Flaw::none, {}, false, 123456789012345678LL });
        // Large values are clamped, not refused, when the double itself fits. 1e308 becomes the
        // largest float and 1e-9999 becomes zero, whereas 1e99999 above was refused.
        expectReading ({ "{\"knobs\":[[1e308,0,0,0,0],[1e-9999,0,0,0,0]]}", Flaw::none,
                         { { std::numeric_limits<float>::max(), false }, { 0, false } }, true, std::nullopt });
    }

    TEST (DeviceStateReading, RefusesNestingFarBeyondTheUnitsWithoutRunningOutOfStack)
    {
        // Every depth, from seventeen arrays to 60000, must come back as notJson instead of
        // crashing the reader.
        for (const auto depth : { 17, 1000, 60000 })
        {
            SCOPED_TRACE (depth);
            const auto text = "{\"knobs\":" + juce::String::repeatedString ("[", depth) + juce::String::repeatedString ("]", depth) + "}";
            EXPECT_EQ (intake::readDeviceState (text).flaw, Flaw::notJson);
        }

        // Within the limit nesting is fine, just not what a knob looks like.
        const auto shallow = "{\"x\":" + juce::String::repeatedString ("[", 10) + juce::String::repeatedString ("]", 10) + ",\"comp\":1}";
        // Ten nested arrays under a key other than knobs are accepted: nothing is read as knobs,
        // and comp 1 is still taken.
        expectReading ({ shallow.toRawUTF8(), Flaw::none, {}, false, 1 });
    }

    TEST (DeviceStateReading, EveryCutThroughADatagramIsRefusedOrReadOnlyAsFarAsItIsWhole)
    {
        // This splits into a knobs part that ends in the stray quote and a comp part of
        // {"comp":12345}.
        const juce::String payload = R"({"knobs":[[1,0,0,0,0],[200.5,0,0,0,1],[3,0,0,0,true]], "comp":12345})";
        const auto parts = intake::splitDatagram (payload);
        ASSERT_TRUE (parts.has_value());

        for (const auto& whole : { parts->knobs, parts->comp, payload })
        {
            // Every prefix that ends before the object closes is refused.
            const auto closing = whole.lastIndexOfChar ('}');

            // closing is the index of the last '}'. Lengths 0 through closing therefore give every
            // prefix that stops short of the object's final brace.
            for (int length = 0; length <= closing; ++length)
            {
                SCOPED_TRACE (whole.substring (0, length));
                const auto reading = intake::readDeviceState (whole.substring (0, length));
                EXPECT_TRUE (reading.isRefused());
                EXPECT_TRUE (reading.knobs.empty());
            }

            // The whole text is read without refusal; for the knobs part this includes its
            // trailing quote.
            EXPECT_FALSE (intake::readDeviceState (whole).isRefused());
        }
    }

    //==============================================================================
    // The intake as a unit's datagram drives it: sent over loopback from the
    // unit's address, split by the receiver, taken in by the processor.
    class DeviceStateIntake : public ::testing::Test
    {
    protected:
        // Gives each control its own start level, e.g. control 3 starts at 31, so any value taken
        // from the unit stands apart from it. Control 0 is never set and keeps 0.
        static constexpr float startLevel (int control) { return (float) (control * 10 + 1); }

        // Runs before SetUp, on the processor built by the member initialiser.
        DeviceStateIntake()
        {
            for (int control = 1; control <= 7; ++control)
                setParameter (control, startLevel (control));
        }

        // Every test needs the simulated unit. Without it the test stops here and reports why.
        void SetUp() override { ASSERT_TRUE (units.isRunning()) << units.error(); }

        juce::ValueTree root() { return processor->valueTreeState.state; }

        float valueOf (int control)
        {
            return processor->valueTreeState.getRawParameterValue (juce::String (control))->load();
        }

        void setParameter (int control, float value)
        {
            auto* parameter = processor->valueTreeState.getParameter (juce::String (control));
            // The value is given in the parameter's own range and converted to 0..1 for the
            // host-notifying set.
            parameter->setValueNotifyingHost (parameter->convertTo0to1 (value));
        }

        // The control's MANUAL_OVERRIDE child's flag, or nothing without one.
        std::optional<bool> overrideFlagOf (int control)
        {
            // Searches root's PARAM children by their "id" property; the first match decides.
            for (const auto& child : root())
                if (child.hasType ("PARAM") && child["id"].toString() == juce::String (control))
                {
                    const auto flag = child.getChildWithName (ids::MANUAL_OVERRIDE);
                    return flag.isValid() ? std::optional<bool> ((bool) flag[ids::MANUAL_OVERRIDE]) : std::nullopt;
                }

            return std::nullopt;
        }

        // Points the tree at the unit's address and stream port.
        void bindUnit()
        {
            root().setProperty (ids::DEVICE_IP, unit.address, nullptr);
            root().setProperty (ids::DEVICE_PORT, streamPort, nullptr);
            // Waits up to 3 s for at least one UDP socket on the stream port, so the receiver is
            // listening before any datagram is sent to it.
            ASSERT_TRUE (StreamTest::waitFor ([&] { return StreamTest::udpSocketsOnPort (streamPort) >= 1; }, 3000));
        }

        // Sends one datagram and waits until it has been taken in: until its
        // knobs part is in the tree (both parts are set by one message), or,
        // for a datagram that cannot be split, until the stream is reported
        // up (the state would have been posted before the status).
        void sendState (const juce::String& payload)
        {
            const auto parts = intake::splitDatagram (payload);
            // For a datagram that cannot be split, the wait below watches UDP_CONNECTED. That
            // property must therefore be absent beforehand, or the wait would pass before the
            // datagram is handled.
            ASSERT_TRUE (parts.has_value() || ! root().hasProperty (ids::UDP_CONNECTED));
            ASSERT_TRUE (unit.send (streamPort, payload));

            ASSERT_TRUE (TestSupport::pumpUntil ([&]
            {
                // The knobs part is compared as text. Within one processor, each sendState must
                // therefore carry knobs text that differs from the last, or this returns before
                // the new datagram is handled.
                return parts.has_value() ? root()[ids::UDP_JSON_DATA_KNOBS].toString() == parts->knobs
                                         : (bool) root()[ids::UDP_CONNECTED];
            }, 2000));
        }

        // Nothing is sent back to the unit for anything it told us: its log
        // shows no web request at all, "/knob?" included.
        void expectNoControlRequest()
        {
            // Gives any outgoing request 100 ms to reach the unit's log before it is read.
            TestSupport::pumpFor (100);

            for (const auto& request : units.webRequests())
                ADD_FAILURE() << "the unit was sent: " << request.line;
        }

        // Members are built in declaration order. The free port comes first and the units
        // listening on it next. The HTTP port override is taken from those units, then the
        // temporary folders are made, and the processor comes last, so the override and folders
        // are in place when it is built.
        const int streamPort = StreamTest::freePort();
        StreamTest::SimulatedUnits units { streamPort };
        StreamTest::SimulatedUnits::Endpoint& unit = *units.unit;
        TestSupport::ScopedEnvironmentVariable httpPortOverride { "KSW_DEVICE_HTTP_PORT", std::to_string (units.httpPort) };
        TestSupport::TemporaryUserFolders folders;
        std::unique_ptr<PluginProcessor> processor = std::make_unique<PluginProcessor>();
    };

    struct IntakeCase
    {
        const char* name;
        bool takingUnitValues; // PLUGIN_INIT before the datagram
        const char* payload;
        std::map<int, float> changedValues;          // controls 1..7 not named keep startLevel; "0" keeps 0
        std::map<int, bool> flags;                   // controls without an entry have no flag child
        // PLUGIN_INIT expected after the datagram. In the table it goes from true to false only
        // where the knobs were read to their end.
        bool takingUnitValuesAfter;
        // Expected COMP, left unset where the comp part is refused or not an integer.
        std::optional<int> comp;
        // 0.5 is expected where no element 7 was taken.
        double brightness = 0.5;
    };

    TEST_F (DeviceStateIntake, TableOfUnitStatesThroughTheRealReceiver)
    {
        // Two cases turn on the split. In "a non-array knobs" the first "]]," follows "pad", so
        // the knobs part is refused as knobsNotAnArray while {"comp":4} is still taken. In "an
        // unclosed knobs part" the cut falls inside the inner object, leaving the knobs part
        // unclosed and the comp part beginning {b". Both parts are refused and COMP stays unset.
        const IntakeCase cases[] = {
            { "first state after binding takes every value",
              true, R"({"knobs":[[1,0,0,0,0],[20,0,0,0,0],[30,0,0,0,1]], "comp":3})",
              { { 0, 1.0f }, { 1, 20.0f }, { 2, 30.0f } }, { { 0, false }, { 1, false }, { 2, true } }, false, 3 },
            { "later states take only overridden controls",
              false, R"({"knobs":[[1,0,0,0,0],[20,0,0,0,0],[30,0,0,0,1]], "comp":3})",
              { { 2, 30.0f } }, { { 0, false }, { 1, false }, { 2, true } }, false, 3 },
            { "override off keeps the plug-in's value",
              false, R"({"knobs":[[0,0,0,0,0],[11,0,0,0,0],[21,0,0,0,0],[99,0,0,0,0]], "comp":1})",
              {}, { { 0, false }, { 1, false }, { 2, false }, { 3, false } }, false, 1 },
            { "values are limited and snapped to the level range",
              false, R"({"knobs":[[0,0,0,0,0],[300,0,0,0,1],[-5,0,0,0,1],[12.346,0,0,0,1]], "comp":1})",
              { { 1, 255.0f }, { 2, 0.0f }, { 3, 12.35f } }, { { 0, false }, { 1, true }, { 2, true }, { 3, true } }, false, 1 },
            { "bypass outside 0..1 is held to the switch",
              true, R"({"knobs":[[7,0,0,0,1]], "comp":1})",
              { { 0, 1.0f } }, { { 0, true } }, false, 1 },
            { "control 7 goes to the screen brightness only",
              false, R"({"knobs":[[0,0,0,0,0],[11,0,0,0,0],[21,0,0,0,0],[31,0,0,0,0],[41,0,0,0,0],[51,0,0,0,0],[61,0,0,0,0],[128,0,0,0,1]], "comp":2})",
              {}, { { 0, false }, { 1, false }, { 2, false }, { 3, false }, { 4, false }, { 5, false }, { 6, false }, { 7, true } },
              false, 2, 128.0 },
            { "control 7 on the first state too",
              true, R"({"knobs":[[0,0,0,0,0],[1,0,0,0,0],[2,0,0,0,0],[3,0,0,0,0],[4,0,0,0,0],[5,0,0,0,0],[6,0,0,0,0],[64,0,0,0,0]], "comp":2})",
              { { 1, 1.0f }, { 2, 2.0f }, { 3, 3.0f }, { 4, 4.0f }, { 5, 5.0f }, { 6, 6.0f } },
              { { 0, false }, { 1, false }, { 2, false }, { 3, false }, { 4, false }, { 5, false }, { 6, false }, { 7, false } },
              false, 2, 64.0 },
            { "elements beyond 7 store nothing",
              true, R"({"knobs":[[0,0,0,0,0],[1,0,0,0,0],[2,0,0,0,0],[3,0,0,0,0],[4,0,0,0,0],[5,0,0,0,0],[6,0,0,0,0],[7,0,0,0,0],[8,0,0,0,1],[9,0,0,0,1]], "comp":5})",
              { { 1, 1.0f }, { 2, 2.0f }, { 3, 3.0f }, { 4, 4.0f }, { 5, 5.0f }, { 6, 6.0f } },
              { { 0, false }, { 1, false }, { 2, false }, { 3, false }, { 4, false }, { 5, false }, { 6, false }, { 7, false } },
              false, 5, 7.0 },
            { "a non-array element ends the intake there",
              true, R"({"knobs":[[1,0,0,0,0],[20,0,0,0,1],7,[40,0,0,0,1]], "comp":3})",
              { { 0, 1.0f }, { 1, 20.0f } }, { { 0, false }, { 1, true } }, true, 3 },
            { "a short element ends the intake there",
              true, R"({"knobs":[[1,0,0,0,1],[20,0,0,0]], "comp":3})",
              { { 0, 1.0f } }, { { 0, true } }, true, 3 },
            { "a non-array knobs takes nothing from its part",
              true, R"({"knobs":"all", "pad":[[0]], "comp":4})",
              {}, {}, true, 4 },
            { "an unclosed knobs part takes nothing",
              true, R"({"knobs":{"a":[[1]], "b":2}, "comp":4})",
              {}, {}, true, std::nullopt },
            { "an empty array changes nothing but comp",
              true, R"({"knobs":[], "pad":[[0]], "comp":6})",
              {}, {}, true, 6 },
            { "a non-integer comp is ignored",
              false, R"({"knobs":[[0,0,0,0,0]], "comp":3.5})",
              {}, { { 0, false } }, false, std::nullopt },
            { "a text comp is ignored",
              false, R"({"knobs":[[0,0,0,0,0]], "comp":"3"})",
              {}, { { 0, false } }, false, std::nullopt },
            { "a truncated datagram takes only its whole part",
              false, R"({"knobs":[[0,0,0,0,0],[20,0,0,0,1]], "comp":)",
              { { 1, 20.0f } }, { { 0, false }, { 1, true } }, false, std::nullopt },
            { "a datagram without the separator takes nothing",
              true, R"({"knobs":[[1,0,0,0,1],[20,0,0,0,1)",
              {}, {}, true, std::nullopt },
        };

        for (const auto& c : cases)
        {
            SCOPED_TRACE (c.name);

            // A fresh processor per case, so no flag child, COMP, brightness or last state carries
            // over from the case before.
            processor = std::make_unique<PluginProcessor>();

            // Sets the constructor's start levels again, on the new processor.
            for (int control = 1; control <= 7; ++control)
                setParameter (control, startLevel (control));

            // Set before binding, so the first state arrives in the mode the case names.
            root().setProperty (ids::PLUGIN_INIT, c.takingUnitValues, nullptr);
            bindUnit();
            sendState (c.payload);

            for (int control = 0; control <= 7; ++control)
            {
                // Control 0 is never set by the fixture and stays at 0; the others keep startLevel
                // unless the case names them.
                const auto unchanged = control == 0 ? 0.0f : startLevel (control);
                const auto found = c.changedValues.find (control);
                const auto expected = found != c.changedValues.end() ? found->second : unchanged;
                EXPECT_NEAR (valueOf (control), expected, 1.0e-4f) << "control " << control;

                const auto flag = c.flags.find (control);
                const auto expectedFlag = flag != c.flags.end() ? std::optional<bool> (flag->second) : std::nullopt;
                // A control without an entry in flags must have no MANUAL_OVERRIDE child at all,
                // not one set to false.
                EXPECT_EQ (overrideFlagOf (control), expectedFlag) << "control " << control;
            }

            EXPECT_EQ ((bool) root()[ids::PLUGIN_INIT], c.takingUnitValuesAfter);
            // COMP must be absent, not just zero, where the case expects none.
            EXPECT_EQ (root().hasProperty (ids::COMP), c.comp.has_value());

            if (c.comp.has_value())
            {
                EXPECT_EQ ((int) root()[ids::COMP], *c.comp);
            }

            // The brightness is 0.5 where no element 7 was taken; otherwise it is element 7's
            // value, e.g. 128.0 or 7.0.
            EXPECT_DOUBLE_EQ ((double) root()[ids::BRIGHTNESS_SCREEN_LED], c.brightness);

            // Every case also proves nothing was sent back to the unit.
            expectNoControlRequest();
        }
    }

    TEST_F (DeviceStateIntake, FlagsAreUpdatedInPlaceAndDecideTheirOwnStatesValue)
    {
        bindUnit();
        // Control 3 gets 31 with its flag on. That equals its start level, so only the flag child
        // is new.
        sendState (R"({"knobs":[[0,0,0,0,0],[11,0,0,0,0],[21,0,0,0,0],[31,0,0,0,1]], "comp":1})");
        ASSERT_EQ (overrideFlagOf (3), std::optional<bool> (true));

        // The flag turns off with a new value in the same state: that state's
        // own flag decides, so the value is not taken.
        sendState (R"({"knobs":[[0,0,0,0,0],[11,0,0,0,0],[21,0,0,0,0],[99,0,0,0,0]], "comp":1})");
        // 99 came with the flag off, so control 3 keeps 31 while its flag turns false.
        EXPECT_FLOAT_EQ (valueOf (3), 31.0f);
        EXPECT_EQ (overrideFlagOf (3), std::optional<bool> (false));

        // One flag child per control, however many states came.
        for (const auto& child : root())
            EXPECT_LE (child.getNumChildren(), 1);

        expectNoControlRequest();
    }

    TEST_F (DeviceStateIntake, BrightnessFollowsOnlyRealChanges)
    {
        struct Counter : juce::ValueTree::Listener
        {
            void valueTreePropertyChanged (juce::ValueTree&, const juce::Identifier& property) override
            {
                // Counts only changes to the brightness property; other properties changed by the
                // same state add nothing.
                writes += property == ids::BRIGHTNESS_SCREEN_LED ? 1 : 0;
            }

            int writes = 0;
        } counter;

        // Added before binding, so the first write is counted. It is removed at the end because
        // the counter is local, while the tree lives on in the processor.
        processor->valueTreeState.state.addListener (&counter);
        bindUnit();

        // Element 7 carries 128 with its flag set. It feeds only the screen brightness, not
        // control 7.
        const juce::String eightWith128 = R"({"knobs":[[0,0,0,0,0],[11,0,0,0,0],[21,0,0,0,0],[31,0,0,0,0],[41,0,0,0,0],[51,0,0,0,0],[61,0,0,0,0],[128,0,0,0,1]], "comp":1})";
        sendState (eightWith128);
        // The change from 0.5 to 128 is the one write.
        EXPECT_EQ (counter.writes, 1);

        // Another state with control 7 unchanged: no write.
        sendState (R"({"knobs":[[0,0,0,0,0],[11,0,0,0,0],[21,0,0,0,0],[31,0,0,0,0],[41,0,0,0,0],[51,0,0,0,0],[61,0,0,0,1],[128,0,0,0,1]], "comp":1})");
        // 128 again, even with control 6 now overridden, writes nothing more.
        EXPECT_EQ (counter.writes, 1);
        EXPECT_DOUBLE_EQ ((double) root()[ids::BRIGHTNESS_SCREEN_LED], 128.0);
        // Control 7's parameter keeps its start level of 71 throughout.
        EXPECT_FLOAT_EQ (valueOf (7), startLevel (7));

        processor->valueTreeState.state.removeListener (&counter);
    }

    TEST_F (DeviceStateIntake, TakingTheUnitsValuesAgainAppliesTheLastStateAtOnceFromAnyThread)
    {
        bindUnit();
        sendState (R"({"knobs":[[0,0,0,0,0],[11,0,0,0,0],[21,0,0,0,0],[42,0,0,0,0]], "comp":1})");
        ASSERT_FALSE ((bool) root()[ids::PLUGIN_INIT]);
        // The first state after binding took 42 for control 3 and cleared PLUGIN_INIT.
        ASSERT_FLOAT_EQ (valueOf (3), 42.0f);

        // The user moves control 3; then the instance takes the unit's values again.
        setParameter (3, 7.0f);
        root().setProperty (ids::PLUGIN_INIT, true, nullptr);
        // Checked without pumping: setting PLUGIN_INIT on the message thread applies the last
        // state at once and clears the flag again.
        EXPECT_FLOAT_EQ (valueOf (3), 42.0f);
        EXPECT_FALSE ((bool) root()[ids::PLUGIN_INIT]);

        // The same when a host restores its state on its own thread: the
        // unit's values follow on the message thread.
        setParameter (3, 8.0f);
        // This time the property is set off the message thread, so the result has to be pumped
        // for.
        ASSERT_TRUE (TestSupport::runOffMessageThread ([this] { root().setProperty (ids::PLUGIN_INIT, true, nullptr); }, 2000));
        EXPECT_TRUE (TestSupport::pumpUntil ([&] { return ! (bool) root()[ids::PLUGIN_INIT]; }, 2000));
        EXPECT_FLOAT_EQ (valueOf (3), 42.0f);
    }

    TEST_F (DeviceStateIntake, AStateForAnotherUnitOrNoTextChangesNothing)
    {
        bindUnit();
        // The whole tree as XML, to be compared after all four calls.
        const auto xmlBefore = root().toXmlString();

        // The right knobs text, but from an address other than the bound unit's.
        processor->handleDeviceJson (R"({"knobs":[[1,0,0,0,1],[20,0,0,0,1]]}")", "127.0.0.9");
        // Empty text from the bound unit.
        processor->handleDeviceJson ({}, unit.address);
        // A knobs object that never closes, so the text is refused.
        processor->handleDeviceJson (R"({"knobs":[[1,0,0,0,1],[20,0,0,0,1]])", unit.address);
        // An array rather than an object, refused as notAnObject.
        processor->handleDeviceJson ("[[1,0,0,0,1]]", unit.address);

        // None of the four may touch any property or child of the tree.
        EXPECT_EQ (root().toXmlString(), xmlBefore);
        EXPECT_FLOAT_EQ (valueOf (1), startLevel (1));
    }
} // namespace
