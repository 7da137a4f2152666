/*
 * Checks KSW::readNumberText against juce::String::getDoubleValue on ordinary and malformed texts,
 * then against fixed results for exponents too long to fit an int, and checks that
 * KSW::numberFromVar reads text vars the same way and converts numeric and bool vars directly.
 */
#include "modules/common/NumberText.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace
{
    constexpr auto infinity = std::numeric_limits<double>::infinity();

    struct NumberCase
    {
        const char* text;
        double expected;
    };

    // Texts the framework's own reader handles are read exactly as it reads
    // them, so that saved values keep their meaning.
    TEST (NumberText, ReadsOrdinaryTextAsTheFrameworkDoes)
    {
        // Valid forms, partial prefixes such as "7abc", empty and sign-only texts and extreme
        // magnitudes all take whatever the framework returns as the reference, including 0 for
        // text with no number.
        const char* const texts[] = { "0.5", "  -12.25", "+3", "1e3", "2.5E-2", "7abc", "abc", "", ".", "-",
                                      "1e", "1e+", "0x10", "1.2.3", "00000000000000000000000001", "1e0000000000000002",
                                      "123456789012345678901234567890", "1e308", "1e-320" };

        for (const auto* text : texts)
        {
            SCOPED_TRACE (text);
            const auto expected = juce::String (text).getDoubleValue();
            const auto read = KSW::readNumberText (text);

            // NaN never equals itself, so a NaN expectation is checked with isnan instead of
            // EXPECT_EQ.
            if (std::isnan (expected))
                EXPECT_TRUE (std::isnan (read));
            else
                EXPECT_EQ (expected, read);
        }
    }

    TEST (NumberText, ReadsLongExponentsAsWhatTheyMean)
    {
        // Overflow gives infinity with the mantissa's sign, underflow gives zero keeping its sign,
        // and a zero mantissa stays zero whatever the exponent; leading zeros in the exponent
        // count for nothing, so 7.5e…02 is 7.5 × 10² = 750.
        const NumberCase cases[] = {
            { "1e3666666666666666", infinity },
            { "-2.5E+99999999999", -infinity },
            { "5e-12345678901", 0.0 },
            { "-5e-12345678901", -0.0 },
            { "0.000e99999999999", 0.0 },
            { "  7.5e00000000000000000000000000000000000002", 750.0 },
        };

        for (const auto& c : cases)
        {
            SCOPED_TRACE (c.text);
            const auto read = KSW::readNumberText (c.text);
            EXPECT_EQ (c.expected, read);
            // EXPECT_EQ treats -0.0 and 0.0 as equal, so the sign bit is compared on its own to
            // catch a lost minus on underflow.
            EXPECT_EQ (std::signbit (c.expected), std::signbit (read));
        }
    }

    TEST (NumberText, ReadsTextValuesAndLeavesNumbersAlone)
    {
        EXPECT_EQ (0.25, KSW::numberFromVar (juce::var ("0.25")));
        EXPECT_EQ (infinity, KSW::numberFromVar (juce::var ("9e9999999999")));
        EXPECT_EQ (3.5, KSW::numberFromVar (juce::var (3.5)));
        // A bool var is read as a number, true giving 1.0.
        EXPECT_EQ (1.0, KSW::numberFromVar (juce::var (true)));
    }
} // namespace
