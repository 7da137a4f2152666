#include "plugin/core/KnobRequest.h"

#include <locale>
#include <sstream>

bool KnobRequest::ControlOrder::operator() (const juce::String& a, const juce::String& b) const noexcept
{
    const auto lengthA = a.length();
    const auto lengthB = b.length();

    if (lengthA != lengthB)
        return lengthA < lengthB;

    return a.compare (b) < 0;
}

juce::String KnobRequest::valueText (float value)
{
    // A stream's default format is exactly the unit's: general notation with
    // six significant digits. The classic locale keeps a host that switched
    // the process's locale from turning "127.49" into "127,49".
    std::ostringstream text;
    text.imbue (std::locale::classic());
    text << static_cast<double> (value);
    return juce::String (text.str());
}

juce::String KnobRequest::query() const
{
    juce::String text;

    for (const auto& [control, value] : pairs)
    {
        if (text.isNotEmpty())
            text << "/";

        text << control << "/" << value;
    }

    return text;
}

juce::String KnobRequest::pathAndQuery() const
{
    return "/knob?" + query();
}

juce::String KnobRequest::url() const
{
    return "http://" + address + ":" + juce::String (port) + pathAndQuery();
}
