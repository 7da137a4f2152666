/*
 * Drives the Bypass-light blink from a timer on the message thread. Each tick checks that the
 * owner still lives and is still bound to the blink's unit, then sends the next alternating value.
 * After the last value, finish() stops the timer and sends the restore value once. The owner is
 * held by weak reference, so a destroyed processor ends the blink silently.
 */
#include "plugin/core/IdentifyBlinker.h"

#include "plugin/core/CoreIdentifiers.h"

namespace KSW
{
    PluginProcessor::IdentifyBlinker::IdentifyBlinker (juce::WeakReference<PluginProcessor> processorToUse,
                                                       float valueToRestore, juce::String unitAddress)
        : processor (std::move (processorToUse)), restoreValue (valueToRestore), blinkAddress (std::move (unitAddress))
    {
        startTimer (stepMs);
    }

    PluginProcessor::IdentifyBlinker::~IdentifyBlinker()
    {
        stopTimer();
    }

    void PluginProcessor::IdentifyBlinker::timerCallback()
    {
        auto* owner = processor.get();

        // Shutting down: stop where we are, without the restore value.
        if (owner == nullptr || owner->shuttingDown)
        {
            stopTimer();
            return;
        }

        if (! endUnlessBoundTo (owner->valueTreeState.state[StateIdentifiers::DEVICE_IP].toString()))
            return;

        // phase starts false, so the first value sent is 1; twenty ticks send 1, 0 and so on,
        // ending on 0, and the twenty-first tick restores.
        if (remaining > 0)
        {
            owner->sendBypassKnob (phase ? 0.0f : 1.0f, blinkAddress);
            phase = ! phase;
            --remaining;
            return;
        }

        finish();
    }

    bool PluginProcessor::IdentifyBlinker::endUnlessBoundTo (const juce::String& boundAddress)
    {
        // A stopped blink has already restored its unit or given up, so a later rebind must not
        // finish it a second time.
        if (! isTimerRunning())
            return false;

        if (boundAddress != blinkAddress)
        {
            finish();
            return false;
        }

        return true;
    }

    void PluginProcessor::IdentifyBlinker::finish()
    {
        stopTimer();

        if (auto* owner = processor.get(); owner != nullptr && ! owner->shuttingDown)
            owner->sendBypassKnob (restoreValue, blinkAddress);
    }
} // namespace KSW
