#pragma once

#include <juce_core/juce_core.h>

#include <map>

// One control request to a unit: an HTTP GET of "/knob?" followed by the
// changed controls as number/value pairs, e.g. "/knob?1/127/3/63.5".
struct KnobRequest
{
    // Orders control numbers as the unit counts them: "0", "1", ... "9",
    // then "10" (shorter decimal text first, then by text).
    struct ControlOrder
    {
        bool operator() (const juce::String& a, const juce::String& b) const noexcept;
    };

    // Control number text to the text of its latest value, one entry per
    // control, in ascending control order.
    using Pairs = std::map<juce::String, juce::String, ControlOrder>;

    juce::String address;   // the unit's IPv4 address text, used as given
    int port = 80;          // the unit's HTTP port
    Pairs pairs;

    // A control value as the unit reads it: six significant digits in
    // general notation, without trailing zeros or a trailing point, and an
    // exponent only for very small or very large magnitudes (127, 63.5,
    // 200.123, 1e-05). The host's locale never changes it.
    static juce::String valueText (float value);

    // "1/127/3/63.5": the pairs joined by "/", nothing escaped.
    juce::String query() const;

    // "/knob?" and the query.
    juce::String pathAndQuery() const;

    // "http://" address ":" port, then the path and query.
    juce::String url() const;
};
