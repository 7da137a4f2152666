#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace TestSupport
{
    // Sets (or removes, with nullopt) one environment variable for the life
    // of the object and puts the previous value back afterwards.
    class ScopedEnvironmentVariable
    {
    public:
        ScopedEnvironmentVariable (std::string variableName, std::optional<std::string> value)
            : name (std::move (variableName))
        {
            if (const char* old = std::getenv (name.c_str()))
                previous = old;

            apply (value);
        }

        ~ScopedEnvironmentVariable() { apply (previous); }

        ScopedEnvironmentVariable (const ScopedEnvironmentVariable&) = delete;
        ScopedEnvironmentVariable& operator= (const ScopedEnvironmentVariable&) = delete;

    private:
        void apply (const std::optional<std::string>& value)
        {
            if (value.has_value())
                ::setenv (name.c_str(), value->c_str(), 1);
            else
                ::unsetenv (name.c_str());
        }

        std::string name;
        std::optional<std::string> previous;
    };
} // namespace TestSupport
