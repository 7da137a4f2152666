/*
 * Runs a script of steps against one loaded VST3 or VST2 plug-in instance and emits a record for
 * each step. start() loads the instance on the message thread, then runFrom runs the steps in
 * order. A step that must wait for a timer or a poll returns waiting, and its callback calls
 * resume, which continues from the step after nextStep. finish runs once: it stops the storm and
 * background-audio threads and closes the editor before reporting. close also unloads and emits
 * the end record once, while preparedBlockSize (0 meaning unprepared) is kept in step with
 * prepareToPlay and releaseResources by prepareFor and releaseIfPrepared.
 */
#include "ScriptRunner.h"

#include "AudioRun.h"
#include "PluginModule.h"
#include "PluginReports.h"
#include "PluginState.h"
#include "ProbeOutput.h"
#include "ProcessThreads.h"

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <mutex>
#include <thread>

namespace HostProbe
{
    namespace
    {
        // Block size each instance is created with in load; it also becomes lastPreparedBlockSize,
        // the limit for an unprepared audio step until the next prepare.
        constexpr int initialBlockSize = 512;
        // Interval between two property checks of an await step.
        constexpr int awaitPollMs = 20;

        // What each instance of a cycle step processes between prepare and release.
        constexpr int cycleBlocks = 4;
        // Block sizes of the plan each cycle instance runs; prepareFor is given the plan's
        // maxBlockSize.
        const std::vector<int> cycleBlockSizes { 512, 64 };

        // Threads an instance ended may take a moment to go.
        constexpr int threadSettleMs = 5000;

        // Turns the plan's block sizes into an array value for records, keeping the plan's order.
        juce::var blockSizesAsVar (const BlockPlan& plan)
        {
            juce::Array<juce::var> sizes;

            for (const auto size : plan.blockSizes)
                sizes.add (size);

            return sizes;
        }
    } // namespace

    // The sample rate starts at the option's value and changes only with a prepare step; both
    // formats are registered so that load can pick the one for options.kind.
    ScriptRunner::ScriptRunner (Options optionsToUse, Finished finishedCallback)
        : options (std::move (optionsToUse)), onFinished (std::move (finishedCallback)), sampleRate (options.sampleRate)
    {
        formats.addFormat (new juce::VST3PluginFormat());
        formats.addFormat (new juce::VSTPluginFormat());
    }

    // The order matters: the storm and audio threads call into the plug-in and the window holds
    // the editor, so both go before the instance is released and deleted.
    ScriptRunner::~ScriptRunner()
    {
        stopThreads();
        closeEditor();
        unload();
    }

    void ScriptRunner::start()
    {
        // Loading is deferred to the message loop; the weak reference turns the call into a no-op
        // if the runner is destroyed before it runs.
        juce::MessageManager::callAsync ([weakThis = juce::WeakReference<ScriptRunner> (this)]
        {
            if (weakThis == nullptr)
                return;

            // The load is recorded under the name "load"; a failed load ends the script as failed
            // without running any step.
            if (weakThis->load ("load"))
                weakThis->runFrom (0);
            else
                weakThis->finish (false);
        });
    }

    void ScriptRunner::runFrom (size_t index)
    {
        // nextStep is a member so that a waiting step's callback can go on after it: a pump at
        // index 2 returns waiting, and its timer later calls resume, which runs from 3.
        for (nextStep = index; nextStep < options.steps.size(); ++nextStep)
        {
            switch (run (options.steps[nextStep]))
            {
                case Outcome::next:    continue;
                case Outcome::waiting: return;
                // A failed step stops the script at once, and the remaining steps never run.
                case Outcome::failed:  finish (false); return;
            }
        }

        // Reached only when every step from index onward returned next.
        finish (true);
    }

    void ScriptRunner::resume()
    {
        runFrom (nextStep + 1);
    }

    void ScriptRunner::finish (bool ok)
    {
        // Guards against a second report; the waitThen and pollProperty callbacks also check
        // finished, so nothing resumes after the end.
        if (finished)
            return;

        finished = true;
        succeeded = ok;
        // Threads and editor go here, but the instance stays loaded until close or destruction.
        stopThreads();
        closeEditor();
        onFinished (ok);
    }

    void ScriptRunner::close()
    {
        stopThreads();
        closeEditor();
        unload();

        // The end record is emitted at most once, and only after finish, so a close before the
        // script ends emits none.
        if (finished && ! endReported)
        {
            endReported = true;
            Record ("end").set ("ok", succeeded).emit();
        }
    }

    ScriptRunner::Outcome ScriptRunner::run (const Step& step)
    {
        // Checked before dispatch, so a refused step fails without touching the plug-in.
        if (refusedWhileAudioRuns (step))
            return Outcome::failed;

        switch (step.kind)
        {
            case Step::Kind::info:
                describePlugin (description, *plugin).emit();
                return Outcome::next;

            case Step::Kind::params:
                describeParameters (*plugin).emit();
                return Outcome::next;

            case Step::Kind::layout:      return changeLayout (step);
            case Step::Kind::audio:       return processAudio (step);
            case Step::Kind::setParam:    return setParameter (step);
            case Step::Kind::getState:    return printState (step);
            case Step::Kind::saveState:   return saveState (step);
            case Step::Kind::setState:    return restoreState (step);
            case Step::Kind::setStateXml: return restoreStateXml (step);
            case Step::Kind::editor:      return showEditor (step);
            case Step::Kind::await:       return awaitProperty (step);

            case Step::Kind::pump:
                // The pump step only lets the message loop run for step.first milliseconds, then
                // records that time and resumes.
                return waitThen (step.first, [ms = step.first] { Record ("pump").set ("ms", ms).emit(); });

            case Step::Kind::reload:
                // The editor goes before the instance it belongs to; the new instance is loaded
                // and reported under the step's name.
                closeEditor();
                unload();
                return load (step.name) ? Outcome::next : Outcome::failed;

            case Step::Kind::prepare:      return prepareAt (step);
            case Step::Kind::release:      return releasePlugin (step);
            case Step::Kind::audioStart:   return startAudio (step);
            case Step::Kind::audioStop:    return stopAudio (step);
            case Step::Kind::paramStorm:   return stormParameters (step);
            case Step::Kind::cycle:        return cycleInstances (step);
            case Step::Kind::compareState: return compareState (step);
            case Step::Kind::watchCheck:   return checkWatch (step);
        }

        // Reached only for a kind value outside the listed cases, which fails the script.
        return Outcome::failed;
    }

    ScriptRunner::Outcome ScriptRunner::changeLayout (const Step& step)
    {
        // Buses may only change while the plug-in is not prepared.
        releaseIfPrepared();

        // Only the first input and first output bus are changed; other buses keep the layout the
        // plug-in reports.
        auto layout = plugin->getBusesLayout();

        // An input count of 0 disables the first input bus: 0 and 2 asks for no input and a
        // canonical stereo output. The output bus is never disabled.
        if (! layout.inputBuses.isEmpty())
            layout.inputBuses.getReference (0) = step.first == 0 ? juce::AudioChannelSet::disabled()
                                                                  : juce::AudioChannelSet::canonicalChannelSet (step.first);

        if (! layout.outputBuses.isEmpty())
            layout.outputBuses.getReference (0) = juce::AudioChannelSet::canonicalChannelSet (step.second);

        // Whether or not the layout is accepted, the record shows the channel totals the plug-in
        // ends up with.
        const auto accepted = plugin->setBusesLayout (layout);

        Record ("layout")
            .set ("requestedInputs", step.first)
            .set ("requestedOutputs", step.second)
            .set ("accepted", accepted)
            .set ("inputs", plugin->getTotalNumInputChannels())
            .set ("outputs", plugin->getTotalNumOutputChannels())
            .emit();
        return Outcome::next;
    }

    ScriptRunner::Outcome ScriptRunner::processAudio (const Step& step)
    {
        // Stays null for a normal run, so runBlocks goes through the prepared instance; it is set
        // only for an unprepared run.
        std::unique_ptr<DirectCallback> direct;

        // The unprepared variant calls the plug-in's audio entry point directly, with no prepare
        // before it.
        if (step.name == "unprepared")
        {
            // An instance that is prepared is refused, and so are blocks above the last prepared
            // size. Right after load that size is initialBlockSize, 512, so a plan whose largest
            // block is 1024 fails.
            if (preparedBlockSize > 0)
            {
                emitError (step.name, "the instance is prepared; release it first");
                return Outcome::failed;
            }

            // Not even a host that skips the preparation hands over more
            // than the instance was last set up for.
            if (step.plan.maxBlockSize() > lastPreparedBlockSize)
            {
                emitError (step.name, "blocks larger than the instance was last set up for ("
                                          + juce::String (lastPreparedBlockSize) + ")");
                return Outcome::failed;
            }

            // A null result means there is no direct entry point for this instance, and the step
            // fails.
            direct = DirectCallback::create (options.kind, *plugin);

            if (direct == nullptr)
            {
                emitError (step.name, "the plug-in has no audio entry point to call");
                return Outcome::failed;
            }
        }
        else
        {
            // Re-prepares only when the current preparation is smaller than the plan's largest
            // block.
            prepareFor (step.plan.maxBlockSize());
        }

        // nextSample carries the sample position across audio steps, so each run continues where
        // the last one stopped.
        const auto report = runBlocks (*plugin, step.plan, nextSample, direct.get());
        nextSample += report.samples;
        describeAudio (step.name, report)
            .set ("blockSizes", blockSizesAsVar (step.plan))
            .set ("prepared", preparedBlockSize > 0)
            .set ("direct", direct != nullptr)
            .set ("preparedBlockSize", preparedBlockSize)
            .set ("sampleRate", sampleRate)
            .emit();
        return Outcome::next;
    }

    ScriptRunner::Outcome ScriptRunner::prepareAt (const Step& step)
    {
        // A prepared instance is released first, so the plug-in never gets two prepares without a
        // release between them.
        releaseIfPrepared();
        // The new rate holds for every later prepareFor, audio and cycle step, not only this one.
        sampleRate = step.first;
        plugin->prepareToPlay (sampleRate, step.second);
        preparedBlockSize = step.second;
        lastPreparedBlockSize = step.second;

        // hostSampleRate and hostBlockSize read back what the plug-in recorded, to compare with
        // what was asked.
        Record (step.name)
            .set ("sampleRate", step.first)
            .set ("blockSize", step.second)
            .set ("hostSampleRate", plugin->getSampleRate())
            .set ("hostBlockSize", plugin->getBlockSize())
            .emit();
        return Outcome::next;
    }

    ScriptRunner::Outcome ScriptRunner::releasePlugin (const Step& step)
    {
        // Read before the release resets preparedBlockSize to 0.
        const auto wasPrepared = preparedBlockSize > 0;
        releaseIfPrepared();
        Record (step.name).set ("wasPrepared", wasPrepared).emit();
        return Outcome::next;
    }

    // Steps that a host never overlaps with its audio callbacks.
    bool ScriptRunner::refusedWhileAudioRuns (const Step& step) const
    {
        // With no background audio running, every step is allowed.
        if (backgroundAudio == nullptr)
            return false;

        // These steps process, prepare, release or reload the instance, or start a second audio
        // run; the rest (parameters, state, editor, storm) may overlap the running audio.
        constexpr Step::Kind refused[] = { Step::Kind::layout, Step::Kind::audio, Step::Kind::prepare,
                                           Step::Kind::release, Step::Kind::reload, Step::Kind::cycle,
                                           Step::Kind::audioStart };

        if (std::find (std::begin (refused), std::end (refused), step.kind) == std::end (refused))
            return false;

        emitError (step.name, "cannot run while the audio of audio-start runs; audio-stop first");
        return true;
    }

    ScriptRunner::Outcome ScriptRunner::startAudio (const Step& step)
    {
        // The background thread needs the instance prepared for its largest block before it
        // starts.
        prepareFor (step.plan.maxBlockSize());
        // The thread starts at nextSample; nextSample itself advances only at audio-stop, by the
        // samples the thread reports.
        backgroundAudio = std::make_unique<BackgroundAudio> (*plugin, step.plan.blockSizes, nextSample);
        Record (step.name).set ("blockSizes", blockSizesAsVar (step.plan)).set ("sampleRate", sampleRate).emit();
        return Outcome::next;
    }

    ScriptRunner::Outcome ScriptRunner::stopAudio (const Step& step)
    {
        if (backgroundAudio == nullptr)
        {
            emitError (step.name, "no audio-start before it");
            return Outcome::failed;
        }

        // stop returns the thread's report before the object is destroyed.
        const auto report = backgroundAudio->stop();
        backgroundAudio.reset();
        nextSample += report.samples;
        describeAudio (step.name, report).emit();
        return Outcome::next;
    }

    ScriptRunner::Outcome ScriptRunner::stormParameters (const Step& step)
    {
        // The storm runs on its own threads until the timer fires; if the script finishes first,
        // finish stops it, and a finished runner skips the callback.
        storm = std::make_unique<ParameterStorm> (*plugin);

        return waitThen (step.first, [this, name = step.name, ms = step.first]
        {
            // The storm is deleted before the record is emitted, so its figures are final.
            const auto figures = storm->stop();
            storm.reset();

            juce::Array<juce::var> perThread;

            for (const auto writes : figures.writesPerThread)
                perThread.add (writes);

            Record (name)
                .set ("ms", ms)
                .set ("parameters", figures.parameters)
                .set ("setValueCalls", figures.setValueCalls)
                .set ("notifyingCalls", figures.notifyingCalls)
                .set ("writesPerThread", perThread)
                .set ("audioRunning", backgroundAudio != nullptr)
                .emit();
        });
    }

    // Each instance lives the whole life a host gives it; the threads are
    // counted with no instance alive, after the first and after the last.
    ScriptRunner::Outcome ScriptRunner::cycleInstances (const Step& step)
    {
        // Every instance gets the same plan, so their reports add up comparably.
        const BlockPlan plan { { { false, cycleBlocks } }, cycleBlockSizes };
        AudioReport audio;
        int created = 0;
        // -1 means not yet counted; the count is taken only when a second instance is about to
        // load, with no instance alive.
        int threadsAfterFirst = -1;

        for (int i = 0; i < step.first; ++i)
        {
            // The previous instance is torn down first, so at most one instance exists at any time
            // in the loop.
            closeEditor();
            unload();

            // At i == 1 the first instance has just been unloaded, so the count includes any
            // threads it left behind.
            if (i == 1)
                threadsAfterFirst = countProcessThreads();

            // Loads without a load record; a failure fails the whole step with no instance loaded.
            if (! load (step.name, false))
                return Outcome::failed;

            ++created;
            prepareFor (plan.maxBlockSize());
            const auto report = runBlocks (*plugin, plan, nextSample);
            nextSample += report.samples;

            // The first report seeds the total and later ones are added to it, so three cycles
            // give the blocks and samples of all three.
            if (i == 0)
                audio = report;
            else
                audio.add (report);

            releaseIfPrepared();
        }

        unload();

        // With fewer than two cycles there is no earlier count, so the threads are counted once.
        // Otherwise the count after the first and threadSettleMs go to waitForThreadsAtMost,
        // because ended instances' threads may take time to go.
        const auto threadsAfterLast = threadsAfterFirst < 0 ? countProcessThreads()
                                                            : waitForThreadsAtMost (threadsAfterFirst, threadSettleMs);

        // The steps that follow get a fresh instance.
        if (! load (step.name, false))
            return Outcome::failed;

        // When only one count was taken, both thread fields report it.
        describeAudio (step.name, audio)
            .set ("cycles", created)
            .set ("threadsAfterFirst", threadsAfterFirst < 0 ? threadsAfterLast : threadsAfterFirst)
            .set ("threadsAfterLast", threadsAfterLast)
            .emit();
        return Outcome::next;
    }

    ScriptRunner::Outcome ScriptRunner::compareState (const Step& step)
    {
        juce::MemoryBlock saved;

        if (! juce::File (step.text).loadFileAsData (saved))
        {
            emitError (step.name, "cannot read " + step.text);
            return Outcome::failed;
        }

        // Compares the host-level state block, the same kind that saveState writes to a file.
        const auto current = PluginState (options.kind, *plugin).saveHostBlock();
        const auto commonSize = juce::jmin (saved.getSize(), current.getSize());
        // Differing sizes start the answer at the common length, and the loop moves it earlier on
        // any differing byte. 10 saved bytes against 12 current ones, equal throughout, give 10; a
        // change at byte 3 gives 3; equal sizes with no difference leave -1.
        auto firstDifference = saved.getSize() == current.getSize() ? -1 : static_cast<juce::int64> (commonSize);

        for (size_t i = 0; i < commonSize; ++i)
        {
            if (saved[i] != current[i])
            {
                firstDifference = static_cast<juce::int64> (i);
                break;
            }
        }

        Record (step.name)
            .set ("file", step.text)
            .set ("identical", firstDifference < 0)
            .set ("savedBytes", static_cast<juce::int64> (saved.getSize()))
            .set ("currentBytes", static_cast<juce::int64> (current.getSize()))
            .set ("firstDifference", firstDifference)
            .emit();
        return Outcome::next;
    }

    ScriptRunner::Outcome ScriptRunner::setParameter (const Step& step)
    {
        // The parameter is looked up by step.text through findParameter.
        auto* parameter = findParameter (*plugin, step.text);

        if (parameter == nullptr)
        {
            emitError (step.name, "no parameter " + step.text);
            return Outcome::failed;
        }

        // The value goes through the notifying path, as an automation or UI change would; value
        // and valueText then show what the plug-in made of it, which may differ from requested.
        parameter->setValueNotifyingHost (static_cast<float> (step.value));

        Record (step.name)
            .set ("index", parameter->getParameterIndex())
            .set ("name", parameter->getName (1024))
            .set ("requested", step.value)
            .set ("value", parameter->getValue())
            .set ("valueText", parameter->getCurrentValueAsText())
            .emit();
        return Outcome::next;
    }

    ScriptRunner::Outcome ScriptRunner::printState (const Step& step)
    {
        // The host block wraps the plug-in's own block, and only the inner block is parsed.
        const PluginState state (options.kind, *plugin);
        const auto hostBlock = state.saveHostBlock();
        const auto pluginBlock = state.pluginBlock();

        if (! pluginBlock.has_value())
        {
            emitError (step.name, "the host's state block does not hold a plug-in block");
            return Outcome::failed;
        }

        // Parsing expects state stored with copyXmlToBinary; any other form fails the step.
        const auto xml = juce::AudioProcessor::getXmlFromBinary (pluginBlock->getData(), static_cast<int> (pluginBlock->getSize()));

        if (xml == nullptr)
        {
            emitError (step.name, "the plug-in's state block is not JUCE binary XML");
            return Outcome::failed;
        }

        Record (step.name)
            .set ("hostBytes", static_cast<int> (hostBlock.getSize()))
            .set ("pluginBytes", static_cast<int> (pluginBlock->getSize()))
            .set ("xml", xml->toString())
            .emit();
        return Outcome::next;
    }

    ScriptRunner::Outcome ScriptRunner::saveState (const Step& step)
    {
        const auto block = PluginState (options.kind, *plugin).saveHostBlock();

        // replaceWithData overwrites any existing file at that path.
        if (! juce::File (step.text).replaceWithData (block.getData(), block.getSize()))
        {
            emitError (step.name, "cannot write " + step.text);
            return Outcome::failed;
        }

        Record (step.name).set ("file", step.text).set ("bytes", static_cast<int> (block.getSize())).emit();
        return Outcome::next;
    }

    ScriptRunner::Outcome ScriptRunner::restoreState (const Step& step)
    {
        juce::MemoryBlock block;

        if (! juce::File (step.text).loadFileAsData (block))
        {
            emitError (step.name, "cannot read " + step.text);
            return Outcome::failed;
        }

        // The block goes back through the host-level path, so it must be a host block such as
        // saveState writes, not a bare plug-in block; the record reports only the file and the
        // size.
        PluginState (options.kind, *plugin).restoreHostBlock (block);
        Record (step.name).set ("file", step.text).set ("bytes", static_cast<int> (block.getSize())).emit();
        return Outcome::next;
    }

    ScriptRunner::Outcome ScriptRunner::restoreStateXml (const Step& step)
    {
        const auto xml = juce::parseXML (juce::File (step.text));

        if (xml == nullptr)
        {
            emitError (step.name, "cannot read XML from " + step.text);
            return Outcome::failed;
        }

        juce::MemoryBlock block;
        // The XML is packed in JUCE's binary form, the form printState and stateProperty read
        // back.
        juce::AudioProcessor::copyXmlToBinary (*xml, block);

        // Unlike setState, this hands over only the plug-in's own block, without the host wrapper.
        if (! PluginState (options.kind, *plugin).deliverPluginBlock (block))
        {
            emitError (step.name, "the plug-in refused the state block");
            return Outcome::failed;
        }

        Record (step.name).set ("file", step.text).set ("bytes", static_cast<int> (block.getSize())).emit();
        return Outcome::next;
    }

    ScriptRunner::Outcome ScriptRunner::showEditor (const Step& step)
    {
        if (! plugin->hasEditor())
        {
            emitError (step.name, "the plug-in has no editor");
            return Outcome::failed;
        }

        // Without a window system JUCE cannot open a peer at all.
        if (juce::Desktop::getInstance().getDisplays().getPrimaryDisplay() == nullptr)
        {
            emitError (step.name, "no display to open the editor on (run under xvfb-run -a)");
            return Outcome::failed;
        }

        // Any earlier editor and window go first, so at most one editor is open.
        closeEditor();
        // The runner takes ownership of the editor; closeEditor deletes the window before it.
        editor.reset (plugin->createEditorIfNeeded());

        if (editor == nullptr)
        {
            emitError (step.name, "the plug-in created no editor");
            return Outcome::failed;
        }

        window = std::make_unique<EditorWindow> (*editor);

        // The editor stays open for step.first milliseconds. Its size and showing state are read
        // after that time, then it is deleted and the plug-in is asked whether it still reports an
        // active editor.
        return waitThen (step.first, [this, ms = step.first]
        {
            Record record ("editor");
            record.set ("created", true)
                  .set ("ms", ms)
                  .set ("width", editor->getWidth())
                  .set ("height", editor->getHeight())
                  .set ("showing", editor->isShowing())
                  .set ("resizable", editor->isResizable());

            closeEditor();

            record.set ("deleted", true).set ("activeEditorAfterDelete", plugin->getActiveEditor() != nullptr);
            record.emit();
        });
    }

    ScriptRunner::Outcome ScriptRunner::waitThen (int milliseconds, std::function<void()> afterwards)
    {
        // afterwards is copied into the timer callback; the weak reference and the finished flag
        // drop it when the runner is gone or the script has ended, so no step resumes after
        // finish.
        juce::Timer::callAfterDelay (milliseconds, [weakThis = juce::WeakReference<ScriptRunner> (this), afterwards]
        {
            if (weakThis == nullptr || weakThis->finished)
                return;

            afterwards();
            weakThis->resume();
        });

        return Outcome::waiting;
    }

    ScriptRunner::Outcome ScriptRunner::awaitProperty (const Step& step)
    {
        // The start time is taken once here and carried through every later poll, so the timeout
        // counts from the step's start.
        pollProperty (step, juce::Time::getMillisecondCounter());
        return Outcome::waiting;
    }

    // Checks now, then again every few milliseconds from the message loop,
    // until the property reads as expected or the time is up.
    void ScriptRunner::pollProperty (const Step& step, juce::uint32 startMs)
    {
        // Unsigned subtraction keeps the elapsed time right across a wrap of the millisecond
        // counter.
        const auto elapsed = static_cast<int> (juce::Time::getMillisecondCounter() - startMs);
        const auto current = stateProperty (step.text);
        // A missing property never matches, whatever the expected value.
        const auto reached = current.has_value() && *current == step.expected;

        // step.first is the timeout: with 1000 and checks every 20 ms, the last check comes at
        // about 1000 ms and records reached as false.
        if (reached || elapsed >= step.first)
        {
            Record (step.name)
                .set ("property", step.text)
                .set ("expected", step.expected)
                .set ("reached", reached)
                .set ("ms", elapsed)
                .emit();

            // Resuming through callAsync means that a match on the first, immediate check does not
            // run later steps inside awaitProperty, before it has returned waiting to runFrom.
            juce::MessageManager::callAsync ([weakThis = juce::WeakReference<ScriptRunner> (this)]
            {
                if (weakThis != nullptr && ! weakThis->finished)
                    weakThis->resume();
            });
            return;
        }

        // step refers into options.steps, which lives as long as the runner, and the weak
        // reference guards the runner itself.
        juce::Timer::callAfterDelay (awaitPollMs, [weakThis = juce::WeakReference<ScriptRunner> (this), &step, startMs]
        {
            if (weakThis != nullptr && ! weakThis->finished)
                weakThis->pollProperty (step, startMs);
        });
    }

    // A root property of the plug-in's state as the host's saved block holds
    // it; nothing when the block holds no such property.
    std::optional<juce::String> ScriptRunner::stateProperty (const juce::String& name) const
    {
        // The state is saved afresh on each call, so each poll sees the plug-in's current state.
        const auto block = PluginState (options.kind, *plugin).pluginBlock();

        if (! block.has_value())
            return std::nullopt;

        const auto xml = juce::AudioProcessor::getXmlFromBinary (block->getData(), static_cast<int> (block->getSize()));

        if (xml == nullptr || ! xml->hasAttribute (name))
            return std::nullopt;

        return xml->getStringAttribute (name);
    }

    // The probe's own allocation and lock, made where the plug-in's audio
    // callback would run: both must be counted, as the probe's.
    ScriptRunner::Outcome ScriptRunner::checkWatch (const Step& step)
    {
        // Clears the counts, so only the allocation, release and lock below are read back.
        RealtimeWatch::reset();

        // A new thread enters a scope as an audio thread would; join makes it end before read,
        // which must run with no thread inside a scope.
        std::thread ([]
        {
            // Called through volatile pointers, so that the compiler cannot
            // leave the pair out.
            void* (*volatile allocate) (size_t) = std::malloc;
            void (*volatile release) (void*) = std::free;
            std::mutex mutex;

            // Declared before the lock guard, so it is destroyed last, after the mutex is
            // unlocked.
            const RealtimeWatch::AudioCallbackScope insideCallback;
            release (allocate (64));
            const std::lock_guard<std::mutex> lock (mutex);
        }).join();

        const auto counts = RealtimeWatch::read();
        // The pair and the lock belong to the probe, so they are read from the host tallies, and
        // elsewhere sums every plug-in and loader field.
        Record (step.name)
            .set ("watch", RealtimeWatch::isAvailable() ? "counting" : "not available")
            .set ("countsLocks", RealtimeWatch::countsLocks())
            .set ("allocations", counts.allocations.host)
            .set ("deallocations", counts.deallocations.host)
            .set ("locks", counts.locks.host)
            .set ("elsewhere", counts.allocations.plugin + counts.allocations.loader + counts.deallocations.plugin
                                   + counts.deallocations.loader + counts.locks.plugin + counts.locks.loader)
            .emit();
        return Outcome::next;
    }

    bool ScriptRunner::load (const juce::String& step, bool reportLoad)
    {
        // The format is picked by name from the two registered in the constructor.
        const auto formatName = options.kind == PluginKind::vst3 ? juce::VST3PluginFormat::getFormatName()
                                                                 : juce::VSTPluginFormat::getFormatName();
        juce::AudioPluginFormat* format = nullptr;

        for (auto* candidate : formats.getFormats())
            if (candidate->getName() == formatName)
                format = candidate;

        juce::OwnedArray<juce::PluginDescription> found;
        const auto module = pluginModuleFile (options.kind, options.plugin);

        // A missing file or missing format leaves found empty and gives the same error.
        if (format != nullptr && module.exists())
            format->findAllTypesForFile (found, module.getFullPathName());

        if (found.isEmpty())
        {
            emitError (step, "no " + kindName (options.kind) + " plug-in found in " + options.plugin.getFullPathName());
            return false;
        }

        // Only the first type in the module is instanced, although types reports how many were
        // found.
        description = *found.getFirst();

        juce::String error;
        // Created at the option's sample rate and initialBlockSize, not at a sampleRate a prepare
        // step may have set.
        plugin = formats.createPluginInstance (description, options.sampleRate, initialBlockSize, error);

        if (plugin == nullptr)
        {
            emitError (step, "cannot create the plug-in: " + error);
            return false;
        }

        // A new instance starts unprepared, and an unprepared audio step may then use blocks of up
        // to initialBlockSize.
        preparedBlockSize = 0;
        lastPreparedBlockSize = initialBlockSize;

        // Cycle steps pass false, so their many loads emit no load records.
        if (! reportLoad)
            return true;

        Record (step)
            .set ("format", kindName (options.kind))
            .set ("file", options.plugin.getFullPathName())
            .set ("types", found.size())
            .set ("ok", true)
            .emit();
        return true;
    }

    void ScriptRunner::unload()
    {
        // Does nothing with no instance, so close, reload and the destructor may each call it.
        if (plugin == nullptr)
            return;

        // Releasing before deleting means a prepared instance always gets its releaseResources.
        releaseIfPrepared();
        plugin.reset();
    }

    void ScriptRunner::stopThreads()
    {
        // Resetting an empty pointer does nothing, so finish, close and the destructor may each
        // call this.
        storm.reset();
        backgroundAudio.reset();
    }

    void ScriptRunner::closeEditor()
    {
        // The window holds the editor component, so it goes first.
        window.reset();
        editor.reset();
    }

    void ScriptRunner::prepareFor (int maxBlockSize)
    {
        // A larger preparation is kept because smaller blocks fit in it: prepared at 512, a plan
        // of 64 runs without re-preparing.
        if (preparedBlockSize >= maxBlockSize)
            return;

        // Growing means a release and then a prepare: prepared at 64, a plan of 512 re-prepares at
        // 512 and lastPreparedBlockSize becomes 512.
        releaseIfPrepared();
        plugin->prepareToPlay (sampleRate, maxBlockSize);
        preparedBlockSize = maxBlockSize;
        lastPreparedBlockSize = maxBlockSize;
    }

    void ScriptRunner::releaseIfPrepared()
    {
        // releaseResources runs only on a prepared instance; the size is zeroed either way.
        if (preparedBlockSize > 0)
            plugin->releaseResources();

        preparedBlockSize = 0;
    }
} // namespace HostProbe
