/*
 * Turns a loaded plug-in and an audio report into Records and JSON values, and resolves the
 * parameter selectors that set-param takes. Each entry is a heap DynamicObject wrapped straight
 * into a var, which then holds it by reference count. Only hosted parameters carry an ID. Any
 * other parameter reports an empty id and can be found only by index or name.
 */
#include "PluginReports.h"

namespace HostProbe
{
    namespace
    {
        // The length limit passed to getName and getText. It is set high so that names and value
        // texts up to 1024 characters come back in full.
        constexpr int longText = 1024;

        juce::var describeBuses (juce::AudioPluginInstance& plugin, bool isInput)
        {
            juce::Array<juce::var> buses;

            // Indices stay below getBusCount, so getBus returns an existing bus here.
            for (int i = 0; i < plugin.getBusCount (isInput); ++i)
            {
                const auto* bus = plugin.getBus (isInput, i);
                auto* entry = new juce::DynamicObject();
                entry->setProperty ("name", bus->getName());
                entry->setProperty ("channels", bus->getNumberOfChannels());
                entry->setProperty ("layout", bus->getCurrentLayout().getDescription());
                entry->setProperty ("enabled", bus->isEnabled());
                entry->setProperty ("enabledByDefault", bus->isEnabledByDefault());
                entry->setProperty ("main", bus->isMain());
                buses.add (juce::var (entry));
            }

            return buses;
        }

        // Gives one JSON object per stack, holding its count and its frames.
        juce::var toVar (const std::vector<RealtimeWatch::Stack>& stacks)
        {
            juce::Array<juce::var> list;

            for (const auto& stack : stacks)
            {
                auto* entry = new juce::DynamicObject();
                entry->setProperty ("count", stack.count);
                entry->setProperty ("frames", stack.frames);
                list.add (juce::var (entry));
            }

            return list;
        }

        // Splits a tally into its plugin, host and loader counts.
        juce::var toVar (const RealtimeWatch::Tally& tally)
        {
            auto* counts = new juce::DynamicObject();
            counts->setProperty ("plugin", tally.plugin);
            counts->setProperty ("host", tally.host);
            counts->setProperty ("loader", tally.loader);
            return juce::var (counts);
        }

        // Only a HostedAudioProcessorParameter carries an ID. Any other parameter gets an empty
        // string, so an id= selector never matches it.
        juce::String parameterId (juce::AudioProcessorParameter& parameter)
        {
            if (auto* hosted = dynamic_cast<juce::HostedAudioProcessorParameter*> (&parameter))
                return hosted->getParameterID();

            return {};
        }
    } // namespace

    Record describePlugin (const juce::PluginDescription& description, juce::AudioPluginInstance& plugin)
    {
        Record record ("info");
        // Members appear in the emitted line in the order set here, after step.
        record.set ("name", description.name)
              .set ("descriptiveName", description.descriptiveName)
              .set ("instanceName", plugin.getName())
              .set ("manufacturer", description.manufacturerName)
              .set ("version", description.version)
              .set ("format", description.pluginFormatName)
              .set ("category", description.category)
              .set ("uniqueId", description.uniqueId)
              .set ("identifier", description.createIdentifierString())
              .set ("isInstrument", description.isInstrument)
              .set ("numInputChannels", plugin.getTotalNumInputChannels())
              .set ("numOutputChannels", plugin.getTotalNumOutputChannels())
              .set ("inputBuses", describeBuses (plugin, true))
              .set ("outputBuses", describeBuses (plugin, false))
              .set ("acceptsMidi", plugin.acceptsMidi())
              .set ("producesMidi", plugin.producesMidi())
              .set ("hasEditor", plugin.hasEditor())
              .set ("tailSeconds", plugin.getTailLengthSeconds())
              .set ("latencySamples", plugin.getLatencySamples())
              .set ("numPrograms", plugin.getNumPrograms())
              .set ("parameterCount", plugin.getParameters().size());

        // A plug-in without a bypass parameter reports null, so readers find the member either
        // way.
        if (auto* bypass = plugin.getBypassParameter())
            record.set ("bypassParameter", bypass->getName (longText));
        else
            record.set ("bypassParameter", juce::var());

        return record;
    }

    juce::var describeParameter (juce::AudioPluginInstance& plugin, int index)
    {
        // index must lie in 0 to size - 1. describeParameters passes exactly that range.
        auto& parameter = *plugin.getParameters()[index];
        auto* entry = new juce::DynamicObject();

        entry->setProperty ("index", index);
        entry->setProperty ("id", parameterId (parameter));
        entry->setProperty ("name", parameter.getName (longText));
        entry->setProperty ("label", parameter.getLabel());
        entry->setProperty ("default", parameter.getDefaultValue());
        // The default value as the plug-in's own display text.
        entry->setProperty ("defaultText", parameter.getText (parameter.getDefaultValue(), longText));
        entry->setProperty ("value", parameter.getValue());
        entry->setProperty ("valueText", parameter.getCurrentValueAsText());
        // Texts at both ends of the normalised range.
        entry->setProperty ("textAt0", parameter.getText (0.0f, longText));
        entry->setProperty ("textAt1", parameter.getText (1.0f, longText));
        entry->setProperty ("numSteps", parameter.getNumSteps());
        entry->setProperty ("automatable", parameter.isAutomatable());
        entry->setProperty ("discrete", parameter.isDiscrete());
        entry->setProperty ("boolean", parameter.isBoolean());
        entry->setProperty ("meta", parameter.isMetaParameter());
        // Compares pointers: true only for the very object that getBypassParameter returns.
        entry->setProperty ("isBypass", &parameter == plugin.getBypassParameter());
        return juce::var (entry);
    }

    Record describeParameters (juce::AudioPluginInstance& plugin)
    {
        juce::Array<juce::var> list;

        for (int i = 0; i < plugin.getParameters().size(); ++i)
            list.add (describeParameter (plugin, i));

        Record record ("params");
        // count repeats the list size, so a reader need not measure params.
        record.set ("count", list.size()).set ("params", list);
        return record;
    }

    Record describeAudio (const juce::String& step, const AudioReport& report)
    {
        Record record (step);
        // bitExact, extraSilent and silent come from the report's own methods. The counts, tallies
        // and stacks are copied as they are.
        record.set ("inputs", report.inputs)
              .set ("outputs", report.outputs)
              .set ("blocks", report.blocks)
              .set ("bypassedBlocks", report.bypassedBlocks)
              .set ("samples", report.samples)
              .set ("bitExact", report.bitExact())
              .set ("extraSilent", report.extraSilent())
              .set ("silent", report.silent())
              .set ("changedSamples", report.changedSamples)
              .set ("nonSilentSamples", report.nonSilentSamples)
              .set ("watch", RealtimeWatch::isAvailable() ? "counting" : "not available")
              .set ("countsLocks", RealtimeWatch::countsLocks())
              .set ("allocations", toVar (report.watch.allocations))
              .set ("deallocations", toVar (report.watch.deallocations))
              .set ("locks", toVar (report.watch.locks))
              .set ("allocationStacks", toVar (report.watch.allocationStacks))
              .set ("deallocationStacks", toVar (report.watch.deallocationStacks))
              .set ("lockStacks", toVar (report.watch.lockStacks));

        // Present only when the report holds a difference; otherwise the member is left out.
        if (report.firstDifference.isNotEmpty())
            record.set ("firstDifference", report.firstDifference);

        return record;
    }

    juce::AudioProcessorParameter* findParameter (juce::AudioPluginInstance& plugin, const juce::String& selector)
    {
        const auto& parameters = plugin.getParameters();
        // Takes everything after the first '=', so "name=Gain=2" looks for the name "Gain=2".
        const auto wanted = selector.fromFirstOccurrenceOf ("=", false, false);

        if (selector.startsWith ("index="))
        {
            const auto index = wanted.getIntValue();
            // Requires digits only, a non-empty value, and 0 <= index < size. With 5 parameters
            // "index=4" finds the last one, while "index=5", "index=-1" and "index=" give null.
            return wanted.containsOnly ("0123456789") && wanted.isNotEmpty() && juce::isPositiveAndBelow (index, parameters.size())
                       ? parameters[index]
                       : nullptr;
        }

        // A linear scan. On duplicate names or IDs, the first parameter in list order wins.
        for (auto* parameter : parameters)
        {
            // Any selector that does not start with index= or id=, name= included, is matched
            // against the full name, case-sensitively.
            if (selector.startsWith ("id=") ? parameterId (*parameter) == wanted
                                            : parameter->getName (longText) == wanted)
                return parameter;
        }

        return nullptr;
    }
} // namespace HostProbe
