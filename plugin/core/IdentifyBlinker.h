#pragma once

#include "plugin/core/PluginProcessor.h"

namespace KSW
{
    // Flashes the unit's Bypass light so that the user can tell which unit
    // the instance is bound to: twenty alternating Bypass values (1 first),
    // 300 ms apart, then the Bypass value from before the blink. The Bypass
    // parameter itself never moves. Lives on the message thread.
    //
    // A blink belongs to the unit it started on. When the instance is bound
    // elsewhere meanwhile (or to nothing), the blink ends at its own unit
    // with the restore value, so that unit is not left lit or dark and the
    // new one never sees the old unit's blink.
    class PluginProcessor::IdentifyBlinker : public juce::Timer
    {
    public:
        static constexpr int stepMs = 300;
        static constexpr int numBlinkValues = 20;

        IdentifyBlinker (juce::WeakReference<PluginProcessor> processorToUse, float valueToRestore, juce::String unitAddress);
        ~IdentifyBlinker() override;

        void timerCallback() override;

        // Ends a running blink at its own unit, restore value included, when
        // `boundAddress` is another unit. Returns whether the blink still runs.
        bool endUnlessBoundTo (const juce::String& boundAddress);

    private:
        void finish();

        juce::WeakReference<PluginProcessor> processor;
        float restoreValue = 0.0f;
        bool phase = false;
        int remaining = numBlinkValues;
        const juce::String blinkAddress;

        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (IdentifyBlinker)
    };
} // namespace KSW
