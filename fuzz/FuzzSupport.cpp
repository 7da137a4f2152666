#include "fuzz/FuzzSupport.h"

#include "modules/common/StateIdentifiers.h"
#include "plugin/core/PluginProcessor.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ifaddrs.h>
#include <net/if.h>
#include <unistd.h>

namespace FuzzSupport
{
    namespace ids = StateIdentifiers;

    void requireOnlyLoopback()
    {
        ifaddrs* list = nullptr;
        bool onlyLoopback = getifaddrs (&list) == 0;

        for (auto* entry = list; onlyLoopback && entry != nullptr; entry = entry->ifa_next)
        {
            const bool up = (entry->ifa_flags & IFF_UP) != 0;
            const bool loopback = (entry->ifa_flags & IFF_LOOPBACK) != 0;

            if (up && ! loopback && entry->ifa_addr != nullptr)
                onlyLoopback = false;
        }

        if (list != nullptr)
            freeifaddrs (list);

        if (! onlyLoopback)
        {
            std::fprintf (stderr, "Refusing to run: this process can reach a real network.\n"
                                  "Run the fuzz targets through scripts/run-fuzzers.sh, which gives them a private network namespace.\n");
            std::_Exit (2);
        }
    }

    void fail (const char* rule)
    {
        std::fprintf (stderr, "\n==== broken rule: %s\n", rule);
        std::fflush (stderr);
        std::abort();
    }

    void expectParametersInRange (juce::AudioProcessor& processor)
    {
        for (auto* parameter : processor.getParameters())
        {
            const auto value = parameter->getValue();
            expect (std::isfinite (value) && value >= 0.0f && value <= 1.0f, "a parameter holds a normalised value in 0..1");
        }
    }

    //==============================================================================
    ProcessorRig& ProcessorRig::get()
    {
        // Destroyed at exit, after the last input, before the framework's own
        // objects that it used while it was built.
        static ProcessorRig rig;
        return rig;
    }

    ProcessorRig::ProcessorRig()
        // Named after the process: the workers of one target (fork mode) start
        // at the same moment and must not share a preset folder.
        : scratch (juce::File::getSpecialLocation (juce::File::tempDirectory)
                       .getNonexistentChildFile ("halvora-fuzz-user-" + juce::String (static_cast<int> (::getpid())), ""))
    {
        requireOnlyLoopback();

        scratch.createDirectory();
        userFolders = { scratch.getChildFile ("local"), scratch.getChildFile ("roaming"), scratch.getChildFile ("documents") };
        folderOverride = std::make_unique<Platform::ScopedUserFoldersOverride> (userFolders);

        // The unit's HTTP port is the default one, whatever the shell says.
        unsetenv ("KSW_DEVICE_HTTP_PORT");

        instance = std::make_unique<KSW::PluginProcessor>();
    }

    ProcessorRig::~ProcessorRig()
    {
        instance.reset();
        folderOverride.reset();
        scratch.deleteRecursively();
    }

    juce::ValueTree& ProcessorRig::state() noexcept
    {
        return instance->valueTreeState.state;
    }

    void ProcessorRig::resetToStart()
    {
        auto& root = state();

        // The unit's last state goes first: taking the unit's values again
        // would apply it once more.
        root.setProperty (ids::UDP_JSON_DATA_KNOBS, juce::String(), nullptr);
        root.setProperty (ids::UDP_JSON_DATA_COMP, juce::String(), nullptr);

        // While the instance takes its values from the unit, none of the
        // changes below is sent anywhere.
        root.setProperty (ids::PLUGIN_INIT, true, nullptr);
        root.removeProperty (ids::COMP, nullptr);
        root.setProperty (ids::BRIGHTNESS_SCREEN_LED, 0.5, nullptr);
        root.setProperty ("presetName", juce::String(), nullptr);

        for (auto child : root)
            for (auto i = child.getNumChildren(); --i >= 0;)
                if (child.getChild (i).hasType (ids::MANUAL_OVERRIDE))
                    child.removeChild (i, nullptr);

        for (auto* parameter : instance->getParameters())
            parameter->setValueNotifyingHost (parameter->getDefaultValue());
    }

    void ProcessorRig::bindUnitAddress (const juce::String& address)
    {
        auto& root = state();
        root.setProperty (ids::DEVICE_PORT, 0, nullptr);
        root.setProperty (ids::DEVICE_IP, address, nullptr);
    }
} // namespace FuzzSupport
