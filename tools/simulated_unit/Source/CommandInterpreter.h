#pragma once

#include "EventLog.h"
#include "Unit.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace simunit
{
    struct Token
    {
        std::string text;
        bool quoted = false;
    };

    // Splits a command line at blanks. A token that starts with a double
    // quotation mark runs to the closing one and may hold the escapes
    // \\ \" \r \n \t \0 and \xHH, so any bytes can be given.
    std::optional<std::vector<Token>> tokenize (const std::string& line, std::string& error);

    // Runs the control commands that tests script on stdin.
    class CommandInterpreter
    {
    public:
        struct Result
        {
            bool ok = true;
            std::string text;
            bool quit = false;
        };

        CommandInterpreter (std::vector<std::unique_ptr<Unit>>& units, EventLog& log);

        Result execute (const std::string& line);

    private:
        Result run (const std::vector<Token>& words);
        Result runOnUnits (const std::string& command, const std::vector<Token>& words);
        Result runOnUnit (Unit& unit, const std::string& command, const std::vector<Token>& words);
        Result setFault (Unit& unit, const std::vector<Token>& words);
        Result clearFault (Unit& unit, const std::vector<Token>& words);

        std::vector<std::unique_ptr<Unit>>& units;
        EventLog& log;
    };
} // namespace simunit
