#include "ScriptRunner.h"

#include "AudioRun.h"
#include "PluginReports.h"
#include "PluginState.h"
#include "ProbeOutput.h"

namespace HostProbe
{
    namespace
    {
        constexpr int initialBlockSize = 512;
        constexpr int awaitPollMs = 20;

        juce::var blockSizesAsVar (const BlockPlan& plan)
        {
            juce::Array<juce::var> sizes;

            for (const auto size : plan.blockSizes)
                sizes.add (size);

            return sizes;
        }
    } // namespace

    ScriptRunner::ScriptRunner (Options optionsToUse, Finished finishedCallback)
        : options (std::move (optionsToUse)), onFinished (std::move (finishedCallback))
    {
        formats.addFormat (new juce::VST3PluginFormat());
        formats.addFormat (new juce::VSTPluginFormat());
    }

    ScriptRunner::~ScriptRunner()
    {
        closeEditor();
        unload();
    }

    void ScriptRunner::start()
    {
        juce::MessageManager::callAsync ([weakThis = juce::WeakReference<ScriptRunner> (this)]
        {
            if (weakThis == nullptr)
                return;

            if (weakThis->load ("load"))
                weakThis->runFrom (0);
            else
                weakThis->finish (false);
        });
    }

    void ScriptRunner::runFrom (size_t index)
    {
        for (nextStep = index; nextStep < options.steps.size(); ++nextStep)
        {
            switch (run (options.steps[nextStep]))
            {
                case Outcome::next:    continue;
                case Outcome::waiting: return;
                case Outcome::failed:  finish (false); return;
            }
        }

        finish (true);
    }

    void ScriptRunner::resume()
    {
        runFrom (nextStep + 1);
    }

    void ScriptRunner::finish (bool ok)
    {
        if (finished)
            return;

        finished = true;
        closeEditor();
        unload();

        Record ("end").set ("ok", ok).emit();
        onFinished (ok);
    }

    ScriptRunner::Outcome ScriptRunner::run (const Step& step)
    {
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
                return waitThen (step.first, [ms = step.first] { Record ("pump").set ("ms", ms).emit(); });

            case Step::Kind::reload:
                closeEditor();
                unload();
                return load (step.name) ? Outcome::next : Outcome::failed;
        }

        return Outcome::failed;
    }

    ScriptRunner::Outcome ScriptRunner::changeLayout (const Step& step)
    {
        // Buses may only change while the plug-in is not prepared.
        if (preparedBlockSize > 0)
        {
            plugin->releaseResources();
            preparedBlockSize = 0;
        }

        auto layout = plugin->getBusesLayout();

        if (! layout.inputBuses.isEmpty())
            layout.inputBuses.getReference (0) = step.first == 0 ? juce::AudioChannelSet::disabled()
                                                                  : juce::AudioChannelSet::canonicalChannelSet (step.first);

        if (! layout.outputBuses.isEmpty())
            layout.outputBuses.getReference (0) = juce::AudioChannelSet::canonicalChannelSet (step.second);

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
        prepareFor (step.plan.maxBlockSize());
        const auto report = runBlocks (*plugin, step.plan, nextSample);
        nextSample += report.samples;
        describeAudio (step.name, report).set ("blockSizes", blockSizesAsVar (step.plan)).emit();
        return Outcome::next;
    }

    ScriptRunner::Outcome ScriptRunner::setParameter (const Step& step)
    {
        auto* parameter = findParameter (*plugin, step.text);

        if (parameter == nullptr)
        {
            emitError (step.name, "no parameter " + step.text);
            return Outcome::failed;
        }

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
        const PluginState state (options.kind, *plugin);
        const auto hostBlock = state.saveHostBlock();
        const auto pluginBlock = state.pluginBlock();

        if (! pluginBlock.has_value())
        {
            emitError (step.name, "the host's state block does not hold a plug-in block");
            return Outcome::failed;
        }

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
        juce::AudioProcessor::copyXmlToBinary (*xml, block);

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

        closeEditor();
        editor.reset (plugin->createEditorIfNeeded());

        if (editor == nullptr)
        {
            emitError (step.name, "the plug-in created no editor");
            return Outcome::failed;
        }

        window = std::make_unique<EditorWindow> (*editor);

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
        pollProperty (step, juce::Time::getMillisecondCounter());
        return Outcome::waiting;
    }

    // Checks now, then again every few milliseconds from the message loop,
    // until the property reads as expected or the time is up.
    void ScriptRunner::pollProperty (const Step& step, juce::uint32 startMs)
    {
        const auto elapsed = static_cast<int> (juce::Time::getMillisecondCounter() - startMs);
        const auto current = stateProperty (step.text);
        const auto reached = current.has_value() && *current == step.expected;

        if (reached || elapsed >= step.first)
        {
            Record (step.name)
                .set ("property", step.text)
                .set ("expected", step.expected)
                .set ("reached", reached)
                .set ("ms", elapsed)
                .emit();

            juce::MessageManager::callAsync ([weakThis = juce::WeakReference<ScriptRunner> (this)]
            {
                if (weakThis != nullptr && ! weakThis->finished)
                    weakThis->resume();
            });
            return;
        }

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
        const auto block = PluginState (options.kind, *plugin).pluginBlock();

        if (! block.has_value())
            return std::nullopt;

        const auto xml = juce::AudioProcessor::getXmlFromBinary (block->getData(), static_cast<int> (block->getSize()));

        if (xml == nullptr || ! xml->hasAttribute (name))
            return std::nullopt;

        return xml->getStringAttribute (name);
    }

    bool ScriptRunner::load (const juce::String& step)
    {
        const auto formatName = options.kind == PluginKind::vst3 ? juce::VST3PluginFormat::getFormatName()
                                                                 : juce::VSTPluginFormat::getFormatName();
        juce::AudioPluginFormat* format = nullptr;

        for (auto* candidate : formats.getFormats())
            if (candidate->getName() == formatName)
                format = candidate;

        juce::OwnedArray<juce::PluginDescription> found;

        if (format != nullptr && options.plugin.exists())
            format->findAllTypesForFile (found, options.plugin.getFullPathName());

        if (found.isEmpty())
        {
            emitError (step, "no " + kindName (options.kind) + " plug-in found in " + options.plugin.getFullPathName());
            return false;
        }

        description = *found.getFirst();

        juce::String error;
        plugin = formats.createPluginInstance (description, options.sampleRate, initialBlockSize, error);

        if (plugin == nullptr)
        {
            emitError (step, "cannot create the plug-in: " + error);
            return false;
        }

        preparedBlockSize = 0;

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
        if (plugin == nullptr)
            return;

        if (preparedBlockSize > 0)
            plugin->releaseResources();

        preparedBlockSize = 0;
        plugin.reset();
    }

    void ScriptRunner::closeEditor()
    {
        window.reset();
        editor.reset();
    }

    void ScriptRunner::prepareFor (int maxBlockSize)
    {
        if (preparedBlockSize >= maxBlockSize)
            return;

        if (preparedBlockSize > 0)
            plugin->releaseResources();

        plugin->prepareToPlay (options.sampleRate, maxBlockSize);
        preparedBlockSize = maxBlockSize;
    }
} // namespace HostProbe
