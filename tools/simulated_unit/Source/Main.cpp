/*
 * Parses the command line and exits with 2 and the usage text on a bad argument, or with 0 after
 * printing help. Otherwise it hands the options to the simulator and returns the simulator's exit
 * code.
 */
#include "CommandLine.h"
#include "Simulator.h"

#include <cstdio>
#include <string>
#include <vector>

int main (int argc, char** argv)
{
    const std::vector<std::string> arguments (argv + 1, argv + argc);
    std::string error;
    auto options = simunit::parseCommandLine (arguments, error);

    if (! options.has_value())
    {
        std::fprintf (stderr, "simulated_unit: %s\n\n%s", error.c_str(), simunit::usageText());
        return 2;
    }

    if (options->showHelp)
    {
        std::fputs (simunit::usageText(), stdout);
        return 0;
    }

    simunit::Simulator simulator (std::move (*options));
    return simulator.run();
}
