#include "modules/ksw_device_finder/UnitPages.h"

namespace KSW::UnitPages
{
    namespace
    {
        const juce::String serialMarker { "SNR: \"" };
        const juce::String notFoundText { "Error 404" };
        const juce::String serverErrorText { "HTTP/1.1 500" };
        const juce::String portKey { "port" };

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
        return statusCodeOf (reply) == 404 || reply.contains (notFoundText);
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

        if (reply.contains (serverErrorText))
            return result;

        const auto key = reply.indexOf (portKey);

        if (key <= 0)
            return result;

        const auto digits = reply.substring (key + portOffset, key + portOffset + portCharacters);

        if (digits.isEmpty())
        {
            result.outcome = InfoPort::Outcome::nothingRead;
            return result;
        }

        const auto port = readDecimal (digits);

        if (port < 0 || port > highestPort)
            return result;

        result.outcome = InfoPort::Outcome::port;
        result.port = port;
        return result;
    }
} // namespace KSW::UnitPages
