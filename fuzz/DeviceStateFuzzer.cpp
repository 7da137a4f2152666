// The unit's state datagram as any peer may send it to the stream port: the
// payload text the hub makes of the bytes, split as the receiver splits it,
// each part read as the processor reads it.

#include "fuzz/FuzzSupport.h"
#include "plugin/core/DeviceStateIntake.h"
#include "plugin/core/UdpStreamHub.h"

#include <cmath>

namespace Intake = KSW::DeviceStateIntake;

namespace
{
    // What the checked prefix promises: it starts the text, and the
    // framework's parser reads it as an object or an array.
    void checkSafePrefix (const juce::String& text)
    {
        const auto prefix = Intake::firstSafeJsonValue (text);

        if (! prefix.has_value())
            return;

        FuzzSupport::expect (text.startsWith (*prefix), "the checked JSON value starts the text");

        juce::var parsed;
        FuzzSupport::expect (juce::JSON::parse (*prefix, parsed).wasOk(), "the framework parses every value the check passes");
        FuzzSupport::expect (parsed.isObject() || parsed.isArray(), "the checked value is an object or an array");
    }

    void checkReading (const juce::String& text)
    {
        checkSafePrefix (text);

        const auto reading = Intake::readDeviceState (text);

        for (const auto& knob : reading.knobs)
            FuzzSupport::expect (std::isfinite (knob.value), "a unit value is a finite number");

        if (reading.isRefused())
            FuzzSupport::expect (reading.knobs.empty() && ! reading.comp.has_value() && ! reading.knobsReadToEnd,
                                 "a refused text says nothing");

        if (reading.flaw != Intake::Flaw::none)
            FuzzSupport::expect (! reading.comp.has_value() && ! reading.knobsReadToEnd,
                                 "a reading that stopped says nothing of comp nor of the whole state");

        if (reading.knobsReadToEnd)
            FuzzSupport::expect (! reading.knobs.empty(), "a state read to its end holds elements");

        if (reading.comp.has_value())
            FuzzSupport::expect (reading.comp->isInt() || reading.comp->isInt64(), "comp is an integer");
    }
} // namespace

extern "C" int LLVMFuzzerInitialize (int*, char***)
{
    FuzzSupport::requireOnlyLoopback();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    // A datagram never exceeds this; the hub reads no more.
    if (size > 65507)
        return -1;

    const auto payload = KSW::UdpStreamHub::textFromDatagram (reinterpret_cast<const char*> (data), (int) size);

    checkReading (payload);

    if (const auto parts = Intake::splitDatagram (payload))
    {
        FuzzSupport::expect (payload.contains ("]],"), "only a datagram with the separator is split");
        checkReading (parts->knobs);
        checkReading (parts->comp);
    }
    else
    {
        FuzzSupport::expect (! payload.contains ("]],"), "a datagram with the separator is split");
    }

    return 0;
}
