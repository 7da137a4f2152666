#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace simunit
{
    // Quotes bytes as a JSON string. Bytes below 0x20 and from 0x7F up are
    // written as \u00XX, so every byte survives the trip and a reader maps
    // each character back to exactly one byte.
    std::string jsonQuote (const std::string& bytes);

    // Text of a number as the unit prints it: integers without a fraction,
    // other values with up to ten significant digits.
    std::string jsonNumber (double value);

    // Builds the members of one JSON object, in the order they are added.
    class JsonObject
    {
    public:
        JsonObject& add (const char* key, const std::string& text);
        JsonObject& add (const char* key, const char* text);
        JsonObject& add (const char* key, bool value);
        JsonObject& add (const char* key, int value);
        JsonObject& add (const char* key, std::int64_t value);
        JsonObject& add (const char* key, std::size_t value);
        JsonObject& addNumber (const char* key, double value);
        JsonObject& addRaw (const char* key, const std::string& json);
        JsonObject& addStrings (const char* key, const std::vector<std::string>& texts);

        // The members without braces, ready to be joined to other members.
        const std::string& members() const { return body; }

        // The whole object.
        std::string text() const { return "{" + body + "}"; }

    private:
        void key (const char* name);

        std::string body;
    };
} // namespace simunit
