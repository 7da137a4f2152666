/*
 * Reads a number from text the way the framework does, but first scans the sign, digits and
 * exponent itself: an exponent with more than six significant digits is settled here as infinity
 * or zero, and every other text goes to getDoubleValue unchanged.
 */
#include "modules/common/NumberText.h"

#include <limits>

namespace KSW
{
    namespace
    {
        // Far above what a double can hold (about 10^308), far below what
        // overflows the framework's count.
        constexpr int maximumExponentDigits = 6;

        bool isDigit (juce::juce_wchar c) noexcept { return c >= '0' && c <= '9'; }
    } // namespace

    double readNumberText (const juce::String& text)
    {
        auto p = text.getCharPointer().findEndOfWhitespace();
        bool negative = false;

        if (*p == '-' || *p == '+')
            negative = (p.getAndAdvance() == '-');

        // anyNonZeroDigit alone decides infinity against zero once the exponent is too long;
        // pointSeen lets only one '.' belong to the digits.
        bool anyDigit = false, anyNonZeroDigit = false, pointSeen = false;

        for (;; ++p)
        {
            const auto c = *p;

            if (isDigit (c))
            {
                anyDigit = true;
                anyNonZeroDigit = anyNonZeroDigit || c != '0';
            }
            else if (c == '.' && ! pointSeen)
            {
                pointSeen = true;
            }
            else
            {
                break;
            }
        }

        // No digits (".e5") or no exponent marker ("12.5"): nothing here can overflow, so the
        // framework reads it.
        if (! anyDigit || (*p != 'e' && *p != 'E'))
            return text.getDoubleValue();

        ++p;
        bool negativeExponent = false;

        if (*p == '-' || *p == '+')
            negativeExponent = (p.getAndAdvance() == '-');

        // Leading zeros do not count, so "1e0000005" has one significant exponent digit.
        while (*p == '0')
            ++p;

        int significantExponentDigits = 0;

        // Counting stops at seven digits, which is enough to know the limit is passed.
        while (isDigit (*p) && significantExponentDigits <= maximumExponentDigits)
        {
            ++significantExponentDigits;
            ++p;
        }

        if (significantExponentDigits <= maximumExponentDigits)
            return text.getDoubleValue();

        // "-2e1234567" gives negative infinity; "1e-1234567" and "0e1234567" give 0.
        const double magnitude = (anyNonZeroDigit && ! negativeExponent) ? std::numeric_limits<double>::infinity() : 0.0;
        return negative ? -magnitude : magnitude;
    }

    double numberFromVar (const juce::var& value)
    {
        if (value.isString())
            return readNumberText (value.toString());

        return static_cast<double> (value);
    }
} // namespace KSW
