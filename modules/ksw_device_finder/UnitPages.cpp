#include "modules/ksw_device_finder/UnitPages.h"

namespace KSW::UnitPages
{
    namespace
    {
        const juce::String serialMarker { "SNR: \"" };
        const juce::String notFoundText { "Error 404" };
        const juce::String serverErrorText { "HTTP/1.1 500" };
        const juce::String portKey { "port" };
        const juce::String endOfHead { "\r\n\r\n" };
        const juce::String endOfBareHead { "\n\n" };

        constexpr int portOffset = 7;      // "port", the key's closing mark, the colon and a blank
        constexpr int portCharacters = 5;
        constexpr int highestPort = 65535;

        bool isDigit (juce::juce_wchar c) noexcept { return c >= '0' && c <= '9'; }

        // The white space a C text-to-long conversion skips.
        bool isCSpace (juce::juce_wchar c) noexcept
        {
            return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
        }

        // Leading white space, an optional sign, digits up to the first
        // other character; no digits give 0. At most five characters come
        // in, so the value always fits.
        int readDecimal (const juce::String& text) noexcept
        {
            auto p = text.getCharPointer();

            while (isCSpace (*p))
                ++p;

            bool negative = false;

            if (*p == '+' || *p == '-')
            {
                negative = *p == '-';
                ++p;
            }

            int value = 0;

            while (isDigit (*p))
            {
                value = value * 10 + (int) (*p - '0');
                ++p;
            }

            return negative ? -value : value;
        }

        // Where the page starts: after the blank line that ends the head of a
        // reply that starts with a status line (the reply's length when the
        // head never ends); 0 without a status line, the whole reply being
        // the page. A server that ends its lines with a bare line feed ends
        // its head with two of them.
        int bodyStartOf (const juce::String& reply)
        {
            if (! reply.startsWith ("HTTP/"))
                return 0;

            const auto crlf = reply.indexOf (endOfHead);
            const auto lf = reply.indexOf (endOfBareHead);

            if (crlf >= 0 && (lf < 0 || crlf < lf))
                return crlf + endOfHead.length();

            return lf >= 0 ? lf + endOfBareHead.length() : reply.length();
        }
    } // namespace

    int statusCodeOf (const juce::String& reply)
    {
        if (! reply.startsWith ("HTTP/"))
            return 0;

        const auto space = reply.indexOfChar (' ');
        const auto lineEnd = reply.indexOfAnyOf ("\r\n");

        if (space < 0 || (lineEnd >= 0 && lineEnd < space))
            return 0;

        const auto code = reply.substring (space + 1, space + 4);

        if (code.length() != 3 || ! code.containsOnly ("0123456789"))
            return 0;

        // The code is a whole word: "HTTP/1.1 4040" is no 404.
        const auto after = reply[space + 4];

        if (after != 0 && after != ' ' && after != '\r' && after != '\n')
            return 0;

        return code.getIntValue();
    }

    bool isNotFound (const juce::String& reply)
    {
        // Only the status line and the page say so: "Error 404" in a header
        // or in the reason phrase of a 200 reply says nothing.
        return statusCodeOf (reply) == 404 || reply.indexOf (bodyStartOf (reply), notFoundText) >= 0;
    }

    IdentityPage readIdentityPage (const juce::String& reply)
    {
        IdentityPage page;
        page.length = reply.length();
        page.notFound = isNotFound (reply);
        page.tooShort = page.length < minimumIdentityLength;

        const auto marker = reply.indexOf (serialMarker);

        if (marker >= 0)
        {
            const auto start = marker + serialMarker.length();
            const auto end = reply.indexOfChar (start, '"');

            if (end >= 0)
                page.serial = reply.substring (start, end);
        }

        return page;
    }

    Identity matchIdentity (const juce::String& reply, const juce::String& deviceName, const juce::String& storedSerial)
    {
        const bool nameFound = deviceName.isEmpty() || reply.contains (deviceName);

        if (! nameFound)
            return Identity::notExpected;

        if (storedSerial.isEmpty() || reply.contains (storedSerial))
            return Identity::expectedUnit;

        return Identity::otherSerial;
    }

    InfoPort readInfoPort (const juce::String& reply)
    {
        InfoPort result;

        // A unit without the page gives no port, whatever its error page holds.
        if (reply.contains (serverErrorText) || isNotFound (reply))
            return result;

        // The port is the page's: a header that happens to hold "port"
        // ("Transport", "Report") is not looked at.
        const auto key = reply.indexOf (bodyStartOf (reply), portKey);

        if (key <= 0)
            return result;

        const auto windowEnd = key + portOffset + portCharacters;
        const auto digits = reply.substring (key + portOffset, windowEnd);

        if (digits.isEmpty())
        {
            result.outcome = InfoPort::Outcome::nothingRead;
            return result;
        }

        // A number that runs on past the five characters is larger than any
        // port; its first digits are not a port either.
        if (isDigit (digits.getLastCharacter()) && windowEnd < reply.length() && isDigit (reply[windowEnd]))
            return result;

        const auto port = readDecimal (digits);

        if (port < 0 || port > highestPort)
            return result;

        result.outcome = InfoPort::Outcome::port;
        result.port = port;
        return result;
    }
} // namespace KSW::UnitPages
