// The built VST3 and VST2 editors in a real host: opened and closed again
// and again, and closed while a menu, a dialog or a device switch of theirs
// is still open. The host probe runs on a display of the test's own, where
// the test clicks and types into the plug-in's window as a user would.

#include "modules/ksw_tcp_ip/TcpIp.h"
#include "platform/Sockets.h"
#include "tests/support/SilentPeer.h"
#include "tests/tools/HostProbeRunner.h"
#include "tests/tools/PrivateDisplay.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <ostream>
#include <thread>

namespace ToolTests
{
    namespace
    {
        using Clock = std::chrono::steady_clock;

        struct Format
        {
            const char* name;
            juce::File (*plugin)();
        };

        void PrintTo (const Format& format, std::ostream* out)
        {
            *out << format.name;
        }

        const Format formats[] = {
            { "VST3", builtVst3Bundle },
            { "VST2", builtVst2Library },
        };

        constexpr const char* windowTitle = "host_probe: HalvoraV2";

        // Where the menu button sits in the editor's design space; the
        // editor fills the probe's window at scale 1 from its top left.
        constexpr int menuButtonX = 15 + 21;
        constexpr int menuButtonY = 4 + 15;

        // A unit's web port that answers no connection at all, so that a
        // switch to it waits out the whole reachability probe (5 s).
        constexpr int silentPort = 18080;

        // The editor stays open this long; a switch started between
        // earliestSwitchMs and the close is still waiting for its 5 s probe
        // when the editor goes, by at least 2 s: a loaded machine (the
        // sanitizer runs) may close the editor late.
        constexpr int editorOpenMs = 6000;
        constexpr int earliestSwitchMs = 3000;

        bool sanitizerReported (const ProbeRun& run)
        {
            const auto& text = run.child.standardError;
            return text.find ("AddressSanitizer") != std::string::npos || text.find ("runtime error:") != std::string::npos
                || text.find ("LeakSanitizer") != std::string::npos;
        }

        juce::File settingsFileOf (const HostProbeRunner& runner)
        {
            return runner.scratchFolder().getSiblingFile ("home").getChildFile (".HLV").getChildFile ("HLV.settings");
        }

        using TestSupport::SilentPeer;

        class EditorInHost : public ::testing::TestWithParam<Format>
        {
        protected:
            juce::File plugin() const { return GetParam().plugin(); }

            HostProbeRunner runner;
        };

        //==============================================================================
        TEST_P (EditorInHost, OpensAndClosesAgainAndAgainAtTheStoredScale)
        {
            if (const auto problem = runner.displayProblem(); ! problem.empty())
                GTEST_SKIP() << problem;

            ProbeRunOptions options;
            options.needsDisplay = true;

            juce::StringArray steps;

            for (int i = 0; i < 6; ++i)
                steps.addArray ({ "editor", "300", "pump", "100" });

            steps.addArray ({ "process", "512", "2" });

            // First without a settings file, then with the scale a user left.
            struct Round { const char* stored; int width; int height; };

            for (const auto& round : { Round { nullptr, 1140, 246 }, Round { "0.5", 570, 123 } })
            {
                SCOPED_TRACE (round.width);

                if (round.stored != nullptr)
                {
                    const auto settings = settingsFileOf (runner);
                    ASSERT_TRUE (settings.existsAsFile()) << "the first round left the scale in the host's HOME";
                    ASSERT_TRUE (settings.replaceWithText ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<PROPERTIES>\n"
                                                           "  <VALUE name=\"scaleFactor\" val=\"" + juce::String (round.stored) + "\"/>\n"
                                                           "</PROPERTIES>\n"));
                }

                const auto run = runner.run (plugin(), steps, options);
                ASSERT_TRUE (run.endedOk()) << run.describe();
                EXPECT_FALSE (sanitizerReported (run)) << run.child.standardError;

                const auto editors = run.recordsOf ("editor");
                ASSERT_EQ (editors.size(), 6u);

                for (const auto& editor : editors)
                {
                    EXPECT_TRUE (static_cast<bool> (editor["showing"]));

                    EXPECT_EQ (static_cast<int> (editor["width"]), round.width);
                    EXPECT_EQ (static_cast<int> (editor["height"]), round.height);
                    EXPECT_TRUE (static_cast<bool> (editor["deleted"]));
                    EXPECT_FALSE (static_cast<bool> (editor["activeEditorAfterDelete"]));
                }

                EXPECT_TRUE (static_cast<bool> (run.recordsOf ("process").at (0)["bitExact"]));
            }
        }

        //==============================================================================
        enum class Pending
        {
            menu,
            dialog,
            deviceSwitch
        };

        struct PendingCase
        {
            const char* what;
            Pending pending;
        };

        void PrintTo (const PendingCase& pendingCase, std::ostream* out)
        {
            *out << pendingCase.what;
        }

        // What the user does while the editor is open, as far as the case
        // goes; returns what is still open when the host closes the editor.
        struct UserSession
        {
            bool reachedWindow = false;
            bool menuShown = false;
            bool dialogShown = false;
            bool switchStarted = false;
            double switchStartedAfterMs = 0.0;
            bool noDeviceShownLater = false;
            double noDeviceAfterSwitchMs = 0.0;
            bool editorOpenAtNoDevice = false;   // the host had not closed the editor yet
        };

        UserSession actAsUser (WindowDriver& driver, Pending pending, const std::string& silentAddress)
        {
            UserSession session;
            const auto window = driver.waitForWindow (windowTitle, HostProbeRunner::probeTimeoutMs / 2);

            if (window == 0)
                return session;

            session.reachedWindow = true;
            const auto opened = Clock::now();
            WindowDriver::WindowId dialog = 0;

            // A slow build may take the first keys before its menu listens:
            // the menu is opened and walked again then, a bounded number of times.
            for (int attempt = 0; attempt < 3 && dialog == 0; ++attempt)
            {
                // Let the window (or the menu just closed) settle first.
                std::this_thread::sleep_for (std::chrono::milliseconds (300));
                driver.click (window, menuButtonX, menuButtonY);

                const auto menu = driver.waitForWindow ("menu", 3000);
                session.menuShown = session.menuShown || menu != 0;

                if (menu == 0 || pending == Pending::menu)
                    return session;

                std::this_thread::sleep_for (std::chrono::milliseconds (300));

                // "Set IP Manually": below ShowIP, Website, Check for
                // available Updates, Switch to Blue Device and About Us (the
                // disabled items are skipped).
                for (int i = 0; i < 6; ++i)
                    driver.pressKey (menu, "Down");

                driver.pressKey (menu, "Return");
                dialog = driver.waitForWindow ("Set IP Address", 3000);

                if (dialog == 0)
                    driver.pressKey (menu, "Escape");
            }

            session.dialogShown = dialog != 0;

            if (dialog == 0 || pending == Pending::dialog)
                return session;

            driver.type (dialog, silentAddress);

            // Not so early that the switch's probe (5 s) could end before the
            // editor closes.
            std::this_thread::sleep_until (opened + std::chrono::milliseconds (earliestSwitchMs));
            driver.pressKey (dialog, "Return");
            session.switchStarted = true;
            session.switchStartedAfterMs = std::chrono::duration<double, std::milli> (Clock::now() - opened).count();

            // The editor closes while the switch's probe still waits; its
            // outcome must find no editor to report to.
            session.noDeviceShownLater = driver.waitForWindow ("No device", 9000) != 0;

            if (session.noDeviceShownLater)
            {
                session.noDeviceAfterSwitchMs = std::chrono::duration<double, std::milli> (Clock::now() - opened).count()
                                              - session.switchStartedAfterMs;
                session.editorOpenAtNoDevice = driver.hasWindow (windowTitle);
            }

            return session;
        }

        class EditorInHostWithPending : public ::testing::TestWithParam<std::tuple<Format, PendingCase>>
        {
        protected:
            HostProbeRunner runner;
        };

        TEST_P (EditorInHostWithPending, ClosesCleanly)
        {
            const auto& [format, pendingCase] = GetParam();

            PrivateDisplay display;

            if (! display.ok())
                GTEST_SKIP() << display.error();

            WindowDriver driver (display.name());
            ASSERT_TRUE (driver.connected());

            const auto silentAddress = juce::String ("127.0.0.1");
            SilentPeer peer (silentAddress, silentPort);
            ASSERT_TRUE (peer.ready());

            ProbeRunOptions options;
            options.environment["DISPLAY"] = display.name();
            options.environment["KSW_DEVICE_HTTP_PORT"] = std::to_string (silentPort);

            auto user = std::async (std::launch::async, [&driver, pending = pendingCase.pending, &silentAddress]
            {
                return actAsUser (driver, pending, silentAddress.toStdString());
            });

            const auto run = runner.run (format.plugin(), { "editor", juce::String (editorOpenMs), "pump", "7000", "process", "512", "2" },
                                         options);
            const auto session = user.get();

            ASSERT_TRUE (run.endedOk()) << run.describe();
            EXPECT_FALSE (sanitizerReported (run)) << run.child.standardError;
            ASSERT_TRUE (session.reachedWindow);
            EXPECT_TRUE (session.menuShown);
            ASSERT_EQ (run.recordsOf ("editor").size(), 1u);
            EXPECT_TRUE (static_cast<bool> (run.recordsOf ("editor")[0]["deleted"]));

            if (pendingCase.pending != Pending::menu)
            {
                EXPECT_TRUE (session.dialogShown);
            }

            if (pendingCase.pending == Pending::deviceSwitch)
            {
                EXPECT_TRUE (session.switchStarted);

                if (session.switchStartedAfterMs > editorOpenMs - 500.0)
                    GTEST_SKIP() << "the switch started too late to be pending at the close (" << session.switchStartedAfterMs << " ms)";

                // A loaded machine may close the editor later than the probe
                // ends; the outcome then rightly reaches an open editor, but
                // never before the probe has waited its whole time.
                if (session.noDeviceShownLater && session.editorOpenAtNoDevice)
                {
                    EXPECT_GE (session.noDeviceAfterSwitchMs, KSW::TcpIp::probeTimeoutMs - 500)
                        << "the switch to a silent unit ended before its probe's time-out";
                    GTEST_SKIP() << "the host closed the editor only after the switch had ended ("
                                 << session.noDeviceAfterSwitchMs << " ms after it started)";
                }

                EXPECT_FALSE (session.noDeviceShownLater) << "a switch's outcome reached a closed editor";
            }
        }

        const PendingCase pendingCases[] = {
            { "Menu", Pending::menu },
            { "Dialog", Pending::dialog },
            { "Switch", Pending::deviceSwitch },
        };

        INSTANTIATE_TEST_SUITE_P (BuiltPlugin, EditorInHost, ::testing::ValuesIn (formats),
                                  [] (const ::testing::TestParamInfo<Format>& formatInfo) { return std::string (formatInfo.param.name); });

        INSTANTIATE_TEST_SUITE_P (BuiltPlugin, EditorInHostWithPending,
                                  ::testing::Combine (::testing::ValuesIn (formats), ::testing::ValuesIn (pendingCases)),
                                  [] (const ::testing::TestParamInfo<std::tuple<Format, PendingCase>>& caseInfo)
                                  {
                                      return std::string (std::get<0> (caseInfo.param).name) + std::get<1> (caseInfo.param).what;
                                  });
    } // namespace
} // namespace ToolTests
