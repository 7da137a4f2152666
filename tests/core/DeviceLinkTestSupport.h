#pragma once

// What the device link's end-to-end tests and its benchmark share: plug-in
// instances with their editors, restored projects, simulated units, and a
// record of what the state tree went through.

#include "modules/common/StateIdentifiers.h"
#include "plugin/core/CoreIdentifiers.h"
#include "plugin/core/PluginProcessor.h"
#include "tests/support/MessagePump.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/SimulatedUnit.h"
#include "tests/support/TemporaryUserFolders.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace DeviceLinkTest
{
    namespace ids = StateIdentifiers;
    using KSW::PluginProcessor;
    using TestSupport::SimEvent;
    using TestSupport::SimulatedUnit;

    constexpr int unitHttpPort = 8080;

    // The product's own figures, which every wait below is built from.
    constexpr int attemptIntervalMs = 5000;
    constexpr int tickMs = 500;
    constexpr int announcementWindowMs = 1500;
    constexpr int heartbeatTimeoutMs = 3000;
    constexpr int sweepWindowsMs = 1000 + 500;   // first reply, then silence after the last one
    constexpr int shutdownLimitMs = 10000;

    // A busy shared machine on top of the product's own figures. Only ever
    // used to catch what never comes.
    constexpr int slackMs = 4000;

    // One whole attempt for a lone instance on loopback: the search finds no
    // network to sweep, then listens to the announcements and reads the
    // announcing units' identity pages.
    constexpr int attemptMs = announcementWindowMs + 2 * 2000 + slackMs;

    // Waiting for the next attempt and that attempt itself.
    constexpr int nextAttemptMs = attemptIntervalMs + tickMs + attemptMs;

    using Clock = std::chrono::steady_clock;

    // The editors opened here are only the host's signal that the link may
    // start; they are never shown, so they need no display. Naming one that
    // cannot exist keeps them off every X server: without a name the
    // framework would attach them to whatever server runs as ":0" (another
    // program's, which may end at any moment and take this process with
    // it), and a window system's quirks are the editor's tests' business.
    constexpr const char* hiddenEditorDisplay = ":65535";

    inline double msSince (Clock::time_point start)
    {
        return std::chrono::duration<double, std::milli> (Clock::now() - start).count();
    }

    // Pumps the message loop until `done`, looking at it at most every few
    // milliseconds (reading a simulated unit's log on every message would
    // slow the loop down).
    inline bool pumpUntil (const std::function<bool()>& done, int timeoutMs)
    {
        auto next = Clock::now();

        return TestSupport::pumpUntil ([&]
        {
            if (Clock::now() < next)
                return false;

            next = Clock::now() + std::chrono::milliseconds (10);
            return done();
        }, timeoutMs);
    }

    //==============================================================================
    // A project saved with a unit: the values of the controls and the
    // unit's serial, as the host hands them back.
    struct SavedProject
    {
        std::string serial;
        std::map<std::string, double> values;   // parameter id -> value in its own range

        juce::MemoryBlock block() const
        {
            juce::XmlElement root ("HLV");
            root.setAttribute ("SERIAL", juce::String (serial));

            for (const auto& [id, value] : values)
            {
                auto* param = root.createNewChildElement ("PARAM");
                param->setAttribute ("id", juce::String (id));
                param->setAttribute ("value", value);
            }

            juce::MemoryBlock data;
            juce::AudioProcessor::copyXmlToBinary (root, data);
            return data;
        }
    };

    // Values unlike any a unit starts with; the style switch is off so that
    // a push that carried it would show.
    inline SavedProject projectOf (const std::string& serial)
    {
        return { serial, { { "0", 1.0 }, { "1", 11.5 }, { "2", 22.0 }, { "3", 33.25 }, { "4", 44.0 },
                           { "5", 55.0 }, { "6", 66.75 }, { "7", 77.0 }, { "hlv_style_green", 0.0 } } };
    }

    inline float valueOf (PluginProcessor& instance, const juce::String& id)
    {
        return instance.valueTreeState.getRawParameterValue (id)->load();
    }

    //==============================================================================
    // Every value a few root properties took, in order, as the message
    // thread wrote them. Listens on a handle of its own, so it may outlive
    // the instance.
    class PropertyRecord : private juce::ValueTree::Listener
    {
    public:
        struct Change
        {
            juce::Identifier property;
            juce::var value;
            Clock::time_point time;
        };

        PropertyRecord (const juce::ValueTree& root, std::vector<juce::Identifier> propertiesToRecord)
            : tree (root), properties (std::move (propertiesToRecord))
        {
            tree.addListener (this);
        }

        ~PropertyRecord() override { tree.removeListener (this); }

        std::vector<juce::var> valuesOf (const juce::Identifier& property, std::size_t from = 0) const
        {
            std::vector<juce::var> values;

            for (auto i = from; i < changes.size(); ++i)
                if (changes[i].property == property)
                    values.push_back (changes[i].value);

            return values;
        }

        bool everHad (const juce::Identifier& property, const juce::var& value) const
        {
            for (const auto& seen : valuesOf (property))
                if (seen.toString() == value.toString())
                    return true;

            return false;
        }

        std::vector<Change> changes;

    private:
        void valueTreePropertyChanged (juce::ValueTree& changed, const juce::Identifier& property) override
        {
            if (changed == tree && std::find (properties.begin(), properties.end(), property) != properties.end())
                changes.push_back ({ property, changed[property], Clock::now() });
        }

        juce::ValueTree tree;
        std::vector<juce::Identifier> properties;
    };

    //==============================================================================
    // Plug-in instances as a host keeps them: each with its editor once
    // opened, the editors deleted before their instances.
    class Instances
    {
    public:
        ~Instances() { closeAll(); }

        PluginProcessor& add()
        {
            entries.push_back ({ std::make_unique<PluginProcessor>(), nullptr });
            return *entries.back().processor;
        }

        // Waits for the first timer tick, so that the editor's own kick
        // starts the first attempt (a kick before it is refused).
        static bool waitUntilReady (PluginProcessor& instance)
        {
            return pumpUntil ([&] { return instance.isStateReady(); }, 4 * tickMs + slackMs);
        }

        void openEditor (PluginProcessor& instance)
        {
            for (auto& entry : entries)
                if (entry.processor.get() == &instance && entry.editor == nullptr)
                    entry.editor.reset (instance.createEditor());
        }

        // As a host restores a project, on the message thread.
        static bool restore (PluginProcessor& instance, const SavedProject& project)
        {
            const auto data = project.block();
            instance.setStateInformation (data.getData(), (int) data.getSize());
            return pumpUntil ([&] { return instance.isRestorePending() && instance.isStateReady(); }, 2 * slackMs);
        }

        // Deletes the instance (its editor first); returns how long the
        // instance's own destruction took.
        double close (PluginProcessor& instance)
        {
            for (auto it = entries.begin(); it != entries.end(); ++it)
            {
                if (it->processor.get() != &instance)
                    continue;

                it->editor.reset();
                const auto start = Clock::now();
                it->processor.reset();
                const auto took = msSince (start);
                entries.erase (it);
                return took;
            }

            return 0.0;
        }

        void closeAll()
        {
            while (! entries.empty())
                close (*entries.back().processor);
        }

    private:
        struct Entry
        {
            std::unique_ptr<PluginProcessor> processor;
            std::unique_ptr<juce::AudioProcessorEditor> editor;
        };

        std::vector<Entry> entries;
    };

    inline juce::ValueTree rootOf (PluginProcessor& instance) { return instance.valueTreeState.state; }

    inline std::string textOf (PluginProcessor& instance, const juce::Identifier& property)
    {
        return rootOf (instance)[property].toString().toStdString();
    }

    // Bound to the unit at `address`, taking its stream, the link up.
    inline bool isBoundTo (PluginProcessor& instance, const std::string& address)
    {
        const auto root = rootOf (instance);
        return instance.isUnitBound() && textOf (instance, ids::DEVICE_IP) == address
            && static_cast<bool> (root[ids::CONNECTION]) && static_cast<bool> (root[ids::UDP_CONNECTED]);
    }

    // The host's audio thread, running blocks with the host's bypass on or off.
    inline bool runHostBlocks (PluginProcessor& instance, bool bypassed)
    {
        return TestSupport::runOffMessageThread ([&instance, bypassed]
        {
            juce::AudioBuffer<float> buffer (2, 64);
            juce::MidiBuffer midi;

            for (int block = 0; block < 4; ++block)
            {
                buffer.clear();

                if (bypassed)
                    instance.processBlockBypassed (buffer, midi);
                else
                    instance.processBlock (buffer, midi);
            }
        }, slackMs);
    }

    //==============================================================================
    // What a simulated unit was asked.
    inline std::vector<SimEvent> requestsAt (SimulatedUnit& sim, const std::string& unit, long long afterSeq = 0)
    {
        return sim.events ([&unit, afterSeq] (const SimEvent& e)
        {
            return e.kind == "http_request" && e.unit == unit && e.seq > afterSeq;
        });
    }

    inline std::vector<SimEvent> knobsAt (SimulatedUnit& sim, const std::string& unit)
    {
        return sim.events (TestSupport::eventIs ("knob", unit));
    }

    // Control number -> value text, as one "/knob?" request carried them.
    inline std::map<std::string, std::string> pairsOf (const SimEvent& knob)
    {
        std::map<std::string, std::string> pairs;

        if (const auto* list = knob.fields.find ("pairs"))
            for (const auto& pair : list->items)
                if (pair.items.size() == 2)
                    pairs[pair.items[0].string] = pair.items[1].string;

        return pairs;
    }

    // Everything a unit heard from outside: connections, requests, discovery.
    inline std::vector<SimEvent> trafficAt (SimulatedUnit& sim, const std::string& unit, long long afterSeq = 0)
    {
        return sim.events ([&unit, afterSeq] (const SimEvent& e)
        {
            const bool heard = e.kind == "http_accept" || e.kind == "http_request" || e.kind == "discovery_request"
                            || e.kind == "knob";
            return heard && e.unit == unit && e.seq > afterSeq;
        });
    }

    inline long long lastSeq (SimulatedUnit& sim)
    {
        const auto all = sim.events();
        return all.empty() ? 0 : all.back().seq;
    }
} // namespace DeviceLinkTest
