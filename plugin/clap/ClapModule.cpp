/*
 * Holds the module-level state of the CLAP build: one descriptor, a factory that hands it out,
 * counts of entry init calls and of live instances, and a JUCE runtime built on demand.
 * createPlugin builds an instance only while at least one entryInit is unmatched. The first
 * acquireRuntime call builds JUCE and its MessageLoop with that call's hostCanDriveLoop choice,
 * and later calls reuse it whatever they pass. The runtime is dropped only when a deinit brings
 * the init count to zero while no instance is counted, which instanceGone lowers.
 */
#include "plugin/clap/ClapModule.h"

#include "plugin/clap/ClapPluginInstance.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <cstring>
#include <memory>
#include <mutex>

namespace HalvoraClap
{
    namespace
    {
        // Null-terminated because the host reads the list until the first null pointer.
        const char* const features[] = {
            ClapAbi::featureAudioEffect,
            ClapAbi::featureReverb,
            ClapAbi::featureStereo,
            nullptr,
        };

        // The id is the string createPlugin compares against; the two empty strings fill the
        // manual and support links.
        const clap_plugin_descriptor_t pluginDescriptor {
            ClapAbi::version,
            JUCE_STRINGIFY (JucePlugin_CFBundleIdentifier),
            JucePlugin_Name,
            JucePlugin_Manufacturer,
            JucePlugin_ManufacturerWebsite,
            "",
            "",
            JucePlugin_VersionString,
            JucePlugin_Desc,
            features,
        };

        // Members are destroyed in reverse order, so the message loop ends before the JUCE
        // initialiser shuts JUCE down.
        struct Runtime
        {
            explicit Runtime (bool hostDriven) : loop (hostDriven) {}

            const juce::ScopedJuceInitialiser_GUI juce;
            MessageLoop loop;
        };

        // Guards initCount, liveInstances and runtime, which host threads reach through the entry,
        // the factory and the instances.
        std::mutex moduleLock;
        int initCount = 0;
        int liveInstances = 0;
        std::unique_ptr<Runtime> runtime;

        uint32_t getPluginCount (const clap_plugin_factory_t*)
        {
            return 1;
        }

        const clap_plugin_descriptor_t* getPluginDescriptor (const clap_plugin_factory_t*, uint32_t index)
        {
            return index == 0 ? &pluginDescriptor : nullptr;
        }

        // Refuses to build while no entryInit is unmatched, for a null host or id, for a different
        // plug-in id and for a host on a 0.x interface.
        const clap_plugin_t* createPlugin (const clap_plugin_factory_t*, const clap_host_t* host, const char* pluginId)
        {
            {
                const std::lock_guard<std::mutex> lock (moduleLock);

                if (initCount == 0)
                    return nullptr;
            }

            if (host == nullptr || pluginId == nullptr || std::strcmp (pluginId, pluginDescriptor.id) != 0
                || ! ClapAbi::isCompatible (host->clap_version))
                return nullptr;

            {
                const std::lock_guard<std::mutex> lock (moduleLock);
                ++liveInstances;
            }

            // No host call here: the instance asks for the host's extensions in init().
            return PluginInstance::create (*host);
        }

        const clap_plugin_factory_t pluginFactory { getPluginCount, getPluginDescriptor, createPlugin };
    } // namespace

    const clap_plugin_descriptor_t& descriptor()
    {
        return pluginDescriptor;
    }

    bool entryInit (const char*)
    {
        const std::lock_guard<std::mutex> lock (moduleLock);
        ++initCount;
        return true;
    }

    // The runtime is moved out under the lock and destroyed after it is released, so JUCE's
    // shutdown runs without holding moduleLock.
    void entryDeinit()
    {
        std::unique_ptr<Runtime> ending;

        {
            const std::lock_guard<std::mutex> lock (moduleLock);

            if (initCount == 0)
                return;

            // A host that still holds instances breaks the interface; ending
            // JUCE under them would crash it, so the runtime stays.
            if (--initCount == 0 && liveInstances == 0)
                ending = std::move (runtime);
        }

        ending.reset();
    }

    const void* entryGetFactory (const char* factoryId)
    {
        if (factoryId != nullptr && std::strcmp (factoryId, ClapAbi::pluginFactoryId) == 0)
            return &pluginFactory;

        return nullptr;
    }

    MessageLoop& acquireRuntime (bool hostCanDriveLoop)
    {
        const std::lock_guard<std::mutex> lock (moduleLock);

        if (runtime == nullptr)
            runtime = std::make_unique<Runtime> (hostCanDriveLoop);

        return runtime->loop;
    }

    void instanceGone()
    {
        const std::lock_guard<std::mutex> lock (moduleLock);

        if (liveInstances > 0)
            --liveInstances;
    }
} // namespace HalvoraClap
