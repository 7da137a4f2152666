#pragma once

#include "UnitModel.h"

#include <optional>
#include <string>
#include <vector>

namespace simunit
{
    struct Options
    {
        std::string logPath;
        std::vector<UnitSettings> units;
        int maximumLifetimeSeconds = 900;
        bool readStdin = true;
        bool logStreamDatagrams = true;
        bool broadcastDiscovery = true;
        bool showHelp = false;
    };

    // Nothing, with a reason in `error`, when the arguments are unusable.
    std::optional<Options> parseCommandLine (const std::vector<std::string>& arguments, std::string& error);

    // Reads one unit description: comma-separated key=value pairs.
    std::optional<UnitSettings> parseUnitOptions (const std::string& unitOptions, std::string& error);

    bool parseSwitch (const std::string& text, bool& value);
    bool parseInteger (const std::string& text, long long minimum, long long maximum, long long& value);
    bool parseReal (const std::string& text, double minimum, double maximum, double& value);

    const char* usageText();
} // namespace simunit
