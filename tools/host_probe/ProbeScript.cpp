/*
 * Turns the probe's command line into Options in three parts: leading "--" options with one value
 * each, then the plug-in path and format, then a list of steps. Each step name is looked up in a
 * fixed table that gives its kind and exact argument count. readArguments then checks those words
 * and stores them in the Step's fields. Every number is checked against the limits below, so later
 * code can rely on those ranges. Parsing stops at the first error, which is returned as text with
 * no options. A help request returns at once.
 */
#include "ProbeScript.h"

#include <algorithm>
#include <numeric>

namespace HostProbe
{
    namespace
    {
        // Bounds that parsed numbers are checked against. They also keep sums, such as a pattern's
        // total, well inside int.
        constexpr int maxBlockSize = 65536;
        constexpr int maxBlocksPerStep = 100000;
        constexpr int maxWaitMs = 600000;
        constexpr int maxChannels = 8;
        constexpr int minSampleRate = 8000;
        constexpr int maxSampleRate = 384000;
        constexpr int maxCycles = 1000;

        // numArguments is exactly how many words after the step name the step consumes. A missing
        // word is an error, and an extra word is read as the next step name.
        struct StepSyntax
        {
            const char* name;
            Step::Kind kind;
            int numArguments;
        };

        // Four names share Kind::audio: process, bypass, blocks and unprepared. readArguments
        // tells them apart by step.name. Names match exactly, so the order of the table does not
        // matter.
        constexpr StepSyntax stepSyntax[] = {
            { "info",          Step::Kind::info,        0 },
            { "params",        Step::Kind::params,      0 },
            { "layout",        Step::Kind::layout,      2 },
            { "process",       Step::Kind::audio,       2 },
            { "bypass",        Step::Kind::audio,       2 },
            { "blocks",        Step::Kind::audio,       2 },
            { "set-param",     Step::Kind::setParam,    2 },
            { "get-state",     Step::Kind::getState,    0 },
            { "save-state",    Step::Kind::saveState,   1 },
            { "set-state",     Step::Kind::setState,    1 },
            { "set-state-xml", Step::Kind::setStateXml, 1 },
            { "editor",        Step::Kind::editor,      1 },
            { "pump",          Step::Kind::pump,        1 },
            { "await",         Step::Kind::await,       2 },
            { "reload",        Step::Kind::reload,      0 },
            { "prepare",       Step::Kind::prepare,     2 },
            { "release",       Step::Kind::release,     0 },
            { "unprepared",    Step::Kind::audio,       2 },
            { "audio-start",   Step::Kind::audioStart,  1 },
            { "audio-stop",    Step::Kind::audioStop,   0 },
            { "param-storm",   Step::Kind::paramStorm,  1 },
            { "cycle",         Step::Kind::cycle,       1 },
            { "compare-state", Step::Kind::compareState, 1 },
            { "watch-check",   Step::Kind::watchCheck,  0 },
        };

        // Accepts plain decimal digits only, so signs, spaces and '+' are refused. The nine-digit
        // cap keeps getIntValue below 1,000,000,000, inside int, before the range check. "0064"
        // reads as 64.
        std::optional<int> parseInt (const juce::String& text, int minimum, int maximum)
        {
            if (text.isEmpty() || ! text.containsOnly ("0123456789") || text.length() > 9)
                return std::nullopt;

            const auto value = text.getIntValue();

            if (value < minimum || value > maximum)
                return std::nullopt;

            return value;
        }

        // Allows digits with at most one dot, then a value from 0 to 1 inclusive. ".5" and "1."
        // pass as 0.5 and 1.0. "1.5" fails the range, while "1e-1" and "-0" fail the character
        // check.
        std::optional<double> parseUnitInterval (const juce::String& text)
        {
            if (text.isEmpty() || ! text.containsOnly ("0123456789.") || text.indexOfChar ('.') != text.lastIndexOfChar ('.'))
                return std::nullopt;

            const auto value = text.getDoubleValue();

            if (value < 0.0 || value > 1.0)
                return std::nullopt;

            return value;
        }

        // Reads comma-separated sizes, each trimmed and from 1 to maxBlockSize, so "64, 512" gives
        // {64, 512}. One bad item rejects the whole list, and a list with no items is refused.
        std::optional<std::vector<int>> parseBlockSizes (const juce::String& text)
        {
            std::vector<int> sizes;

            for (const auto& item : juce::StringArray::fromTokens (text, ",", ""))
            {
                const auto size = parseInt (item.trim(), 1, maxBlockSize);

                if (! size.has_value())
                    return std::nullopt;

                sizes.push_back (*size);
            }

            if (sizes.empty())
                return std::nullopt;

            return sizes;
        }

        // "4B2P": four bypassed callbacks, then two processed ones.
        std::optional<std::vector<BlockRun>> parsePattern (const juce::String& text)
        {
            std::vector<BlockRun> runs;
            juce::String digits;
            int total = 0;

            // Digits build up until a letter closes the run they count.
            for (const auto character : text)
            {
                if (juce::CharacterFunctions::isDigit (character))
                {
                    digits += juce::String::charToString (character);
                    continue;
                }

                if (character != 'P' && character != 'B')
                    return std::nullopt;

                // A letter with no digits before it is a run of 1. "0B" is refused by the minimum
                // of 1.
                const auto count = digits.isEmpty() ? std::optional<int> (1) : parseInt (digits, 1, maxBlocksPerStep);

                if (! count.has_value())
                    return std::nullopt;

                total += *count;

                // The total runs over all runs, so "60000B60000P" fails even though each run alone
                // would pass.
                if (total > maxBlocksPerStep)
                    return std::nullopt;

                // The first member is true for B, so "4B2P" yields {true, 4} then {false, 2}.
                runs.push_back ({ character == 'B', *count });
                digits.clear();
            }

            // Trailing digits with no letter, as in "4B2", are refused, and so is an empty
            // pattern.
            if (runs.empty() || digits.isNotEmpty())
                return std::nullopt;

            return runs;
        }

        // Fills `step` from its arguments; returns an error text or nothing.
        juce::String readArguments (Step& step, const juce::StringArray& arguments)
        {
            // arguments holds exactly the step's numArguments words, as the caller checks, so the
            // indexing below stays in range.
            switch (step.kind)
            {
                case Step::Kind::layout:
                {
                    const auto inputs = parseInt (arguments[0], 0, maxChannels);
                    // Inputs may be 0; outputs may not.
                    const auto outputs = parseInt (arguments[1], 1, maxChannels);

                    if (! inputs.has_value() || ! outputs.has_value())
                        return "layout takes <inputs 0-8> <outputs 1-8>";

                    step.first = *inputs;
                    step.second = *outputs;
                    return {};
                }

                case Step::Kind::audio:
                {
                    // blocks reads a pattern, then sizes. The other audio steps read sizes, then a
                    // count, in the reverse order.
                    if (step.name == "blocks")
                    {
                        const auto runs = parsePattern (arguments[0]);
                        const auto sizes = parseBlockSizes (arguments[1]);

                        if (! runs.has_value() || ! sizes.has_value())
                            return "blocks takes <pattern such as 4B2P> <block sizes such as 64,512>";

                        step.plan = { *runs, *sizes };
                        return {};
                    }

                    const auto sizes = parseBlockSizes (arguments[0]);
                    const auto count = parseInt (arguments[1], 1, maxBlocksPerStep);

                    if (! sizes.has_value() || ! count.has_value())
                        return step.name + " takes <block sizes such as 64,512> <number of blocks>";

                    // Builds a single run, bypassed only for bypass and processed for process and
                    // unprepared. "process 64,512 8" gives one processed run of 8 with sizes {64,
                    // 512}.
                    step.plan = { { { step.name == "bypass", *count } }, *sizes };
                    return {};
                }

                case Step::Kind::setParam:
                {
                    const auto value = parseUnitInterval (arguments[1]);

                    // Only the prefix is checked here. An unknown name or an empty text after the
                    // prefix still passes parsing.
                    if (! (arguments[0].startsWith ("index=") || arguments[0].startsWith ("id=") || arguments[0].startsWith ("name="))
                        || ! value.has_value())
                        return "set-param takes <index=N | id=TEXT | name=TEXT> <normalised value 0-1>";

                    step.text = arguments[0];
                    step.value = *value;
                    return {};
                }

                case Step::Kind::prepare:
                {
                    const auto rate = parseInt (arguments[0], minSampleRate, maxSampleRate);
                    const auto blockSize = parseInt (arguments[1], 1, maxBlockSize);

                    if (! rate.has_value() || ! blockSize.has_value())
                        return "prepare takes <sample rate 8000-384000> <maximum block size 1-65536>";

                    step.first = *rate;
                    step.second = *blockSize;
                    return {};
                }

                case Step::Kind::audioStart:
                {
                    const auto sizes = parseBlockSizes (arguments[0]);

                    if (! sizes.has_value())
                        return "audio-start takes <block sizes such as 64,512>";

                    // There are no runs, so totalBlocks is 0 and only the sizes are kept.
                    step.plan = { {}, *sizes };
                    return {};
                }

                case Step::Kind::cycle:
                {
                    const auto count = parseInt (arguments[0], 1, maxCycles);

                    if (! count.has_value())
                        return "cycle takes <count 1-1000>";

                    step.first = *count;
                    return {};
                }

                case Step::Kind::saveState:
                case Step::Kind::setState:
                case Step::Kind::setStateXml:
                case Step::Kind::compareState:
                    // Only emptiness is checked; whether the file exists is not looked at here.
                    if (arguments[0].isEmpty())
                        return step.name + " takes <file>";

                    step.text = arguments[0];
                    return {};

                case Step::Kind::editor:
                case Step::Kind::pump:
                case Step::Kind::paramStorm:
                {
                    // 0 is accepted, as is anything up to ten minutes.
                    const auto ms = parseInt (arguments[0], 0, maxWaitMs);

                    if (! ms.has_value())
                        return step.name + " takes <milliseconds>";

                    step.first = *ms;
                    return {};
                }

                case Step::Kind::await:
                {
                    const auto ms = parseInt (arguments[1], 0, maxWaitMs);
                    const auto property = arguments[0].upToFirstOccurrenceOf ("=", false, false);

                    // The property before the first '=' must be a valid XML name. The expected
                    // text after it may be empty or may contain '=', so "mode=a=b" waits for mode
                    // to read "a=b".
                    if (! arguments[0].containsChar ('=') || ! juce::XmlElement::isValidXmlName (property) || ! ms.has_value())
                        return "await takes <PROPERTY=text> <milliseconds>";

                    step.text = property;
                    step.expected = arguments[0].fromFirstOccurrenceOf ("=", false, false);
                    step.first = *ms;
                    return {};
                }

                case Step::Kind::info:
                case Step::Kind::params:
                case Step::Kind::getState:
                case Step::Kind::reload:
                case Step::Kind::release:
                case Step::Kind::audioStop:
                case Step::Kind::watchCheck:
                    // Steps without arguments have nothing to fill.
                    return {};
            }

            // Reached only for a kind value outside the enum's named ones.
            return {};
        }

        // "vst" is accepted as another name for VST2. Matching is exact and case-sensitive.
        std::optional<PluginKind> kindFromText (const juce::String& text)
        {
            if (text == "vst3")
                return PluginKind::vst3;

            if (text == "vst2" || text == "vst")
                return PluginKind::vst2;

            return std::nullopt;
        }
    } // namespace

    juce::String kindName (PluginKind kind)
    {
        // Any kind other than vst3 is named VST2.
        return kind == PluginKind::vst3 ? "VST3" : "VST2";
    }

    int BlockPlan::maxBlockSize() const
    {
        // Gives 0 for an empty list; "64,512" gives 512.
        return blockSizes.empty() ? 0 : *std::max_element (blockSizes.begin(), blockSizes.end());
    }

    int BlockPlan::totalBlocks() const
    {
        // The sum of the run counts: "4B2P" gives 6, and an audio-start plan with no runs gives 0.
        // Parsing caps it at 100000.
        return std::accumulate (runs.begin(), runs.end(), 0, [] (int sum, const BlockRun& run) { return sum + run.count; });
    }

    ParsedCommandLine parseCommandLine (const juce::StringArray& arguments)
    {
        ParsedCommandLine result;
        Options options;
        std::optional<PluginKind> explicitKind;
        juce::String pluginPath;

        // Returns a copy of result with the message set and options still empty, so each failure
        // leaves through a single return.
        auto fail = [&result] (const juce::String& message)
        {
            result.error = message;
            return result;
        };

        int index = 0;

        // Options come only before the first word without "--". After that, every word belongs to
        // the steps, so a later "--timeout-ms" is reported as an unknown step.
        for (; index < arguments.size() && arguments[index].startsWith ("--"); ++index)
        {
            const auto& option = arguments[index];

            if (option == "--help")
            {
                // --help takes effect only if no earlier option failed; nothing after it is read.
                result.helpRequested = true;
                return result;
            }

            // Every other option takes the next word as its value, even a word that starts with
            // "--".
            if (index + 1 >= arguments.size())
                return fail (option + " needs a value");

            const auto& value = arguments[++index];

            // A repeated option keeps its last value.
            if (option == "--plugin")
            {
                pluginPath = value;
            }
            else if (option == "--format")
            {
                explicitKind = kindFromText (value);

                if (! explicitKind.has_value())
                    return fail ("--format takes vst3 or vst2");
            }
            else if (option == "--timeout-ms")
            {
                const auto timeout = parseInt (value, 100, maxWaitMs);

                if (! timeout.has_value())
                    return fail ("--timeout-ms takes 100 to 600000");

                options.timeoutMs = *timeout;
            }
            else if (option == "--sample-rate")
            {
                const auto rate = parseInt (value, minSampleRate, maxSampleRate);

                if (! rate.has_value())
                    return fail ("--sample-rate takes 8000 to 384000");

                options.sampleRate = *rate;
            }
            else
            {
                return fail ("unknown option " + option);
            }
        }

        // Checked after all options, so --plugin may come anywhere among them.
        if (pluginPath.isEmpty() || ! juce::File::isAbsolutePath (pluginPath))
            return fail ("--plugin takes the absolute path of a .vst3 bundle or a VST2 .so or .dll");

        options.plugin = juce::File (pluginPath);

        // An explicit --format wins over the extension. Otherwise .vst3 means VST3, and .so or
        // .dll means VST2; the semicolon separates the two extensions.
        if (explicitKind.has_value())
            options.kind = *explicitKind;
        else if (options.plugin.hasFileExtension ("vst3"))
            options.kind = PluginKind::vst3;
        else if (options.plugin.hasFileExtension ("so;dll"))
            options.kind = PluginKind::vst2;
        else
            return fail ("cannot tell the format of " + pluginPath + "; give --format");

        // Steps keep their command-line order, and an empty step list is accepted.
        while (index < arguments.size())
        {
            const auto& name = arguments[index++];
            const auto syntax = std::find_if (std::begin (stepSyntax), std::end (stepSyntax),
                                              [&name] (const StepSyntax& s) { return name == s.name; });

            if (syntax == std::end (stepSyntax))
                return fail ("unknown step " + name);

            // Counts the words left, so a final step missing its arguments fails here rather than
            // reading past the list.
            if (index + syntax->numArguments > arguments.size())
                return fail ("step " + name + " needs " + juce::String (syntax->numArguments) + " argument(s)");

            Step step;
            step.kind = syntax->kind;
            step.name = name;

            juce::StringArray stepArguments;

            for (int i = 0; i < syntax->numArguments; ++i)
                stepArguments.add (arguments[index++]);

            // readArguments returns an empty string on success and a usage message otherwise.
            if (const auto error = readArguments (step, stepArguments); error.isNotEmpty())
                return fail (error);

            options.steps.push_back (std::move (step));
        }

        result.options = std::move (options);
        return result;
    }

    juce::String usageText()
    {
        // Printed to stdout with exit code 0 for --help. On a parse error it is printed to stderr
        // after the error message.
        return "usage: host_probe --plugin <path> [--format vst3|vst2] [--timeout-ms N] [--sample-rate HZ] <step>...\n"
               "\n"
               "Loads a built VST3 bundle or VST2 .so (.dll) through JUCE's plug-in hosting, runs the\n"
               "steps in order and prints one JSON object per line (member \"step\"). The last\n"
               "line is {\"step\":\"end\",\"ok\":...}; the exit code is 0 when every step ran.\n"
               "Steps run back to back on the host's message thread; only pump and editor\n"
               "let that loop run. A JUCE plug-in on Linux services its own messages on a\n"
               "thread of its own until a host run loop is attached (an open editor), so\n"
               "work it posts may land at any moment: pump gives it bounded time to land.\n"
               "\n"
               "steps:\n"
               "  info                          name, maker, version, format, channels, buses\n"
               "  params                        every parameter with id, name, default, steps, flags\n"
               "  layout <inputs> <outputs>     set the main buses' channel counts (host-side check)\n"
               "  process <sizes> <blocks>      processBlock on an audio thread, e.g. process 64,512 8\n"
               "  bypass <sizes> <blocks>       processBlockBypassed likewise\n"
               "  blocks <pattern> <sizes>      a mix, e.g. blocks 4B2P 512 (B bypassed, P processed)\n"
               "  set-param <sel> <value>       sel is index=N, id=TEXT or name=TEXT; value 0 to 1\n"
               "  get-state                     the plug-in's state XML from the block a host saves\n"
               "  save-state <file>             write the block a host saves to a file\n"
               "  set-state <file>              restore a block written by save-state\n"
               "  set-state-xml <file>          restore the plug-in's state from an XML file\n"
               "  editor <ms>                   open the editor in a window, pump, then delete it\n"
               "  pump <ms>                     run the host's message loop for a while\n"
               "  await <PROP=text> <ms>        pump until the state root's property reads text\n"
               "                                (reports reached true or false; not a failure)\n"
               "  reload                        delete the instance and create a fresh one\n"
               "\n"
               "  prepare <rate> <block>        (re)prepare at this sample rate and maximum block size;\n"
               "                                later audio steps keep the rate\n"
               "  release                       releaseResources, as a host stopping its audio does\n"
               "  unprepared <sizes> <blocks>   blocks straight to the plug-in's own entry point while it\n"
               "                                is not prepared (fresh or released): JUCE's hosts would\n"
               "                                skip or refuse them; reports whether they came back silent\n"
               "  audio-start <sizes>           keep an audio thread calling processBlock while the\n"
               "                                steps that follow run (editor, param-storm, get-state...)\n"
               "  audio-stop                    end it and report what it saw\n"
               "  param-storm <ms>              two threads change every parameter at once for a while\n"
               "  cycle <count>                 create, prepare, process, release and delete an instance\n"
               "                                count times, then go on with a fresh one\n"
               "  compare-state <file>          whether the block a host saves now is the file's, byte\n"
               "                                for byte (not a failure either way)\n"
               "\n"
               "  watch-check                   one allocation and one lock of the probe's own, made as\n"
               "                                if in an audio callback: shows the watch below works\n"
               "\n"
               "Audio steps count the heap allocations, deallocations and mutex locks made inside\n"
               "the plug-in's audio callbacks, by whose code made them (plugin, host: the probe's\n"
               "own hosting, loader: first use of a module's thread-local storage), with the\n"
               "distinct call stacks of all but the host's as module+offset chains.\n"
               "\n"
               "Run it inside a private network namespace: unshare -n bash -c 'ip link set lo up; ...'\n";
    }
} // namespace HostProbe
