/*
 * Parses the program's arguments into Options, and each --unit value into UnitSettings. It also
 * holds the small value parsers (switch words, bounded integers, bounded reals) that the command
 * interpreter reuses. parseCommandLine walks the arguments, hands each --unit value to
 * parseUnitOptions, then checks the required options and that no two units share a name or
 * address. Every failure returns nullopt and puts a message in error.
 */
#include "CommandLine.h"

#include "Net.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <set>

namespace simunit
{
    // Four true spellings and four false spellings, matched case-sensitively; any other text fails
    // and leaves value unchanged.
    bool parseSwitch (const std::string& text, bool& value)
    {
        if (text == "on" || text == "true" || text == "1" || text == "yes")
            value = true;
        else if (text == "off" || text == "false" || text == "0" || text == "no")
            value = false;
        else
            return false;

        return true;
    }

    bool parseInteger (const std::string& text, long long minimum, long long maximum, long long& value)
    {
        if (text.empty())
            return false;

        // errno is cleared first because strtoll sets it only when an error occurs, such as a
        // value beyond the long long range.
        errno = 0;
        char* end = nullptr;
        const long long parsed = std::strtoll (text.c_str(), &end, 10);

        // The whole text must be used up, so "12x" fails. strtoll skips leading whitespace, so "
        // 12" is accepted.
        if (errno != 0 || end != text.c_str() + text.size() || parsed < minimum || parsed > maximum)
            return false;

        value = parsed;
        return true;
    }

    bool parseReal (const std::string& text, double minimum, double maximum, double& value)
    {
        if (text.empty())
            return false;

        char* end = nullptr;
        const double parsed = std::strtod (text.c_str(), &end);

        // The range test is written negated so that NaN fails, because every comparison with NaN
        // is false. Forms strtod accepts, such as "1e3", parse as 1000.
        if (end != text.c_str() + text.size() || ! (parsed >= minimum && parsed <= maximum))
            return false;

        value = parsed;
        return true;
    }

    std::optional<UnitSettings> parseUnitOptions (const std::string& unitOptions, std::string& error)
    {
        UnitSettings unit;
        std::size_t start = 0;

        while (start < unitOptions.size())
        {
            auto end = unitOptions.find (',', start);

            if (end == std::string::npos)
                end = unitOptions.size();

            const std::string item = unitOptions.substr (start, end - start);
            start = end + 1;

            if (item.empty())
                continue;

            const auto equals = item.find ('=');

            if (equals == std::string::npos)
            {
                error = "unit setting without '=': " + item;
                return std::nullopt;
            }

            const std::string key = item.substr (0, equals);
            const std::string value = item.substr (equals + 1);
            long long number = 0;
            bool ok = true;

            // The target changes only when the value parses and lies within range.
            const auto setInteger = [&] (long long minimum, long long maximum, int& target)
            {
                if (! parseInteger (value, minimum, maximum, number))
                    return false;

                target = static_cast<int> (number);
                return true;
            };

            // Accepts the word auto or any text that parseIPv4 accepts, and stores it unchanged.
            const auto setAddressOrAuto = [&] (std::string& target)
            {
                if (value != "auto" && ! parseIPv4 (value).has_value())
                    return false;

                target = value;
                return true;
            };

            // ip, name and serial are taken as given here; ip is checked after the loop, so its
            // position in the list does not matter.
            if (key == "ip")
                unit.address = value;
            else if (key == "name")
                unit.name = value;
            else if (key == "serial")
                unit.serial = value;
            else if (key == "http")
                ok = setInteger (1, 65535, unit.httpPort);
            else if (key == "port")
                ok = setInteger (0, 65535, unit.streamPort);
            else if (key == "peer")
                ok = setAddressOrAuto (unit.peer);
            else if (key == "rate")
                ok = parseReal (value, 0.001, 1.0e6, unit.rateHz);
            else if (key == "stream")
                ok = parseSwitch (value, unit.streaming);
            else if (key == "announce")
                ok = parseSwitch (value, unit.announcing);
            else if (key == "announce-period")
                ok = setInteger (1, 3600000, unit.announcePeriodMs);
            else if (key == "announce-to")
                ok = setAddressOrAuto (unit.announceTo);
            else if (key == "discovery")
                ok = parseSwitch (value, unit.discovery);
            else if (key == "up")
                ok = parseSwitch (value, unit.up);
            else
            {
                error = "unknown unit setting: " + key;
                return std::nullopt;
            }

            if (! ok)
            {
                error = "bad value for unit setting " + key + ": " + value;
                return std::nullopt;
            }
        }

        const auto address = parseIPv4 (unit.address);

        // A list without ip= leaves the address empty and fails here.
        if (! address.has_value())
        {
            error = "a unit needs ip=<IPv4 address other than 0.0.0.0>: " + unitOptions;
            return std::nullopt;
        }

        if (unit.name.empty())
            unit.name = unit.address;

        // Ten digits from the address: distinct units get distinct serials.
        if (unit.serial.empty())
        {
            char text[16];
            std::snprintf (text, sizeof (text), "%010u", ntohl (address->s_addr) % 1000000000u + 1000000000u);
            unit.serial = text;
        }

        return unit;
    }

    std::optional<Options> parseCommandLine (const std::vector<std::string>& arguments, std::string& error)
    {
        Options options;

        for (std::size_t i = 0; i < arguments.size(); ++i)
        {
            const std::string& argument = arguments[i];
            // An option that needs a value but comes last fails as an unknown or incomplete
            // argument.
            const bool hasValue = i + 1 < arguments.size();
            long long number = 0;

            if (argument == "--help" || argument == "-h")
            {
                options.showHelp = true;
            }
            else if (argument == "--log" && hasValue)
            {
                options.logPath = arguments[++i];
            }
            else if (argument == "--unit" && hasValue)
            {
                auto unit = parseUnitOptions (arguments[++i], error);

                if (! unit.has_value())
                    return std::nullopt;

                options.units.push_back (std::move (*unit));
            }
            else if (argument == "--max-lifetime" && hasValue)
            {
                if (! parseInteger (arguments[++i], 1, 86400, number))
                {
                    error = "--max-lifetime takes 1 to 86400 seconds";
                    return std::nullopt;
                }

                options.maximumLifetimeSeconds = static_cast<int> (number);
            }
            else if (argument == "--no-stdin")
            {
                options.readStdin = false;
            }
            else if (argument == "--quiet-stream")
            {
                options.logStreamDatagrams = false;
            }
            else if (argument == "--no-broadcast")
            {
                options.broadcastDiscovery = false;
            }
            else
            {
                error = "unknown or incomplete argument: " + argument;
                return std::nullopt;
            }
        }

        // With help requested, the checks for required options are skipped.
        if (options.showHelp)
            return options;

        if (options.logPath.empty())
        {
            error = "--log <file> is required";
            return std::nullopt;
        }

        if (options.units.empty())
        {
            error = "at least one --unit is required";
            return std::nullopt;
        }

        // Names and addresses are compared as text, exactly as they were written.
        std::set<std::string> names, addresses;

        for (const auto& unit : options.units)
        {
            if (! names.insert (unit.name).second || ! addresses.insert (unit.address).second)
            {
                error = "two units share a name or an address: " + unit.name;
                return std::nullopt;
            }
        }

        return options;
    }

    const char* usageText()
    {
        return
            "usage: simulated_unit --log FILE --unit UNIT_OPTIONS [--unit UNIT_OPTIONS ...] [options]\n"
            "\n"
            "Behaves as one or more Halvora units (device name \"HLV\") for tests and\n"
            "for trying the product without hardware.\n"
            "\n"
            "UNIT_OPTIONS is a comma-separated list of key=value:\n"
            "  ip=ADDR             the unit's IPv4 address (required; must be local)\n"
            "  name=NAME           name in commands and the log (default: the address)\n"
            "  serial=TEXT         serial number (default: ten digits from the address)\n"
            "  http=PORT           web server port (default 80)\n"
            "  port=PORT           state stream port, as named by /info (default 50001)\n"
            "  peer=ADDR|auto      where the stream goes (default auto: the latest web\n"
            "                      client; 127.0.0.1 for a loopback unit before that)\n"
            "  rate=HZ             state datagrams per second (default 10)\n"
            "  stream=on|off       (default on)\n"
            "  announce=on|off     announcements to UDP 50002 (default on)\n"
            "  announce-period=MS  (default 1000)\n"
            "  announce-to=ADDR|auto  (default auto: the broadcast address of the\n"
            "                      unit's network, 127.255.255.255 on loopback)\n"
            "  discovery=on|off    answer discovery requests (default on)\n"
            "  up=on|off           start present on the network (default on)\n"
            "\n"
            "Options:\n"
            "  --log FILE          JSON-lines event log (required; emptied at start)\n"
            "  --max-lifetime S    exit after S seconds at the latest (default 900)\n"
            "  --no-stdin          take no commands; run until a signal or the lifetime\n"
            "  --quiet-stream      do not log each state datagram of the stream\n"
            "  --no-broadcast      do not listen for broadcast discovery requests\n"
            "\n"
            "Commands are read from stdin, one per line, each answered on stdout by one\n"
            "line \"ok ...\" or \"err ...\". See README.md for the list.\n";
    }
} // namespace simunit
