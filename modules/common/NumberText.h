#pragma once

#include <juce_core/juce_core.h>

namespace KSW
{
    // Reads a number from text the way juce::String::getDoubleValue does
    // (leading white space, an optional sign, the longest number at the
    // start, 0 when there is none), for text that comes from a file or a
    // peer. The framework counts the digits of an exponent in an int, which
    // overflows once an exponent has ten digits or more; such an exponent
    // is read here as what it means: infinity, or zero when it is negative
    // or the digits before it are all zero.
    double readNumberText (const juce::String& text);

    // A value from a file or a peer as a number: a text is read as above,
    // anything else as the framework converts it.
    double numberFromVar (const juce::var& value);
} // namespace KSW
