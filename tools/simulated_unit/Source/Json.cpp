/*
 * Turns values into JSON text. jsonQuote and jsonNumber render single values. JsonObject appends
 * comma-separated "name":value members to one string in call order, and every key goes through
 * jsonQuote. The add overloads choose how a value is written from its argument type, addRaw
 * splices in text that is already JSON, and addStrings writes a quoted array.
 */
#include "Json.h"

#include <cmath>
#include <cstdio>

namespace simunit
{
    std::string jsonQuote (const std::string& bytes)
    {
        std::string out;
        // Two bytes are reserved for the quotes; escapes can still make the result grow past this.
        out.reserve (bytes.size() + 2);
        out += '"';

        for (const char c : bytes)
        {
            const auto byte = static_cast<unsigned char> (c);

            switch (byte)
            {
                case '"':  out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                default:
                    if (byte < 0x20 || byte >= 0x7F)
                    {
                        char escaped[8];
                        std::snprintf (escaped, sizeof (escaped), "\\u%04x", static_cast<unsigned> (byte));
                        out += escaped;
                    }
                    else
                    {
                        out += c;
                    }
            }
        }

        out += '"';
        return out;
    }

    std::string jsonNumber (double value)
    {
        // JSON has no NaN or infinity, so such values are written as 0.
        if (! std::isfinite (value))
            return "0";

        char text[40];

        // Whole values below 1e15 in size print as integers, so 42.0 gives "42". Values like 0.25
        // and 1e15 go through %.10g instead, giving "0.25" and "1e+15".
        if (std::nearbyint (value) == value && std::fabs (value) < 1.0e15)
            std::snprintf (text, sizeof (text), "%lld", static_cast<long long> (value));
        else
            std::snprintf (text, sizeof (text), "%.10g", value);

        return text;
    }

    void JsonObject::key (const char* name)
    {
        // A comma goes before every member except the first, so body stays a valid member list.
        if (! body.empty())
            body += ',';

        body += jsonQuote (name);
        body += ':';
    }

    JsonObject& JsonObject::add (const char* name, const std::string& text)
    {
        key (name);
        body += jsonQuote (text);
        return *this;
    }

    JsonObject& JsonObject::add (const char* name, const char* text)
    {
        // A null pointer is written as an empty string.
        return add (name, std::string (text != nullptr ? text : ""));
    }

    JsonObject& JsonObject::add (const char* name, bool value)
    {
        key (name);
        body += value ? "true" : "false";
        return *this;
    }

    JsonObject& JsonObject::add (const char* name, int value)
    {
        key (name);
        body += std::to_string (value);
        return *this;
    }

    JsonObject& JsonObject::add (const char* name, std::int64_t value)
    {
        key (name);
        body += std::to_string (value);
        return *this;
    }

    JsonObject& JsonObject::add (const char* name, std::size_t value)
    {
        key (name);
        body += std::to_string (value);
        return *this;
    }

    JsonObject& JsonObject::addNumber (const char* name, double value)
    {
        key (name);
        body += jsonNumber (value);
        return *this;
    }

    JsonObject& JsonObject::addRaw (const char* name, const std::string& json)
    {
        key (name);
        body += json;
        return *this;
    }

    JsonObject& JsonObject::addStrings (const char* name, const std::vector<std::string>& texts)
    {
        key (name);
        body += '[';

        for (std::size_t i = 0; i < texts.size(); ++i)
        {
            if (i > 0)
                body += ',';

            body += jsonQuote (texts[i]);
        }

        body += ']';
        return *this;
    }
} // namespace simunit
