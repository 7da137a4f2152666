#pragma once

#include "AudioRun.h"
#include "EditorWindow.h"
#include "ParameterStorm.h"
#include "ProbeScript.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <functional>
#include <memory>
#include <optional>

namespace HostProbe
{
    // Loads the plug-in and runs the steps in order on the message thread.
    // Steps that only call the plug-in run back to back; pump and editor
    // hand control back to the message loop and resume from a timer.
    class ScriptRunner
    {
    public:
        using Finished = std::function<void (bool ok)>;

        ScriptRunner (Options options, Finished onFinished);
        ~ScriptRunner();

        // Starts the run from the message loop.
        void start();

        // Releases the plug-in and reports the end of the run. Called once
        // the message loop has stopped: JUCE's Linux loop calls every
        // callback whose descriptor was ready when it looked, one after
        // another, and its VST3 host's run loop (shared by the instance and
        // its editor windows) registers callbacks that point at it without
        // owning it. An instance released in one of those callbacks right
        // after its editor closed frees that run loop while a callback for
        // the editor's descriptors is still to come in the same round. The
        // editor itself closes inside the loop, as a host closes it; the
        // instance keeps the run loop alive until the round is over.
        void close();

    private:
        enum class Outcome
        {
            next,
            waiting,
            failed
        };

        void runFrom (size_t index);
        void resume();
        void finish (bool ok);

        Outcome run (const Step& step);
        Outcome changeLayout (const Step& step);
        Outcome processAudio (const Step& step);
        Outcome setParameter (const Step& step);
        Outcome printState (const Step& step);
        Outcome saveState (const Step& step);
        Outcome restoreState (const Step& step);
        Outcome restoreStateXml (const Step& step);
        Outcome showEditor (const Step& step);
        Outcome waitThen (int milliseconds, std::function<void()> afterwards);
        Outcome awaitProperty (const Step& step);
        Outcome prepareAt (const Step& step);
        Outcome releasePlugin (const Step& step);
        Outcome startAudio (const Step& step);
        Outcome stopAudio (const Step& step);
        Outcome stormParameters (const Step& step);
        Outcome cycleInstances (const Step& step);
        Outcome compareState (const Step& step);
        Outcome checkWatch (const Step& step);
        bool refusedWhileAudioRuns (const Step& step) const;
        void pollProperty (const Step& step, juce::uint32 startMs);
        std::optional<juce::String> stateProperty (const juce::String& name) const;

        bool load (const juce::String& step, bool reportLoad = true);
        void unload();
        void closeEditor();
        void stopThreads();
        void prepareFor (int maxBlockSize);
        void releaseIfPrepared();

        Options options;
        Finished onFinished;

        juce::AudioPluginFormatManager formats;
        juce::PluginDescription description;
        std::unique_ptr<juce::AudioPluginInstance> plugin;

        // Deleted before the plug-in, as a host does.
        std::unique_ptr<juce::AudioProcessorEditor> editor;
        std::unique_ptr<EditorWindow> window;

        // Stopped before the editor and the plug-in go.
        std::unique_ptr<BackgroundAudio> backgroundAudio;
        std::unique_ptr<ParameterStorm> storm;

        double sampleRate = 0.0;
        int preparedBlockSize = 0;
        int lastPreparedBlockSize = 0;   // what the instance was last set up for, prepared now or not
        juce::int64 nextSample = 0;
        size_t nextStep = 0;
        bool finished = false;
        bool succeeded = false;
        bool endReported = false;

        JUCE_DECLARE_WEAK_REFERENCEABLE (ScriptRunner)
        JUCE_DECLARE_NON_COPYABLE (ScriptRunner)
    };
} // namespace HostProbe
