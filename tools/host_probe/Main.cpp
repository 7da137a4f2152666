/*
 * Runs the probe as a JUCE GUI application. initialise parses the command line and then does one
 * of two things. It either prints the usage text and quits, or it starts a watchdog and a
 * ScriptRunner that carries out the steps. The runner reports its outcome through a callback. That
 * callback sets the exit code and ends the message loop. shutdown then closes and drops the runner
 * before dropping the watchdog.
 */
#include "ProbeOutput.h"
#include "ProbeScript.h"
#include "ScriptRunner.h"
#include "Watchdog.h"
#include "WindowSystem.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdio>

namespace HostProbe
{
    // A full JUCE application rather than a plain main: plug-in editors need
    // the desktop and window system set up as an application does.
    class HostProbeApplication : public juce::JUCEApplication
    {
    public:
        // 64 is the conventional sysexits code for a command-line usage error. Help exits with 0
        // instead.
        static constexpr int exitCodeForUsage = 64;

        const juce::String getApplicationName() override { return "host_probe"; }
        const juce::String getApplicationVersion() override { return "1.0.0"; }
        // Each run stands alone, so probes may run side by side. For the same reason,
        // anotherInstanceStarted ignores a second launch.
        bool moreThanOneInstanceAllowed() override { return true; }

        void initialise (const juce::String&) override
        {
            auto parsed = parseCommandLine (getCommandLineParameterArray());

            if (parsed.helpRequested)
            {
                std::fputs (usageText().toRawUTF8(), stdout);
                std::fflush (stdout);
                setApplicationReturnValue (0);
                quit();
                return;
            }

            if (! parsed.options.has_value())
            {
                // The parse error comes first and the full usage text follows it, both on stderr.
                // stdout stays reserved for JSON records.
                std::fprintf (stderr, "host_probe: %s\n\n%s", parsed.error.toRawUTF8(), usageText().toRawUTF8());
                setApplicationReturnValue (exitCodeForUsage);
                quit();
                return;
            }

            // Built before the runner exists, so everything the runner does falls within this
            // timeout.
            watchdog = std::make_unique<Watchdog> (parsed.options->timeoutMs);
            keepWindowSystemLoaded();
            // The callback is the runner's only way back. ok maps to exit code 0, anything else to
            // 1, and either way the message loop ends.
            runner = std::make_unique<ScriptRunner> (std::move (*parsed.options), [this] (bool ok)
            {
                setApplicationReturnValue (ok ? 0 : 1);
                quit();
            });
            runner->start();
        }

        void shutdown() override
        {
            // The plug-in goes first, still under the watchdog, and outside
            // the message loop (see ScriptRunner::close).
            if (runner != nullptr)
                runner->close();

            runner.reset();
            // Dropped last, after the runner is gone.
            watchdog.reset();
        }

        void systemRequestedQuit() override { quit(); }
        void anotherInstanceStarted (const juce::String&) override {}

    private:
        std::unique_ptr<Watchdog> watchdog;
        std::unique_ptr<ScriptRunner> runner;
    };
} // namespace HostProbe

START_JUCE_APPLICATION (HostProbe::HostProbeApplication)
