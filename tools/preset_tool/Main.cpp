/*
 * Builds one plug-in processor, runs the parsed steps against it in order and prints one JSON line
 * per step, then a final end line. Runner owns the processor and counts the errors the preset
 * manager reports through onError. A step fails when perform returns false or when an error
 * arrives while it runs. main parses the arguments before the JUCE GUI runtime starts, so a bad
 * command line exits without initialising JUCE. Runner lives in its own scope, so the processor is
 * gone before the end record is printed and before the runtime shuts down.
 */
#include "ToolScript.h"

#include "modules/common/StateIdentifiers.h"
#include "plugin/core/PluginProcessor.h"
#include "plugin/presets/PresetManager.h"

#include <iostream>

namespace juce
{
    // JUCE's Linux message queue dispatch. The product may not run modal
    // loops, so the tool drives the queue through the call the loop uses.
    bool dispatchNextMessageOnSystemQueue (bool returnIfNoPendingMessages);
}

namespace PresetTool
{
    namespace
    {
        namespace ids = StateIdentifiers;

        // Dispatches queued messages until the deadline. When the queue is empty, dispatch returns
        // false and the loop sleeps 1 ms instead of spinning. A pump of 0 dispatches nothing,
        // because the deadline has already passed at the first check.
        void pumpFor (int milliseconds)
        {
            const auto deadline = juce::Time::getMillisecondCounterHiRes() + milliseconds;

            while (juce::Time::getMillisecondCounterHiRes() < deadline)
                if (! juce::dispatchNextMessageOnSystemQueue (true))
                    juce::Thread::sleep (1);
        }

        // One output line: a JSON object with "step" first.
        class Record
        {
        public:
            // Setting step in the constructor makes it the first property, and DynamicObject keeps
            // properties in insertion order, so "step" comes first in the output.
            explicit Record (const juce::String& step) { object->setProperty ("step", step); }

            Record& set (const juce::Identifier& key, const juce::var& value)
            {
                object->setProperty (key, value);
                return *this;
            }

            void emit() const
            {
                // Passing true asks JUCE for single-line JSON, so each record is exactly one line;
                // endl flushes it for a reader on the other end of a pipe.
                std::cout << juce::JSON::toString (juce::var (object.get()), true).toStdString() << std::endl;
            }

        private:
            juce::DynamicObject::Ptr object { new juce::DynamicObject() };
        };

        // A juce::Array of var converts to an array var, which JSON writes as a list of strings.
        juce::var toVar (const juce::StringArray& strings)
        {
            juce::Array<juce::var> items;

            for (const auto& s : strings)
                items.add (s);

            return items;
        }

        class Runner
        {
        public:
            Runner()
            {
                // Every preset manager error both increments errors and prints its own error
                // record; run uses the count to decide whether the current step failed.
                processor.presetManager->onError = [this] (const juce::String& title, const juce::String& message)
                {
                    ++errors;
                    Record ("error").set ("title", title).set ("message", message).emit();
                };
            }

            ~Runner()
            {
                // Cleared before the members are destroyed: errors goes before processor in
                // reverse declaration order, so the callback must not outlive this Runner's body.
                processor.presetManager->onError = nullptr;
            }

            // False when the step failed.
            bool run (const Step& step)
            {
                // Steps such as save and load return true unconditionally, so their failures show
                // up only as a rise in the error count between these two reads.
                const auto errorsBefore = errors;
                const auto ok = perform (step);
                return ok && errors == errorsBefore;
            }

        private:
            bool perform (const Step& step)
            {
                auto& presets = *processor.presetManager;
                auto& state = processor.valueTreeState.state;
                // parseSteps has already checked the argument count, so every args index used
                // below exists.
                const auto& args = step.arguments;

                if (step.name == "set")
                {
                    auto* parameter = processor.valueTreeState.getParameter (args[0]);

                    if (parameter == nullptr)
                    {
                        Record ("set").set ("ok", false).set ("why", "no parameter " + args[0]).emit();
                        return false;
                    }

                    // The value is given in the parameter's own range and converted to 0..1 for
                    // the host call. The record then reads back the raw stored value, e.g. 128 in
                    // a 0..255 range is sent as about 0.502 and prints as 128.
                    parameter->setValueNotifyingHost (parameter->convertTo0to1 (args[1].getFloatValue()));
                    Record ("set").set ("id", args[0]).set ("value", processor.valueTreeState.getRawParameterValue (args[0])->load()).emit();
                    return true;
                }

                if (step.name == "prop")
                {
                    // Only valid XML names are accepted, because the tree is written out as XML by
                    // dump.
                    if (! juce::XmlElement::isValidXmlName (args[0]))
                    {
                        Record ("prop").set ("ok", false).set ("why", "not a property name").emit();
                        return false;
                    }

                    state.setProperty (args[0], args[1], nullptr);
                    Record ("prop").set ("name", args[0]).set ("value", args[1]).emit();
                    return true;
                }

                if (step.name == "add-unit")
                {
                    // Each unit is a child whose type and address property both use DEVICE_IP. The
                    // list child is created on first use and appended to the root, so repeated
                    // add-unit steps grow that one list.
                    juce::ValueTree unit (ids::DEVICE_IP);
                    unit.setProperty (ids::DEVICE_IP, args[0], nullptr);
                    unit.setProperty (ids::SERIAL, args[1], nullptr);
                    auto list = state.getChildWithName (ids::DEVICE_IP_LIST);

                    if (! list.isValid())
                    {
                        list = juce::ValueTree (ids::DEVICE_IP_LIST);
                        state.appendChild (list, nullptr);
                    }

                    list.appendChild (unit, nullptr);
                    Record ("add-unit").set ("units", list.getNumChildren()).emit();
                    return true;
                }

                if (step.name == "save")
                {
                    // The result of savePreset is not inspected here; a failure shows only through
                    // onError, which run turns into a failed step.
                    presets.savePreset (args[0]);
                    Record ("save").set ("name", args[0]).set ("current", presets.currentPresetName.toString())
                        .set ("file", presets.getPresetFile (args[0]).getFullPathName()).emit();
                    return true;
                }

                if (step.name == "load")
                {
                    presets.loadPreset (args[0]);
                    Record ("load").set ("name", args[0]).set ("current", presets.currentPresetName.toString()).emit();
                    return true;
                }

                if (step.name == "list")
                {
                    Record ("list").set ("presets", toVar (presets.getAllPresets())).emit();
                    return true;
                }

                if (step.name == "file")
                {
                    const auto file = presets.getPresetFile (args[0]);
                    Record ("file").set ("name", args[0]).set ("file", file.getFullPathName()).set ("exists", file.existsAsFile()).emit();
                    return true;
                }

                if (step.name == "folder")
                {
                    Record ("folder").set ("folder", presets.presetFolder.getFullPathName()).emit();
                    return true;
                }

                if (step.name == "dump")
                {
                    // copyState works on a copy of the tree. The single-line, headerless format
                    // keeps the XML inside one output record.
                    const auto xml = processor.valueTreeState.copyState().toXmlString (
                        juce::XmlElement::TextFormat().singleLine().withoutHeader());
                    Record ("dump").set ("xml", xml).emit();
                    return true;
                }

                if (step.name == "params")
                {
                    juce::DynamicObject::Ptr values (new juce::DynamicObject());

                    // Only parameters derived from RangedAudioParameter carry a paramID, so any
                    // others are skipped. Values are raw, in each parameter's own range.
                    for (auto* parameter : processor.getParameters())
                        if (auto* ranged = dynamic_cast<juce::RangedAudioParameter*> (parameter))
                            values->setProperty (ranged->paramID, processor.valueTreeState.getRawParameterValue (ranged->paramID)->load());

                    Record ("params").set ("values", juce::var (values.get())).emit();
                    return true;
                }

                if (step.name == "state-out")
                {
                    juce::MemoryBlock block;
                    processor.getStateInformation (block);
                    // The path is resolved against the working directory. ok is false when the
                    // file cannot be written, which fails the step.
                    const auto ok = juce::File::getCurrentWorkingDirectory().getChildFile (args[0]).replaceWithData (block.getData(), block.getSize());
                    Record ("state-out").set ("ok", ok).set ("bytes", (int) block.getSize()).emit();
                    return ok;
                }

                if (step.name == "state-in")
                {
                    juce::MemoryBlock block;
                    const auto ok = juce::File::getCurrentWorkingDirectory().getChildFile (args[0]).loadFileAsData (block);

                    // The block goes to the processor only when the file was read. stateReady and
                    // savedSerial are printed either way, so a script can see what the restore
                    // left behind.
                    if (ok)
                        processor.setStateInformation (block.getData(), (int) block.getSize());

                    Record ("state-in").set ("ok", ok).set ("stateReady", processor.isStateReady())
                        .set ("savedSerial", processor.getSavedSerial()).emit();
                    return ok;
                }

                if (step.name == "pump")
                {
                    // parseSteps already checked that this argument has only digits.
                    pumpFor (args[0].getIntValue());
                    Record ("pump").set ("ms", args[0].getIntValue()).emit();
                    return true;
                }

                // A name not handled above fails the step. parseSteps admits only the names in
                // stepKinds, and each of them has a branch here.
                return false;
            }

            KSW::PluginProcessor processor;
            int errors = 0;
        };
    } // namespace
} // namespace PresetTool

// Exits with 64 for no arguments or a bad command line, 0 for help or a run in which every step
// succeeded, and 1 otherwise.
int main (int argc, char* argv[])
{
    juce::StringArray arguments;

    for (int i = 1; i < argc; ++i)
        arguments.add (juce::String::fromUTF8 (argv[i]));

    if (arguments.isEmpty() || arguments.contains ("--help") || arguments.contains ("-h"))
    {
        std::cout << PresetTool::helpText().toStdString();
        // Asking for help explicitly exits 0; giving no arguments prints the same text but exits
        // 64.
        return arguments.isEmpty() ? 64 : 0;
    }

    juce::String problem;
    const auto steps = PresetTool::parseSteps (arguments, problem);

    if (! steps.has_value())
    {
        std::cerr << "preset_tool: " << problem.toStdString() << "\n" << PresetTool::helpText().toStdString();
        return 64;
    }

    // Starts JUCE's message manager, whose queue pump dispatches.
    const juce::ScopedJuceInitialiser_GUI juceRuntime;
    bool ok = true;

    {
        PresetTool::Runner runner;

        // run is called before ok is read, so every step still runs after an earlier one fails;
        // the result stays false once any step has failed.
        for (const auto& step : *steps)
            ok = runner.run (step) && ok;
    }

    PresetTool::Record ("end").set ("ok", ok).emit();
    return ok ? 0 : 1;
}
