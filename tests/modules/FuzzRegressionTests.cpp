// Inputs the fuzz targets (fuzz/) found to break the readers of what units
// and other peers send. Each case is named after its finding and holds the
// smallest input that shows it.

#include <gtest/gtest.h>

#include "modules/ksw_device_finder/UnitPages.h"
#include "platform/Sockets.h"

#include <cstring>
#include <string>

namespace
{
    juce::String replyTextOf (const std::string& bytes)
    {
        Platform::HttpGetResult result;
        result.status = Platform::HttpGetStatus::replied;
        result.raw = juce::MemoryBlock (bytes.data(), bytes.size());
        return result.text();
    }

    // Measured by the terminating zero itself: the framework's own length
    // steps over broken sequences and may run past it.
    bool isValidUtf8 (const juce::String& text)
    {
        const auto* bytes = text.toRawUTF8();
        return juce::CharPointer_UTF8::isValidString (bytes, (int) std::strlen (bytes));
    }

    //==============================================================================
    // Finding: the HTTP client kept reply bytes that are no UTF-8 as they
    // came. The framework's strings assume valid UTF-8 and step over such a
    // byte by its lead bits, past the bytes that follow (a closing quotation
    // mark, or the end of the text), so the serial read from a unit's
    // identity page ran on past its closing mark.
    TEST (FuzzFinding, ReplyBytesThatAreNoUtf8KeepTheSerialInsideItsQuotationMarks)
    {
        const std::string replies[] = {
            "HTTP/1.1 200 OK\r\n\r\nHLV SNR: \"12\xf0\x9f\" HLV ................",
            "HTTP/1.1 200 OK\r\n\r\nHLV SNR: \"12\xe2\" HLV",
            "HTTP/1.1 200 OK\r\n\r\nHLV SNR: \"12\xc3\"",
            "HTTP/1.1 200 OK\r\n\r\nHLV SNR: \"\xf8\" 34\"",
        };

        for (const auto& reply : replies)
        {
            SCOPED_TRACE (reply);
            const auto text = replyTextOf (reply);

            EXPECT_TRUE (isValidUtf8 (text));

            const auto serial = KSW::UnitPages::readIdentityPage (text).serial;
            ASSERT_TRUE (serial.has_value());
            EXPECT_FALSE (serial->containsChar ('"')) << serial->toStdString();
        }
    }

    TEST (FuzzFinding, ReplyBytesThatAreNoUtf8AtTheEndAreReadWithinTheText)
    {
        // A lead byte as the very last byte, where each reader looks.
        struct Case
        {
            std::string reply;
            int status;
        };

        const Case cases[] = {
            { "HTTP/1.1 200 OK\r\n\r\n{\"port\": 5\xf0", 200 },
            { "HTTP/1.1 \xf0", 0 },
            { "HTTP/1.1 40\xf0", 0 },
            { "HLV SNR: \"\xf0", 0 },
        };

        for (const auto& c : cases)
        {
            SCOPED_TRACE (c.reply);
            const auto text = replyTextOf (c.reply);

            EXPECT_TRUE (isValidUtf8 (text));
            EXPECT_EQ (KSW::UnitPages::statusCodeOf (text), c.status);
            EXPECT_FALSE (KSW::UnitPages::readIdentityPage (text).serial.has_value());
        }
    }
} // namespace
