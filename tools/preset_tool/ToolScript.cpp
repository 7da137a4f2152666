/*
 * Holds the single table of step kinds, which both parsing and the help text read, turns
 * command-line words into steps and builds the usage text. parseSteps walks the words left to
 * right: each step name is followed by exactly as many words as its kind takes, so an argument is
 * never read as a name. The first problem stops parsing, and its text is handed back through
 * problem.
 */
#include "ToolScript.h"

#include <algorithm>

namespace PresetTool
{
    // Built once on first call and then shared. The order of this table is the order of the help
    // text.
    const std::vector<StepKind>& stepKinds()
    {
        static const std::vector<StepKind> kinds {
            { "set",       2, "<id> <value>",     "set a parameter to a value in its own range (0..255, 0/1)" },
            { "prop",      2, "<NAME> <text>",    "set a root property of the state tree to a text" },
            { "add-unit",  2, "<ip> <serial>",    "append a unit to the state's device list" },
            { "save",      1, "<name>",           "save the state as a preset (sub-folders with \"/\")" },
            { "load",      1, "<name>",           "load a preset" },
            { "list",      0, "",                 "list the presets, sorted" },
            { "file",      1, "<name>",           "the file a preset name stands for" },
            { "folder",    0, "",                 "the preset folder" },
            { "dump",      0, "",                 "the state tree as XML on one line" },
            { "params",    0, "",                 "every parameter's value" },
            { "state-out", 1, "<file>",           "write the host's saved state block to a file" },
            { "state-in",  1, "<file>",           "hand a saved state block from a file to the instance" },
            { "pump",      1, "<ms>",             "run the message loop for a while" },
        };

        return kinds;
    }

    std::optional<std::vector<Step>> parseSteps (const juce::StringArray& arguments, juce::String& problem)
    {
        std::vector<Step> steps;

        // i advances inside the loop, once for the name and once per argument.
        for (int i = 0; i < arguments.size();)
        {
            const auto& name = arguments[i++];
            const auto& kinds = stepKinds();
            // Names must match exactly; the comparison is case-sensitive.
            const auto kind = std::find_if (kinds.begin(), kinds.end(), [&] (const StepKind& k) { return name == k.name; });

            if (kind == kinds.end())
            {
                problem = "unknown step \"" + name + "\"";
                return std::nullopt;
            }

            // Example: the single word save leaves i at 1 after the name, and 1 + 1 > 1, so
            // parsing fails with step "save" needs <name>.
            if (i + kind->numArguments > arguments.size())
            {
                problem = "step \"" + name + "\" needs " + kind->arguments;
                return std::nullopt;
            }

            Step step { name, {} };

            for (int a = 0; a < kind->numArguments; ++a)
                step.arguments.add (arguments[i++]);

            // Only digits pass, so pump 50 is accepted while pump -5 or pump 2.5 is refused.
            if (step.name == "pump" && ! step.arguments[0].containsOnly ("0123456789"))
            {
                problem = "pump needs a number of milliseconds";
                return std::nullopt;
            }

            steps.push_back (std::move (step));
        }

        // An argument list that produced no steps is refused as well.
        if (steps.empty())
        {
            problem = "no steps";
            return std::nullopt;
        }

        return steps;
    }

    juce::String helpText()
    {
        juce::String text;
        text << "usage: preset_tool STEP [STEP ...]\n\n"
             << "Drives one instance of the plug-in's processor: its presets in the preset\n"
             << "folder below the documents folder ($HOME, XDG), its saved state and the\n"
             << "device settings file. Steps run in order on the message thread; each prints\n"
             << "one JSON object on one line, and the run ends with {\"step\":\"end\",\"ok\":...}.\n"
             << "A preset that cannot be loaded or saved prints {\"step\":\"error\",...}.\n"
             << "Exit code 0 when every step succeeded, 1 when one failed, 64 for a bad\n"
             << "command line. Run it inside a private network namespace.\n\nSteps:\n";

        // Name and argument pattern are padded to 26 characters so the help texts line up in one
        // column; a longer pattern pushes its help text further right.
        for (const auto& kind : stepKinds())
            text << "  " << juce::String (kind.name + juce::String (" ") + kind.arguments).paddedRight (' ', 26) << kind.help << "\n";

        return text;
    }
} // namespace PresetTool
