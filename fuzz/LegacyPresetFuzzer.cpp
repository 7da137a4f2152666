// A preset file of the older product (or anything a user may hand the
// migration for one): the stretch between "<Root>" and "</Root>" read as XML,
// its knob values scaled into the parameters' range.

#include "fuzz/FuzzSupport.h"
#include "plugin/presets/LegacyPresetImport.h"

#include <cmath>
#include <limits>
#include <set>

extern "C" int LLVMFuzzerInitialize (int*, char***)
{
    FuzzSupport::requireOnlyLoopback();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    if (size > 1024 * 1024)
        return -1;

    const auto values = Persistence::readLegacyPreset (data, size);

    if (! values.has_value())
        return 0;

    FuzzSupport::expect (! values->empty() && values->size() <= 5, "a legacy preset names one to five controls");

    const std::set<int> legacyControls { 2, 3, 4, 5, 6 };
    std::set<int> seen;

    for (const auto& found : *values)
    {
        FuzzSupport::expect (legacyControls.count (found.parameterNumber) == 1, "a legacy knob sets one of its five controls");
        FuzzSupport::expect (seen.insert (found.parameterNumber).second, "each control is set once");
        FuzzSupport::expect (std::isfinite (found.value) && found.value >= 0.0f && found.value <= 255.0f,
                             "a legacy value lands in the parameter's range");
    }

    // Written into a state as the migration does: each value where its control is.
    juce::ValueTree state ("HLV");

    for (int control = 0; control <= 7; ++control)
        state.appendChild (juce::ValueTree ("PARAM", { { "id", juce::String (control) }, { "value", 0.0 } }), nullptr);

    for (const auto& found : *values)
    {
        setImportedParameter (state, found.parameterNumber, found.value);
        const auto written = static_cast<double> (state.getChildWithProperty ("id", juce::String (found.parameterNumber))["value"]);

        // The tree takes a value within the framework's comparison tolerance
        // of the old one as no change.
        FuzzSupport::expect (std::abs (written - static_cast<double> (found.value)) <= std::numeric_limits<double>::epsilon(),
                             "the value is written as read");
    }

    return 0;
}
