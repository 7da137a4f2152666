/*
 * Turns text streamed from the unit into a Reading the processor can apply. splitDatagram cuts a
 * datagram into its knobs and comp texts. readDeviceState passes each text through
 * firstSafeJsonValue, whose JsonPrefixScanner walks the leading object or array byte by byte under
 * nesting, digit and escape limits. Only that accepted prefix reaches the framework's JSON parser.
 * The parsed object is then checked member by member, and knob readings are collected until the
 * first flawed element.
 */
#include "plugin/core/DeviceStateIntake.h"

#include <cfloat>
#include <cmath>
#include <string_view>

namespace KSW::DeviceStateIntake
{
    namespace
    {
        // The unit nests three deep (object, "knobs", element); anything far
        // deeper is not the unit's, and a recursive parse of it could run the
        // message thread out of stack.
        constexpr int maxNesting = 16;

        // The framework's number conversion accumulates integer digits and
        // exponent digits in fixed-width integers; longer runs would overflow.
        constexpr int maxIntegerDigits = 18;
        // The exponent cap means 1e9999 passes the scanner and 1e10000 does not.
        constexpr int maxExponentDigits = 4;

        // Entry [4], the override flag, is the highest entry read, so an element needs at least
        // five entries.
        constexpr int minimumElementEntries = 5;

        // Checks that a text starts with one complete JSON object or array,
        // strictly by the JSON grammar, without ever looking past its end.
        // Everything it accepts the framework's parser reads the same way.
        class JsonPrefixScanner
        {
        public:
            // Holds a view, not a copy: the scanned bytes must outlive the scanner, as they do
            // inside firstSafeJsonValue.
            explicit JsonPrefixScanner (std::string_view textToScan) : text (textToScan) {}

            // Length in bytes of the leading object or array, or nothing.
            std::optional<size_t> scanLeadingContainer()
            {
                skipWhitespace();

                // Only a container may open the text; a bare number or string at the top is
                // refused even though value() could read it.
                if (atEnd() || (peek() != '{' && peek() != '['))
                    return std::nullopt;

                // Goes through value(0) so the opening bracket picks object or array, and the top
                // container sits at depth 1.
                if (! value (0))
                    return std::nullopt;

                // The cursor stops just past the closing bracket, so it is the prefix length in
                // bytes and trailing text is never looked at; for {}" it is 2.
                return position;
            }

        private:
            bool atEnd() const noexcept { return position >= text.size(); }
            // Reads the byte at the cursor without bounds checking, so callers test atEnd() first.
            unsigned char peek() const noexcept { return static_cast<unsigned char> (text[position]); }

            // Consumes one expected byte; on any other byte or at the end the cursor stays put, so
            // callers can try alternatives in turn.
            bool accept (char c) noexcept
            {
                if (! atEnd() && peek() == static_cast<unsigned char> (c))
                {
                    ++position;
                    return true;
                }

                return false;
            }

            // Only the four JSON whitespace bytes are skipped; any other byte ends the skip and is
            // then judged by the grammar.
            void skipWhitespace() noexcept
            {
                while (! atEnd() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r'))
                    ++position;
            }

            static bool isDigit (unsigned char c) noexcept { return c >= '0' && c <= '9'; }

            // Returns how many digits it consumed, so callers can both require at least one and
            // cap the run.
            int digits() noexcept
            {
                int count = 0;

                while (! atEnd() && isDigit (peek()))
                {
                    ++position;
                    ++count;
                }

                return count;
            }

            bool value (int depth)
            {
                if (atEnd())
                    return false;

                switch (peek())
                {
                    case '{': return object (depth + 1);
                    case '[': return array (depth + 1);
                    case '"': return string (false);
                    case 't': return word ("true");
                    case 'f': return word ("false");
                    case 'n': return word ("null");
                    // Any other first byte goes to number(), which fails unless it sees a minus
                    // sign or a digit.
                    default:  return number();
                }
            }

            bool word (std::string_view expected) noexcept
            {
                // substr clamps at the end of the text, so a truncated tru compares unequal
                // instead of reading past it.
                if (text.substr (position, expected.size()) != expected)
                    return false;

                position += expected.size();
                return true;
            }

            // Example: -0.5e+3 passes with a minus sign, a lone zero, one fraction digit and a
            // signed one-digit exponent. 01 fails the leading-zero test, and 1. and 1e fail their
            // digit counts.
            bool number() noexcept
            {
                accept ('-');

                if (atEnd() || ! isDigit (peek()))
                    return false;

                // A leading zero must stand alone; otherwise the whole integer run is consumed and
                // counted, so nineteen digits fail even though they are valid JSON.
                if (accept ('0'))
                {
                    if (! atEnd() && isDigit (peek()))
                        return false;
                }
                else if (digits() > maxIntegerDigits)
                {
                    return false;
                }

                // Only the integer run and the exponent are capped; the fraction's digit run has
                // no limit here.
                if (accept ('.') && digits() == 0)
                    return false;

                if (accept ('e') || accept ('E'))
                {
                    if (! accept ('+'))
                        accept ('-');

                    const auto exponentDigits = digits();

                    if (exponentDigits == 0 || exponentDigits > maxExponentDigits)
                        return false;
                }

                return true;
            }

            // mustHaveContent is set only for member names. Each byte is consumed before it is
            // judged, so a closing quote leaves the cursor just past it. Raw bytes below 0x20 are
            // refused, and bytes from 0x80 up are passed through as parts of UTF-8 sequences.
            bool string (bool mustHaveContent)
            {
                if (! accept ('"'))
                    return false;

                bool empty = true;

                while (! atEnd())
                {
                    const auto c = peek();
                    ++position;

                    // empty is still true only when the closing quote directly follows the opening
                    // one.
                    if (c == '"')
                        return ! (mustHaveContent && empty);

                    empty = false;

                    if (c < 0x20)
                        return false;

                    // escape() consumes the rest of the sequence, so an escaped quote never
                    // reaches the closing-quote test.
                    if (c == '\\' && ! escape())
                        return false;
                }

                // Running out of text inside a string means the text was truncated.
                return false;
            }

            bool escape() noexcept
            {
                if (atEnd())
                    return false;

                const auto c = peek();
                ++position;

                switch (c)
                {
                    case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
                        return true;

                    case 'u':
                    {
                        int codeUnit = 0;

                        for (int i = 0; i < 4; ++i)
                        {
                            if (atEnd())
                                return false;

                            const auto digit = juce::CharacterFunctions::getHexDigitValue (peek());

                            if (digit < 0)
                                return false;

                            codeUnit = codeUnit * 16 + digit;
                            ++position;
                        }

                        // No zero character and no lone halves of a pair:
                        // neither makes a valid text.
                        return codeUnit != 0 && (codeUnit < 0xd800 || codeUnit > 0xdfff);
                    }

                    default:
                        return false;
                }
            }

            // The depth test comes before the brace is consumed, so a seventeenth nested level
            // fails without being entered. After each member only a closing brace or a comma may
            // follow. A trailing comma fails because the next pass demands a name string.
            bool object (int depth)
            {
                if (depth > maxNesting || ! accept ('{'))
                    return false;

                skipWhitespace();

                if (accept ('}'))
                    return true;

                for (;;)
                {
                    skipWhitespace();

                    // The framework keeps members by name; an empty name is no name.
                    if (! string (true))
                        return false;

                    skipWhitespace();

                    if (! accept (':'))
                        return false;

                    skipWhitespace();

                    if (! value (depth))
                        return false;

                    skipWhitespace();

                    if (accept ('}'))
                        return true;

                    if (! accept (','))
                        return false;
                }
            }

            // Works like object() but with plain values; [1,] fails because value() hands the
            // closing bracket to number(), which refuses it.
            bool array (int depth)
            {
                if (depth > maxNesting || ! accept ('['))
                    return false;

                skipWhitespace();

                if (accept (']'))
                    return true;

                for (;;)
                {
                    skipWhitespace();

                    if (! value (depth))
                        return false;

                    skipWhitespace();

                    if (accept (']'))
                        return true;

                    if (! accept (','))
                        return false;
                }
            }

            std::string_view text;
            // The scan's only cursor; it only ever moves forward.
            size_t position = 0;
        };

        // Booleans count as numbers, so an entry [0] of true reads as value 1.
        bool isNumber (const juce::var& v) noexcept
        {
            return v.isInt() || v.isInt64() || v.isDouble() || v.isBool();
        }

        // "as a 32-bit float", without the undefined conversion of a double
        // beyond the float's range.
        float toFloat (const juce::var& v) noexcept
        {
            // Non-finite values read as 0, and finite ones outside the float range clamp, so 1e300
            // becomes FLT_MAX.
            const auto asDouble = static_cast<double> (v);

            if (! std::isfinite (asDouble))
                return 0.0f;

            return static_cast<float> (juce::jlimit (-static_cast<double> (FLT_MAX), static_cast<double> (FLT_MAX), asDouble));
        }

        // The override flag: true, or a number other than 0.
        bool isSet (const juce::var& v) noexcept
        {
            // Strings, arrays, objects and null are never set; 0.0 is unset and 0.5 is set.
            if (v.isBool())
                return static_cast<bool> (v);

            if (v.isInt() || v.isInt64())
                return static_cast<juce::int64> (v) != 0;

            if (v.isDouble())
                return static_cast<double> (v) != 0.0;

            return false;
        }
    } // namespace

    //==============================================================================
    std::optional<DatagramParts> splitDatagram (const juce::String& payload)
    {
        // Example: for {"knobs":[[1,0,0,0,0]], "comp":3} the knobs part is
        // {"knobs":[[1,0,0,0,0]]}" with the stray quote, and the comp part is {"comp":3}. Adding 4
        // skips the brackets, the comma and one byte after it without checking that byte. If the
        // text ends there, the comp part is just {, which readDeviceState refuses as notJson.
        const auto at = payload.indexOf ("]],");

        if (at < 0)
            return std::nullopt;

        DatagramParts parts;
        parts.knobs = payload.substring (0, at + 2) + "}\"";
        parts.comp = "{" + payload.substring (at + 4);
        return parts;
    }

    std::optional<juce::String> firstSafeJsonValue (const juce::String& text)
    {
        const auto* utf8 = text.toRawUTF8();
        // The scanner works on UTF-8 bytes and returns a byte count, which is why the prefix is
        // rebuilt with fromUTF8 rather than by substring.
        const std::string_view bytes (utf8, text.getNumBytesAsUTF8());

        JsonPrefixScanner scanner (bytes);

        if (const auto length = scanner.scanLeadingContainer())
            return juce::String::fromUTF8 (utf8, static_cast<int> (*length));

        return std::nullopt;
    }

    Reading readDeviceState (const juce::String& text)
    {
        // Each refusal returns before any member is read, so a refused reading has no knobs and no
        // comp.
        Reading reading;

        if (text.isEmpty())
        {
            reading.flaw = Flaw::emptyText;
            return reading;
        }

        const auto json = firstSafeJsonValue (text);
        juce::var parsed;

        // Even the accepted prefix is checked again through the parser's own result, and a parser
        // failure is also reported as notJson.
        if (! json.has_value() || juce::JSON::parse (*json, parsed).failed())
        {
            reading.flaw = Flaw::notJson;
            return reading;
        }

        // Arrays count as objects to the framework's variant; only a real
        // object has members.
        auto* object = parsed.getDynamicObject();

        if (object == nullptr)
        {
            reading.flaw = Flaw::notAnObject;
            return reading;
        }

        static const juce::Identifier knobsMember ("knobs");
        static const juce::Identifier compMember ("comp");

        if (object->hasProperty (knobsMember))
        {
            const auto* elements = object->getProperty (knobsMember).getArray();

            if (elements == nullptr)
            {
                reading.flaw = Flaw::knobsNotAnArray;
                return reading;
            }

            // The first flawed element stops the reading with the earlier elements kept, so
            // knobsReadToEnd and comp are never set after a flaw.
            for (const auto& element : *elements)
            {
                const auto* entries = element.getArray();

                if (entries == nullptr)
                    reading.flaw = Flaw::elementNotAnArray;
                else if (entries->size() < minimumElementEntries)
                    reading.flaw = Flaw::elementTooShort;
                else if (! isNumber (entries->getReference (0)))
                    reading.flaw = Flaw::valueNotANumber;

                if (reading.flaw != Flaw::none)
                    return reading;

                // Entries [1] to [3] are never read.
                reading.knobs.push_back ({ toFloat (entries->getReference (0)), isSet (entries->getReference (4)) });
            }

            // An empty knobs array leaves the flag false, as a missing knobs member does.
            reading.knobsReadToEnd = ! elements->isEmpty();
        }

        if (object->hasProperty (compMember))
        {
            // comp is reached only when knobs was absent or read to its end; a string or
            // fractional comp is dropped.
            const auto comp = object->getProperty (compMember);

            if (comp.isInt() || comp.isInt64())
                reading.comp = comp;
        }

        return reading;
    }
} // namespace KSW::DeviceStateIntake
