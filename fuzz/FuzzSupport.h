#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include "platform/UserFolders.h"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace KSW
{
    class PluginProcessor;
}

// libFuzzer's entry points, defined once by each target.
extern "C" int LLVMFuzzerInitialize (int* argc, char*** argv);
extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size);

// What every fuzz target shares: the refusal to run on a real network, the
// way a broken promise ends the run, and one plug-in instance that lives for
// the whole run, set back to the same start before every input.
namespace FuzzSupport
{
    // Ends the process unless loopback is the only interface that is up.
    // Fuzz targets run inside a private network namespace like every test
    // (scripts/run-fuzzers.sh); a plug-in instance must never meet a real
    // network there by mistake.
    void requireOnlyLoopback();

    // An input broke a rule the product promises (a reading that contradicts
    // itself, a state that no longer reads back): prints the rule and aborts,
    // so that libFuzzer keeps the input as a crash artifact.
    [[noreturn]] void fail (const char* rule);

    inline void expect (bool holds, const char* rule)
    {
        if (! holds)
            fail (rule);
    }

    // Every parameter holds a finite normalised value in 0..1. (The Bypass
    // switch takes the unit's value as it comes, held to 0..1.)
    void expectParametersInRange (juce::AudioProcessor& processor);

    //==============================================================================
    // One processor for the whole run, built on first use on the calling
    // thread, which becomes the framework's message thread (libFuzzer calls
    // every input on its main thread). The user's folders point at a scratch
    // folder below the temporary folder ($TMPDIR), removed at exit; the HTTP
    // port comes from no environment. No editor is ever made, so the
    // instance never starts a search or a connection attempt.
    class ProcessorRig
    {
    public:
        static ProcessorRig& get();

        ~ProcessorRig();

        KSW::PluginProcessor& processor() noexcept { return *instance; }
        juce::ValueTree& state() noexcept;
        const Platform::UserFolders& folders() const noexcept { return userFolders; }

        // Back to the start without anything reaching a unit: the instance
        // takes its values from the unit again (so that no parameter change
        // is sent), the unit's state texts and hardware-override flags are
        // gone, every parameter holds its default, no preset is current.
        void resetToStart();

        // Pretends a unit at this address is bound (with no stream port, so
        // that nothing listens); "" releases it.
        void bindUnitAddress (const juce::String& address);

    private:
        ProcessorRig();

        juce::ScopedJuceInitialiser_GUI juceRuntime;
        juce::File scratch;
        Platform::UserFolders userFolders;
        std::unique_ptr<Platform::ScopedUserFoldersOverride> folderOverride;
        std::unique_ptr<KSW::PluginProcessor> instance;

        JUCE_DECLARE_NON_COPYABLE (ProcessorRig)
    };
} // namespace FuzzSupport
