#pragma once

#include <juce_core/juce_core.h>

namespace HostProbe
{
    // One result of the probe: a JSON object with a "step" member, written as
    // one line on stdout. Readers take every line that parses as such an
    // object and ignore anything else a plug-in may print.
    class Record
    {
    public:
        explicit Record (const juce::String& step);

        Record& set (const juce::Identifier& name, const juce::var& value);

        juce::var toVar() const { return juce::var (object.get()); }

        void emit() const;

    private:
        juce::DynamicObject::Ptr object;
    };

    // Writes a failure record for `step` with `message`.
    void emitError (const juce::String& step, const juce::String& message);

    // Writes text that is already one complete line. Safe to call from any
    // thread, with no allocation, so the watchdog can use it while the
    // message thread is stuck.
    void writeLine (const char* text) noexcept;
} // namespace HostProbe
