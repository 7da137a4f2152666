/*
 * Declares one CLAP plug-in instance that wraps one juce::AudioProcessor and answers the host
 * through the clap_plugin_t it holds and the static extension tables below. Parameter changes
 * travel two ways in separate queues: host to plug-in, and plug-in to host. The processor's own
 * edits arrive through the AudioProcessorListener overrides. Follow-up work for the main thread is
 * gathered as bits in pendingWork and handled in onMainThread. The processor, parameter table,
 * queues and editor are owned through unique_ptr; the message loop is reached through a raw
 * pointer.
 */
#pragma once

#include "plugin/clap/ClapAbi.h"
#include "plugin/clap/ClapParameters.h"
#include "plugin/clap/EditorEmbedding.h"
#include "plugin/clap/MessageLoop.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <array>
#include <atomic>
#include <memory>
#include <optional>

namespace HalvoraClap
{
    // One plug-in instance as a CLAP host sees it, around one processor made
    // by createPluginFilter. It keeps the interface's order of calls (init,
    // activate, start processing, process) and answers a call out of order
    // with a failure instead of acting on it.
    class PluginInstance : private juce::AudioProcessorListener
    {
    public:
        // Allocates only: the interface forbids host calls before init().
        static const clap_plugin_t* create (const clap_host_t& host);

        ~PluginInstance() override;

    private:
        explicit PluginInstance (const clap_host_t& host);

        // Turns the clap_plugin_t pointer that the host passes back into the instance it belongs
        // to.
        static PluginInstance* from (const clap_plugin_t* plugin) noexcept;

        // clap_plugin
        bool init();
        void destroy();
        bool activate (double sampleRate, uint32_t minFrames, uint32_t maxFrames);
        void deactivate();
        bool startProcessing();
        void stopProcessing();
        void reset();
        clap_process_status process (const clap_process_t& process);
        const void* getExtension (const char* id) const;
        void onMainThread();

        // Parameters
        void applyHostEvents (const clap_input_events_t* events, bool onAudioThread);
        void deliverHostChanges();
        void flush (const clap_input_events_t* in, const clap_output_events_t* out);
        void askForFlush();

        // State
        bool saveState (const clap_ostream_t& stream);
        bool loadState (const clap_istream_t& stream);

        // GUI
        void requestEditorResize (uint32_t width, uint32_t height);

        // juce::AudioProcessorListener: changes the plug-in made itself.
        void audioProcessorParameterChanged (juce::AudioProcessor*, int index, float newValue) override;
        void audioProcessorParameterChangeGestureBegin (juce::AudioProcessor*, int index) override;
        void audioProcessorParameterChangeGestureEnd (juce::AudioProcessor*, int index) override;
        void audioProcessorChanged (juce::AudioProcessor*, const ChangeDetails& details) override;

        // The host's get_extension may return null for an id, so each host* pointer below can stay
        // null and must be checked before use.
        template <typename Extension>
        const Extension* hostExtension (const char* id) const;

        // One table per extension, shared by every instance; CLAP passes the clap_plugin_t to each
        // function, which is how a call finds its instance.
        static const clap_plugin_audio_ports_t audioPortsExtension;
        static const clap_plugin_params_t paramsExtension;
        static const clap_plugin_state_t stateExtension;
        static const clap_plugin_latency_t latencyExtension;
        static const clap_plugin_gui_t guiExtension;
        static const clap_plugin_timer_support_t timerExtension;
        static const clap_plugin_posix_fd_support_t fdExtension;

        clap_plugin_t plugin {};
        // A reference, so the host's clap_host_t must outlive this instance, as the interface
        // promises for the plug-in's lifetime.
        const clap_host_t& host;

        const clap_host_params_t* hostParams = nullptr;
        const clap_host_state_t* hostState = nullptr;
        const clap_host_gui_t* hostGui = nullptr;
        const clap_host_latency_t* hostLatency = nullptr;
        // This instance's part in MessageLoop attach/detach: the host's fd and timer support plus
        // what is registered with it.
        HostLoopAccess loopAccess;
        MessageLoop* loop = nullptr;

        std::unique_ptr<juce::AudioProcessor> processor;
        std::unique_ptr<ParameterTable> parameters;
        std::unique_ptr<HostChangeQueue> hostChanges;
        std::unique_ptr<PluginChangeQueue> pluginChanges;
        std::unique_ptr<EditorEmbedding> editor;

        // Plain bool beside atomic flags: active and processing may be read off the main thread,
        // initialised only on it.
        bool initialised = false;
        std::atomic<bool> active { false };
        std::atomic<bool> processing { false };

        // Work for the main thread, asked for through request_callback.
        enum PendingWork : uint32_t
        {
            markDirty = 1u << 0,
            rescanInfo = 1u << 1,
            latencyChanged = 1u << 2,
        };
        std::atomic<uint32_t> pendingWork { 0 };
        std::atomic<int> reportedLatency { 0 };

        static constexpr int maxChannels = 8;
        // Channel pointers for at most eight channels, kept in the instance instead of built per
        // call.
        std::array<float*, maxChannels> channels {};
        juce::MidiBuffer midi;

        JUCE_DECLARE_NON_COPYABLE (PluginInstance)
    };
} // namespace HalvoraClap
