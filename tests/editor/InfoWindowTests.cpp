/*
 * Checks InfoWindow from the outside: each test creates a window with new, acts on it through its
 * named buttons or its title-bar close, and pumps the message loop until a SafePointer to it reads
 * null, which is how the tests see that the window deleted itself. A table of cases records every
 * answer the callback receives, notes whether the window still existed at that moment, and
 * compares FreeWindowTracker's count of open windows before and after. A layout test checks size,
 * colour, on-top state and button bounds for one-button and two-button windows. A last test shows
 * that a creator holding itself weakly in the callback is not reached once it is destroyed.
 */
#include <gtest/gtest.h>

#include "plugin/editor/FreeWindowTracker.h"
#include "plugin/editor/InfoWindow.h"
#include "tests/editor/EditorTestSupport.h"
#include "tests/support/MessagePump.h"

#include <functional>
#include <vector>

namespace
{
    using EditorTestSupport::findChildNamed;
    using Window = juce::Component::SafePointer<InfoWindow>;

    // Upper bound, in milliseconds, for pumping the message loop while waiting for a clicked or
    // closed window to be gone.
    constexpr int answerTimeoutMs = 3000;

    // Returns null both when no child has that name and when the child is not a Button, so callers
    // that dereference the result at once depend on the window having that button.
    juce::Button* buttonNamed (InfoWindow& window, const char* name)
    {
        return dynamic_cast<juce::Button*> (findChildNamed (window, name));
    }

    // One entry per callback call, in the order of the calls. A second answer shows up as an extra
    // entry, which the comparison against the expected list catches.
    struct Answers
    {
        std::vector<bool> received;
        std::vector<bool> windowAliveWhenAnswered;
    };

    enum class Action
    {
        clickOk,
        clickAbort,
        closeFromTitleBar
    };

    // closeFromTitleBar calls closeButtonPressed directly instead of clicking a child button.
    void perform (Action action, InfoWindow& window)
    {
        switch (action)
        {
            case Action::clickOk:           buttonNamed (window, "ok")->triggerClick(); break;
            case Action::clickAbort:        buttonNamed (window, "abort")->triggerClick(); break;
            case Action::closeFromTitleBar: window.closeButtonPressed(); break;
        }
    }

    TEST (InfoWindow, AnswersOnceAndThenIsGone)
    {
        // withCallback false leaves the std::function empty. closeAgainFromCallback makes the
        // callback call closeButtonPressed on the window while it is still answering.
        struct Case
        {
            const char* what;
            const char* abortText;
            bool withCallback;
            bool closeAgainFromCallback;
            Action action;
            std::vector<bool> expected;
        };

        // Each row expects at most one answer: OK gives true, and both Abort and the title-bar
        // close give false. An empty abort text makes a message window with OK only. The last two
        // rows close the window again from inside the callback and still expect a single answer.
        const Case cases[] = {
            { "ok of a confirmation",      "Abort", true,  false, Action::clickOk,           { true } },
            { "abort of a confirmation",   "Abort", true,  false, Action::clickAbort,        { false } },
            { "title bar close",           "Abort", true,  false, Action::closeFromTitleBar, { false } },
            { "ok of a message",           "",      true,  false, Action::clickOk,           { true } },
            { "no callback",               "",      false, false, Action::clickOk,           {} },
            { "close from inside the answer", "Abort", true, true, Action::clickOk,          { true } },
            { "close from inside the close",  "Abort", true, true, Action::closeFromTitleBar, { false } },
        };

        for (const auto& c : cases)
        {
            SCOPED_TRACE (c.what);
            // Measured per case, so windows left open by other tests do not change the expected
            // count.
            const auto openBefore = FreeWindowTracker::getNumOpenWindows();

            Answers answers;
            Window window;
            std::function<void (bool)> callback;

            if (c.withCallback)
            {
                // Captures answers and window by reference. Both outlive the window, because each
                // iteration waits for the window to be gone before they go out of scope.
                callback = [&answers, &window, closeAgain = c.closeAgainFromCallback] (bool result)
                {
                    answers.received.push_back (result);
                    answers.windowAliveWhenAnswered.push_back (window != nullptr);

                    // A second close, requested while the first answer is being delivered. The
                    // expected lists still hold one entry, so this re-entry must produce no
                    // further answer.
                    if (closeAgain && window != nullptr)
                        window->closeButtonPressed();
                };
            }

            // Nothing deletes this pointer here: the window is expected to delete itself, and the
            // SafePointer turning null is how that is observed.
            window = new InfoWindow ("Question", "Replace the settings?", "OK", c.abortText, callback);
            ASSERT_NE (window, nullptr);
            EXPECT_EQ (FreeWindowTracker::getNumOpenWindows(), openBefore + 1);

            perform (c.action, *window);
            EXPECT_TRUE (TestSupport::pumpUntil ([&] { return window == nullptr; }, answerTimeoutMs));

            // Nothing more arrives later.
            TestSupport::pumpFor (50);
            EXPECT_EQ (answers.received, c.expected);
            // Every answer that arrived must have come while the window still existed, that is,
            // before it was deleted.
            EXPECT_EQ (answers.windowAliveWhenAnswered, std::vector<bool> (c.expected.size(), true));
            // The tracker's count returns to its starting value once the window is gone.
            EXPECT_EQ (FreeWindowTracker::getNumOpenWindows(), openBefore);
        }
    }

    TEST (InfoWindow, ShowsOnTopWithItsButtonsWhereTheyBelong)
    {
        struct Case
        {
            const char* what;
            const char* abortText;
            std::optional<juce::Rectangle<int>> abortBounds;
            juce::Rectangle<int> okBounds;
        };

        // The window is 340 wide. OK alone at x 131 and width 78 has its centre at 170, the
        // window's middle. In the confirmation, Abort spans 88 to 166 and OK spans 174 to 252,
        // leaving an 8-pixel gap; the pair still centres on (88 + 252) / 2 = 170.
        const Case cases[] = {
            { "message", "", std::nullopt, { 131, 156, 78, 24 } },
            { "confirmation", "Abort", juce::Rectangle<int> { 88, 156, 78, 24 }, { 174, 156, 78, 24 } },
        };

        for (const auto& c : cases)
        {
            SCOPED_TRACE (c.what);
            const Window window (new InfoWindow ("Device unavailable",
                                                 "Another instance holds the saved unit.\nPick another one from the menu.",
                                                 "OK", c.abortText, nullptr));

            EXPECT_TRUE (window->isVisible());
            EXPECT_TRUE (window->isOnDesktop());
            EXPECT_TRUE (window->isAlwaysOnTop());
            EXPECT_EQ (window->getName(), "Device unavailable");
            // The same ARGB value is checked on the content snapshot below, so the content
            // component paints the window's background colour.
            EXPECT_EQ (window->getBackgroundColour().getARGB(), 0xff30514cu);
            EXPECT_EQ (window->getWidth(), 340);
            EXPECT_EQ (window->getHeight(), 200);
            EXPECT_EQ (window->getContentComponent()->getBounds(), window->getLocalBounds());

            auto* ok = buttonNamed (*window, "ok");
            auto* abort = buttonNamed (*window, "abort");
            ASSERT_NE (ok, nullptr);
            EXPECT_EQ (ok->getButtonText(), "OK");
            EXPECT_EQ (ok->getBounds(), c.okBounds);

            if (c.abortBounds.has_value())
            {
                ASSERT_NE (abort, nullptr);
                EXPECT_EQ (abort->getButtonText(), "Abort");
                EXPECT_EQ (abort->getBounds(), *c.abortBounds);
            }
            else
            {
                EXPECT_EQ (abort, nullptr);
            }

            const auto snapshot = EditorTestSupport::snapshotOf (*window->getContentComponent());
            EditorTestSupport::saveSnapshot (snapshot, juce::String ("info-window-") + c.what);
            EXPECT_EQ (snapshot.getPixelAt (5, 5).getARGB(), 0xff30514cu);

            // With a null callback, closing deletes the window synchronously: the SafePointer is
            // null right after the call, with no pumping.
            window->closeButtonPressed();
            EXPECT_EQ (window, nullptr);
        }
    }

    // The creator of a window that may outlive it holds itself weakly in the
    // callback, as the editor does.
    class Creator : public juce::Component
    {
    public:
        explicit Creator (int& answersReceived) : received (answersReceived) {}

        // The Creator does not own the returned window. Because the callback captures only a
        // SafePointer, onAnswer runs only if this Creator still exists when the answer comes.
        InfoWindow* ask()
        {
            return new InfoWindow ("Switch unit", "Replace the settings?", "OK", "Abort",
                                   [self = SafePointer<Creator> (this)] (bool)
                                   {
                                       if (self != nullptr)
                                           self->onAnswer();
                                   });
        }

    private:
        void onAnswer() { ++received; }

        int& received;
    };

    TEST (InfoWindow, AnswerAfterItsCreatorWentReachesNobody)
    {
        int received = 0;
        auto creator = std::make_unique<Creator> (received);
        const Window window (creator->ask());
        // The creator is destroyed while its window stays open, so the window's callback later
        // finds self null and received stays at 0.
        creator.reset();

        buttonNamed (*window, "ok")->triggerClick();
        EXPECT_TRUE (TestSupport::pumpUntil ([&] { return window == nullptr; }, answerTimeoutMs));
        EXPECT_EQ (received, 0);

        // While the creator lives, the same window answers it.
        creator = std::make_unique<Creator> (received);
        const Window second (creator->ask());
        buttonNamed (*second, "ok")->triggerClick();
        EXPECT_TRUE (TestSupport::pumpUntil ([&] { return second == nullptr; }, answerTimeoutMs));
        EXPECT_EQ (received, 1);
    }
} // namespace
