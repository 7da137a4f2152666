/*
 * Runs the built host probe on one plug-in and turns its output into a ProbeRun. The constructor
 * makes a uniquely named temporary root with home, XDG and scratch subfolders, and the destructor
 * deletes it. run() assembles a command line: an optional xvfb-run prefix, then the probe path,
 * the plug-in, the probe's timeout and the steps. It starts the child with the environment from
 * environmentFor(), which points HOME and the XDG variables into that root. It then keeps every
 * stdout line that parses as a JSON object with a "step" member. ProbeRun answers questions about
 * those records and about how the child ended.
 */
#include "tests/tools/HostProbeRunner.h"

#include <atomic>
#include <cstdlib>
#include <set>
#include <sstream>
#include <unistd.h>

// POSIX leaves the declaration of environ to the program itself; environmentFor walks it to copy
// the parent's variables.
extern char** environ;

namespace ToolTests
{
    namespace
    {
        // The probe's own watchdog ends it first; this only guards against a
        // probe that cannot even start its watchdog.
        constexpr int outerTimeoutMs = HostProbeRunner::probeTimeoutMs + 30000;

        // Names that decide where the plug-in reads and writes user files,
        // or that change its behaviour; the probe gets our values or none.
        const std::set<std::string> controlledNames {
            "HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME",
            "KSW_DEVICE_HTTP_PORT"
        };

        std::string nameOf (const std::string& entry)
        {
            // "PATH=/usr/bin" gives "PATH"; an entry without '=' gives its whole text, because
            // find returns npos and substr then takes everything.
            return entry.substr (0, entry.find ('='));
        }

        // The start of a sanitizer report names the fault, the end says how
        // the run ended: keep both when the text is long.
        std::string shortened (const std::string& text, size_t headChars, size_t tailChars)
        {
            // Text no longer than head plus tail is returned whole, so the marker never appears
            // and nothing is shown twice. With 1000 and 5000, a 6000-character text stays intact,
            // while a 6001-character one loses one middle character.
            if (text.size() <= headChars + tailChars)
                return text;

            return text.substr (0, headChars) + "\n[...]\n" + text.substr (text.size() - tailChars);
        }

        // Xvfb display numbers are claimed through lock files in /tmp; start
        // each search at a different number so parallel runs rarely meet.
        int displaySearchStart()
        {
            // Atomic so that runners in concurrent threads of one process still get distinct
            // offsets; each call moves the start by 13. For pid 1000, the first call gives 200 +
            // 7000 = 7200 and the next 7213. The modulo keeps starts within 200..20199.
            static std::atomic<int> counter { 0 };
            return 200 + static_cast<int> ((::getpid() * 7 + counter++ * 13) % 20000);
        }
    } // namespace

    std::vector<juce::var> ProbeRun::recordsOf (const juce::String& step) const
    {
        // Scans every record and returns the matching ones in print order; the result is empty
        // when the step never reported.
        std::vector<juce::var> found;

        for (const auto& record : records)
            if (record["step"].toString() == step)
                found.push_back (record);

        return found;
    }

    bool ProbeRun::endedOk() const
    {
        // A crash, a timeout, a non-zero exit, a missing "end" record or a duplicate one all fail,
        // as does an "end" record whose "ok" is false.
        const auto ends = recordsOf ("end");
        return child.started && ! child.timedOut && child.exitCode == 0
               && ends.size() == 1 && static_cast<bool> (ends.front()["ok"]);
    }

    std::string ProbeRun::describe() const
    {
        std::ostringstream text;
        // The exit code always comes first; signal, timeout and launch failure are added only when
        // set, then each record that carries an "error" member, named by its step.
        text << "probe exit code " << child.exitCode;

        if (child.signal != 0)
            text << ", killed by signal " << child.signal;

        if (child.timedOut)
            text << ", timed out";

        if (! child.failure.empty())
            text << ", " << child.failure;

        for (const auto& record : records)
            if (record.hasProperty ("error"))
                text << "\n  error in " << record["step"].toString() << ": " << record["error"].toString();

        // Stdout keeps more of its tail, the part printed last; stderr keeps more of its head,
        // where a sanitizer names the fault.
        text << "\n--- stdout ---\n" << shortened (child.standardOutput, 1000, 5000)
             << "\n--- stderr ---\n" << shortened (child.standardError, 3000, 2000);
        return text.str();
    }

    HostProbeRunner::HostProbeRunner()
        // Tests run in parallel processes: the name must be unique without
        // relying on a check-then-create.
        : root (juce::File::getSpecialLocation (juce::File::tempDirectory)
                    .getChildFile ("halvora-probe-" + juce::String (::getpid()) + "-" + juce::Uuid().toString()))
    {
        // The first five folders become HOME and the XDG variables in environmentFor;
        // scratchFolder() hands the last one to tests for their own files.
        for (const auto* folder : { "home", "config", "data", "cache", "state", "scratch" })
            root.getChildFile (folder).createDirectory();
    }

    HostProbeRunner::~HostProbeRunner()
    {
        // Takes everything the probe or the tests wrote below the root with it; the class is
        // non-copyable, so no second object deletes the same root.
        root.deleteRecursively();
    }

    std::string HostProbeRunner::displayProblem() const
    {
        // The same two checks that run() makes when needsDisplay is set: an inherited DISPLAY, or
        // xvfb-run on the PATH to provide one.
        if (std::getenv ("DISPLAY") != nullptr || ! findOnPath ("xvfb-run").empty())
            return {};

        return "no DISPLAY and no xvfb-run: cannot open an editor window here";
    }

    std::vector<std::string> HostProbeRunner::environmentFor (const ProbeRunOptions& options) const
    {
        std::vector<std::string> environment;

        // Copies the parent's entries except the controlled names and any name the options
        // mention, so an option can replace a variable or, with nullopt, remove it. A null environ
        // yields no copied entries.
        for (auto** entry = environ; entry != nullptr && *entry != nullptr; ++entry)
        {
            const std::string text (*entry);
            const auto name = nameOf (text);

            if (controlledNames.count (name) == 0 && options.environment.count (name) == 0)
                environment.push_back (text);
        }

        const auto folder = [this] (const char* name) { return root.getChildFile (name).getFullPathName().toStdString(); };

        // HOME and the four XDG variables always point into this runner's root, whatever the
        // parent had.
        environment.push_back ("HOME=" + folder ("home"));
        environment.push_back ("XDG_CONFIG_HOME=" + folder ("config"));
        environment.push_back ("XDG_DATA_HOME=" + folder ("data"));
        environment.push_back ("XDG_CACHE_HOME=" + folder ("cache"));
        environment.push_back ("XDG_STATE_HOME=" + folder ("state"));

        // Option entries come last. Those set to nullopt were filtered out above and are not
        // re-added, which is how a name gets removed; {KSW_DEVICE_HTTP_PORT: "8080"} adds
        // KSW_DEVICE_HTTP_PORT=8080.
        for (const auto& [name, value] : options.environment)
            if (value.has_value())
                environment.push_back (name + "=" + *value);

        return environment;
    }

    ProbeRun HostProbeRunner::run (const juce::File& plugin, const juce::StringArray& steps, const ProbeRunOptions& options) const
    {
        std::vector<std::string> arguments;

        // xvfb-run is used only when the run needs a display and none is inherited; without
        // xvfb-run the probe starts directly.
        if (options.needsDisplay && std::getenv ("DISPLAY") == nullptr)
        {
            const auto xvfbRun = findOnPath ("xvfb-run");

            if (! xvfbRun.empty())
            {
                // "-n" first: "-a" then searches upwards from it.
                arguments = { xvfbRun, "-n", std::to_string (displaySearchStart()), "-a",
                              "-s", "-screen 0 1600x900x24" };
            }
        }

        // The probe path is the first argument without a wrapper, or follows xvfb-run's options;
        // each step is a separate argument after the timeout.
        arguments.push_back (hostProbeExecutable().getFullPathName().toStdString());
        arguments.push_back ("--plugin");
        arguments.push_back (plugin.getFullPathName().toStdString());
        arguments.push_back ("--timeout-ms");
        arguments.push_back (std::to_string (probeTimeoutMs));

        for (const auto& step : steps)
            arguments.push_back (step.toStdString());

        ProbeRun result;
        result.child = runChildProcess (arguments, environmentFor (options), outerTimeoutMs);

        // Only lines whose first non-blank character is '{' are parsed, so other stdout text is
        // skipped; lines that fail to parse or lack "step" are dropped too.
        for (const auto& line : juce::StringArray::fromLines (juce::String (result.child.standardOutput)))
        {
            if (! line.trimStart().startsWithChar ('{'))
                continue;

            const auto record = juce::JSON::parse (line);

            if (record.isObject() && record.hasProperty ("step"))
                result.records.push_back (record);
        }

        return result;
    }

    // The paths come from the HALVORA_*_PATH macros the build defines.
    juce::File hostProbeExecutable() { return juce::File (HALVORA_HOST_PROBE_PATH); }
    juce::File builtVst3Bundle()     { return juce::File (HALVORA_VST3_PATH); }
    juce::File builtVst2Library()    { return juce::File (HALVORA_VST2_PATH); }
} // namespace ToolTests
