/*
 * Connects a JUCE AudioProcessor to the CLAP C interface: the constructor fills the clap_plugin_t
 * function pointers, each of which finds the instance through plugin_data and calls a member, and
 * the static extension tables do the same. init takes the host's extensions, gets the shared
 * message loop, creates the processor under its main-thread scope and builds the parameter table
 * and both change queues. The host's parameter events are applied in process() or flush(), while
 * the listeners hear of them later through HostChangeQueue and on_main_thread. The processor's own
 * changes arrive as listener callbacks, wait in PluginChangeQueue and leave as output events in
 * process() or flush(). The host's order is init, then activate, processing, deactivate and
 * destroy, and the members check the initialised and active flags.
 */
#include "plugin/clap/ClapPluginInstance.h"

#include "plugin/clap/ClapModule.h"
#include "plugin/clap/ClapStateStreams.h"
#include "plugin/clap/ClapText.h"
#include "plugin/clap/NativeWindow.h"

#include <cstring>

namespace HalvoraClap
{
    namespace
    {
        // Set while the calling thread hands the host's own changes (its
        // events, its saved state) to the processor: those must not come
        // back to the host as the plug-in's changes.
        thread_local bool applyingHostChange = false;

        // The earlier flag value is saved and restored, so an inner scope inside an outer one
        // doesn't clear the flag while the outer scope is still applying host changes.
        class ScopedHostChange
        {
        public:
            ScopedHostChange() : previous (applyingHostChange) { applyingHostChange = true; }
            ~ScopedHostChange() { applyingHostChange = previous; }

        private:
            const bool previous;
        };

        bool equalText (const char* a, const char* b) noexcept
        {
            // A null on either side counts as unequal, so a null id or api never matches.
            return a != nullptr && b != nullptr && std::strcmp (a, b) == 0;
        }

        // Every call from the host lands here first; no exception may cross
        // back into the host's C code.
        template <typename Result, typename Call>
        Result guarded (Result onFailure, Call&& call) noexcept
        {
            try
            {
                return call();
            }
            catch (...)
            {
                // Any exception becomes the caller's failure value, so, for example, an init that
                // throws reports false to the host.
                return onFailure;
            }
        }

        template <typename Call>
        void guardedVoid (Call&& call) noexcept
        {
            try
            {
                call();
            }
            catch (...)
            {
            }
        }
    } // namespace

    //==============================================================================
    const clap_plugin_t* PluginInstance::create (const clap_host_t& host)
    {
        // With nothrow, a failed allocation returns null to the host instead of throwing. The host
        // holds the address of the embedded plugin struct.
        auto* instance = new (std::nothrow) PluginInstance (host);
        return instance != nullptr ? &instance->plugin : nullptr;
    }

    PluginInstance::PluginInstance (const clap_host_t& hostToUse) : host (hostToUse)
    {
        plugin.desc = &descriptor();
        plugin.plugin_data = this;
        // The lambdas capture nothing, so they convert to the plain C function pointers the struct
        // needs.
        plugin.init = [] (const clap_plugin_t* p) { return guarded (false, [p] { return from (p)->init(); }); };
        plugin.destroy = [] (const clap_plugin_t* p) { guardedVoid ([p] { from (p)->destroy(); }); };
        plugin.activate = [] (const clap_plugin_t* p, double rate, uint32_t minFrames, uint32_t maxFrames)
        { return guarded (false, [=] { return from (p)->activate (rate, minFrames, maxFrames); }); };
        plugin.deactivate = [] (const clap_plugin_t* p) { guardedVoid ([p] { from (p)->deactivate(); }); };
        plugin.start_processing = [] (const clap_plugin_t* p) { return from (p)->startProcessing(); };
        plugin.stop_processing = [] (const clap_plugin_t* p) { from (p)->stopProcessing(); };
        plugin.reset = [] (const clap_plugin_t* p) { from (p)->reset(); };
        plugin.process = [] (const clap_plugin_t* p, const clap_process_t* process) -> clap_process_status
        { return process != nullptr ? from (p)->process (*process) : CLAP_PROCESS_ERROR; };
        plugin.get_extension = [] (const clap_plugin_t* p, const char* id) { return from (p)->getExtension (id); };
        plugin.on_main_thread = [] (const clap_plugin_t* p) { guardedVoid ([p] { from (p)->onMainThread(); }); };
    }

    PluginInstance::~PluginInstance() = default;

    PluginInstance* PluginInstance::from (const clap_plugin_t* p) noexcept
    {
        // Gets the instance from the plugin_data pointer the constructor stored.
        return static_cast<PluginInstance*> (p->plugin_data);
    }

    template <typename Extension>
    const Extension* PluginInstance::hostExtension (const char* id) const
    {
        // Null either when the host has no get_extension or when it does not offer this id.
        return host.get_extension != nullptr ? static_cast<const Extension*> (host.get_extension (&host, id)) : nullptr;
    }

    //==============================================================================
    bool PluginInstance::init()
    {
        // A second init is refused, so the processor and queues are never built twice.
        if (initialised)
            return false;

        hostParams = hostExtension<clap_host_params_t> (ClapAbi::extParams);
        hostState = hostExtension<clap_host_state_t> (ClapAbi::extState);
        hostGui = hostExtension<clap_host_gui_t> (ClapAbi::extGui);
        hostLatency = hostExtension<clap_host_latency_t> (ClapAbi::extLatency);

        loopAccess.host = &host;
        loopAccess.fds = hostExtension<clap_host_posix_fd_support_t> (ClapAbi::extPosixFdSupport);
        loopAccess.timers = hostExtension<clap_host_timer_support_t> (ClapAbi::extTimerSupport);

        // Fd or timer support is kept only when both its register and unregister calls exist.
        // Otherwise the instance acts as if the host has none.
        if (loopAccess.fds != nullptr && (loopAccess.fds->register_fd == nullptr || loopAccess.fds->unregister_fd == nullptr))
            loopAccess.fds = nullptr;

        if (loopAccess.timers != nullptr && (loopAccess.timers->register_timer == nullptr || loopAccess.timers->unregister_timer == nullptr))
            loopAccess.timers = nullptr;

        loop = &acquireRuntime (loopAccess.canDrive());

        {
            // The processor is built inside the loop's main-thread scope, and the scope ends
            // before the null check below.
            const MessageLoop::MainThreadScope onMessageThread (*loop);
            processor.reset (createPluginFilter());
        }

        if (processor == nullptr)
            return false;

        parameters = std::make_unique<ParameterTable> (*processor);
        // Both queues are sized by the processor's parameter count, because they are indexed by
        // processor index, not by table entry.
        hostChanges = std::make_unique<HostChangeQueue> ((size_t) processor->getParameters().size());
        pluginChanges = std::make_unique<PluginChangeQueue> ((size_t) processor->getParameters().size());
        editor = std::make_unique<EditorEmbedding> (*processor, [this] (uint32_t w, uint32_t h) { requestEditorResize (w, h); });

        // The starting latency, which audioProcessorChanged compares against so it can ignore
        // reports where the value did not change.
        reportedLatency = processor->getLatencySamples();
        // The listener is added only once the table and queues exist, because its callbacks use
        // both.
        processor->addListener (this);
        loop->attach (loopAccess);
        initialised = true;
        return true;
    }

    void PluginInstance::destroy()
    {
        // A host that forgot to deactivate still gets a clean end.
        if (active)
            deactivate();

        if (loop != nullptr)
        {
            {
                // Teardown runs under the loop's main-thread scope. The listener is removed before
                // the processor is released, so no callback reaches a processor that is being
                // destroyed.
                const MessageLoop::MainThreadScope onMessageThread (*loop);

                if (editor != nullptr)
                    editor->destroy();

                if (processor != nullptr)
                    processor->removeListener (this);

                editor.reset();
                processor.reset();
            }

            loop->detach (loopAccess);
        }

        // After delete this, no member may be touched, which is why instanceGone is called last
        // and uses none.
        delete this;
        instanceGone();
    }

    bool PluginInstance::activate (double sampleRate, uint32_t minFrames, uint32_t maxFrames)
    {
        // ! (sampleRate > 0.0) also rejects NaN. min 64 with max 32 fails, and so does max 0.
        if (! initialised || active || ! (sampleRate > 0.0) || maxFrames == 0 || minFrames > maxFrames)
            return false;

        // A frame count above INT_MAX is clamped, because JUCE takes block sizes as int.
        const auto blockSize = static_cast<int> (juce::jmin<uint32_t> (maxFrames, (uint32_t) std::numeric_limits<int>::max()));
        processor->setRateAndBufferSizeDetails (sampleRate, blockSize);
        processor->prepareToPlay (sampleRate, blockSize);
        // Space in the MIDI buffer is reserved here on activation, not on the audio thread.
        midi.ensureSize (16);
        active = true;
        return true;
    }

    void PluginInstance::deactivate()
    {
        if (! active)
            return;

        processing = false;
        active = false;
        processor->releaseResources();
    }

    bool PluginInstance::startProcessing()
    {
        if (! active)
            return false;

        processing = true;
        return true;
    }

    void PluginInstance::stopProcessing()
    {
        // exchange lets only the call that actually stops processing go on, so a repeated stop
        // does nothing.
        if (! processing.exchange (false))
            return;

        // Changes that arrived meanwhile go out through a flush from the main thread.
        if (pluginChanges->hasPending() && host.request_callback != nullptr)
            host.request_callback (&host);
    }

    void PluginInstance::reset()
    {
        // Only an active processor has been prepared, so reset is sent only then.
        if (active)
            processor->reset();
    }

    // Audio thread: no locks that can wait, no allocation. The audio passes
    // through the processor's own callbacks, which only watch the bypass:
    // while the host bypasses the plug-in, the processor's bypassed path runs.
    clap_process_status PluginInstance::process (const clap_process_t& block)
    {
        if (! active)
            return CLAP_PROCESS_ERROR;

        // Hosts that skip start_processing still get sound.
        processing = true;

        // Events are applied before the audio, so their values already hold for this block.
        applyHostEvents (block.in_events, true);

        const auto frames = static_cast<int> (juce::jmin<uint32_t> (block.frames_count, (uint32_t) std::numeric_limits<int>::max()));
        const clap_audio_buffer_t* input = block.audio_inputs_count > 0 ? block.audio_inputs : nullptr;
        const clap_audio_buffer_t* output = block.audio_outputs_count > 0 ? block.audio_outputs : nullptr;

        int numChannels = 0;

        if (output != nullptr)
        {
            // An output that claims channels but has no channel array is an error, not silence.
            if (output->data32 == nullptr && output->channel_count > 0)
                return CLAP_PROCESS_ERROR;

            // Channels are capped at maxChannels, the number of pointer slots the buffer wrapper
            // below uses. An input with no data counts as zero channels.
            numChannels = static_cast<int> (juce::jmin<uint32_t> (output->channel_count, (uint32_t) maxChannels));
        }

        const int numInputs = (input != nullptr && input->data32 != nullptr)
                                  ? static_cast<int> (juce::jmin<uint32_t> (input->channel_count, (uint32_t) maxChannels))
                                  : 0;

        for (int ch = 0; ch < numChannels; ++ch)
        {
            float* destination = output->data32[ch];

            if (destination == nullptr)
                return CLAP_PROCESS_ERROR;

            // Output channels past the input's count get silence. With 2 outputs and 1 input,
            // channel 0 copies the input and channel 1 is cleared. memmove allows buffers that
            // overlap.
            const float* source = ch < numInputs ? input->data32[ch] : nullptr;

            if (source == nullptr)
                juce::FloatVectorOperations::clear (destination, frames);
            else if (source != destination)
                std::memmove (destination, source, sizeof (float) * static_cast<size_t> (frames));

            channels[(size_t) ch] = destination;
        }

        if (numChannels > 0 && frames > 0)
        {
            // The buffer wraps the host's output pointers in place, so the processor writes
            // straight into the host's memory.
            juce::AudioBuffer<float> buffer (channels.data(), numChannels, frames);
            // The MIDI buffer is cleared every block, so the processor always gets no MIDI events.
            midi.clear();

            if (parameters->bypassesProcessor())
                processor->processBlockBypassed (buffer, midi);
            else
                processor->processBlock (buffer, midi);
        }

        if (block.out_events != nullptr)
            pluginChanges->drainTo (*block.out_events, false);

        return CLAP_PROCESS_CONTINUE;
    }

    const void* PluginInstance::getExtension (const char* id) const
    {
        if (id == nullptr)
            return nullptr;

        // Each id string maps to one static extension table, and an unknown id gets null.
        if (equalText (id, ClapAbi::extAudioPorts))
            return &audioPortsExtension;
        if (equalText (id, ClapAbi::extParams))
            return &paramsExtension;
        if (equalText (id, ClapAbi::extState))
            return &stateExtension;
        if (equalText (id, ClapAbi::extLatency))
            return &latencyExtension;
        if (equalText (id, ClapAbi::extGui))
            return &guiExtension;
        if (equalText (id, ClapAbi::extTimerSupport))
            return &timerExtension;
        if (equalText (id, ClapAbi::extPosixFdSupport))
            return &fdExtension;

        return nullptr;
    }

    void PluginInstance::onMainThread()
    {
        if (! initialised)
            return;

        // Host changes reach listeners first. Plug-in changes are flushed only when no process
        // call would carry them.
        loop->syncIfPending();
        deliverHostChanges();

        if (pluginChanges->hasPending() && ! processing)
            askForFlush();

        // Exchanged to zero at once, so work flagged while this runs waits for the next callback
        // and is not lost.
        const auto work = pendingWork.exchange (0);

        if ((work & markDirty) != 0 && hostState != nullptr && hostState->mark_dirty != nullptr)
            hostState->mark_dirty (&host);

        if ((work & rescanInfo) != 0 && hostParams != nullptr && hostParams->rescan != nullptr)
            hostParams->rescan (&host, CLAP_PARAM_RESCAN_INFO | CLAP_PARAM_RESCAN_TEXT);

        if ((work & latencyChanged) != 0)
        {
            // The stored latency is updated first, so later reports at this value are ignored.
            reportedLatency = processor->getLatencySamples();

            if (active)
            {
                // While active, the host is asked to restart and not told of the change directly;
                // inactive, it is told through its latency extension.
                if (host.request_restart != nullptr)
                    host.request_restart (&host);
            }
            else if (hostLatency != nullptr && hostLatency->changed != nullptr)
            {
                hostLatency->changed (&host);
            }
        }
    }

    //==============================================================================
    // Events are read through get() and their own size, core space checked
    // before the type; everything else is skipped. Values take effect in
    // the order the host gave them.
    void PluginInstance::applyHostEvents (const clap_input_events_t* events, bool onAudioThread)
    {
        // If the event list lacks size or get, nothing is applied and no callback is requested.
        if (events == nullptr || events->size == nullptr || events->get == nullptr)
            return;

        const auto count = events->size (events);
        bool queued = false;

        for (uint32_t i = 0; i < count; ++i)
        {
            const auto* header = events->get (events, i);

            // Events outside the core space, of another type, or shorter than a full parameter
            // value event are skipped.
            if (header == nullptr || header->space_id != ClapAbi::coreEventSpace || header->type != CLAP_EVENT_PARAM_VALUE
                || header->size < sizeof (clap_event_param_value_t))
                continue;

            clap_event_param_value_t event;
            // The size check above ensures a full struct can be copied. The copy is then read as a
            // local instead of through the host's header pointer.
            std::memcpy (&event, header, sizeof (event));

            const auto* entry = parameters->find (event.param_id);
            float normalised = 0.0f;

            if (entry == nullptr || ! ParameterTable::normalisedFor (*entry, event.value, normalised))
                continue;

            // Negative for the table's own bypass, which is in no processor list.
            const int index = entry->parameter->getParameterIndex();

            if (onAudioThread)
            {
                // setValue only stores the value. Listeners are told later through hostChanges,
                // away from the audio thread.
                entry->parameter->setValue (normalised);

                // A parameter outside the processor's list (our own bypass)
                // has no listeners to tell.
                if (index >= 0)
                {
                    hostChanges->push (index, normalised);
                    queued = true;
                }
            }
            else
            {
                const ScopedHostChange fromHost;
                // The main thread notifies at once. The scope keeps the listener callback from
                // sending this value back to the host.
                entry->parameter->setValueNotifyingHost (normalised);
            }
        }

        // At most one callback request per event list, however many values were queued.
        if (queued && host.request_callback != nullptr)
            host.request_callback (&host);
    }

    void PluginInstance::deliverHostChanges()
    {
        if (! hostChanges->hasPending())
            return;

        // sendValueChangedMessageToListeners also reaches this instance's processor listener, and
        // the flag stops that echo.
        const ScopedHostChange fromHost;
        const auto& all = processor->getParameters();

        hostChanges->drain ([&all] (int index, float normalised)
        {
            if (index >= 0 && index < all.size())
                all[index]->sendValueChangedMessageToListeners (normalised);
        }, all);
    }

    void PluginInstance::flush (const clap_input_events_t* in, const clap_output_events_t* out)
    {
        if (! initialised)
            return;

        // Active: the audio thread calls, and the listeners hear it later on
        // the main thread. Inactive: the main thread calls, and they hear it now.
        const bool onAudioThread = active.load();
        applyHostEvents (in, onAudioThread);

        if (! onAudioThread)
            deliverHostChanges();

        if (out != nullptr)
            pluginChanges->drainTo (*out, ! onAudioThread);
    }

    void PluginInstance::askForFlush()
    {
        // A parameter flush is preferred. Without one, a process call is requested so that process
        // drains the queue.
        if (hostParams != nullptr && hostParams->request_flush != nullptr)
            hostParams->request_flush (&host);
        else if (host.request_process != nullptr)
            host.request_process (&host);
    }

    //==============================================================================
    void PluginInstance::audioProcessorParameterChanged (juce::AudioProcessor*, int index, float newValue)
    {
        // Values the host itself set never go back to it as plug-in changes.
        if (applyingHostChange)
            return;

        if (const auto* entry = parameters->forProcessorIndex (index))
        {
            // The normalised value is converted to the plain value the host uses.
            pluginChanges->value (index, entry->id, ParameterTable::plainValue (*entry, newValue));

            // While processing, the next block carries the change. Otherwise the host must be
            // asked for a flush.
            if (! processing)
                askForFlush();
        }
    }

    void PluginInstance::audioProcessorParameterChangeGestureBegin (juce::AudioProcessor*, int index)
    {
        if (applyingHostChange)
            return;

        // A begin alone asks for no flush, since it goes out with the next value or end.
        if (const auto* entry = parameters->forProcessorIndex (index))
            pluginChanges->gestureBegin (index, entry->id);
    }

    void PluginInstance::audioProcessorParameterChangeGestureEnd (juce::AudioProcessor*, int index)
    {
        if (applyingHostChange)
            return;

        if (const auto* entry = parameters->forProcessorIndex (index))
        {
            pluginChanges->gestureEnd (index, entry->id);

            if (! processing)
                askForFlush();
        }
    }

    // Any thread: what needs the host's main thread waits for on_main_thread.
    void PluginInstance::audioProcessorChanged (juce::AudioProcessor*, const ChangeDetails& details)
    {
        uint32_t work = 0;

        // Work bits are gathered here and acted on in onMainThread, because these host calls need
        // the main thread.
        if (details.nonParameterStateChanged)
            work |= markDirty;

        if (details.parameterInfoChanged)
            work |= rescanInfo;

        // The framework reports a latency change with every display update;
        // only a real one concerns the host.
        if (details.latencyChanged && processor->getLatencySamples() != reportedLatency.load())
            work |= latencyChanged;

        if (work != 0)
        {
            // An atomic OR, so bits from several threads combine into one callback.
            pendingWork |= work;

            if (host.request_callback != nullptr)
                host.request_callback (&host);
        }
    }

    //==============================================================================
    bool PluginInstance::saveState (const clap_ostream_t& stream)
    {
        if (! initialised)
            return false;

        juce::MemoryBlock block;
        processor->getStateInformation (block);
        return writeWhole (stream, block);
    }

    // The whole stream is read and checked before the processor sees any of
    // it: a short or broken stream changes nothing.
    bool PluginInstance::loadState (const clap_istream_t& stream)
    {
        if (! initialised)
            return false;

        juce::MemoryBlock block;

        // Empty data fails, as does data above int range, which the int-sized calls below cannot
        // take.
        if (! readWhole (stream, block, maximumStateBytes) || block.getSize() == 0
            || block.getSize() > (size_t) std::numeric_limits<int>::max())
            return false;

        // The data is parsed once as a test: data that is not the processor's binary XML format is
        // rejected before setStateInformation sees it.
        if (juce::AudioProcessor::getXmlFromBinary (block.getData(), static_cast<int> (block.getSize())) == nullptr)
            return false;

        {
            // The restored values come from the host, so the scope stops them from coming back as
            // plug-in changes.
            const ScopedHostChange fromHost;
            processor->setStateInformation (block.getData(), static_cast<int> (block.getSize()));
        }

        // The host reads the restored values again, without recording them.
        if (hostParams != nullptr && hostParams->rescan != nullptr)
            hostParams->rescan (&host, CLAP_PARAM_RESCAN_VALUES);

        return true;
    }

    //==============================================================================
    void PluginInstance::requestEditorResize (uint32_t width, uint32_t height)
    {
        if (hostGui != nullptr && hostGui->request_resize != nullptr)
            hostGui->request_resize (&host, width, height);
    }

    //==============================================================================
    const clap_plugin_audio_ports_t PluginInstance::audioPortsExtension {
        [] (const clap_plugin_t* p, bool isInput) -> uint32_t
        {
            auto* self = from (p);
            // Before init there is no processor, so zero ports are reported.
            return self->initialised ? static_cast<uint32_t> (self->processor->getBusCount (isInput)) : 0u;
        },
        [] (const clap_plugin_t* p, uint32_t index, bool isInput, clap_audio_port_info_t* info) -> bool
        {
            auto* self = from (p);

            if (! self->initialised || info == nullptr || index >= static_cast<uint32_t> (self->processor->getBusCount (isInput)))
                return false;

            // The bounds check above makes getBus return a bus for this index.
            const auto* bus = self->processor->getBus (isInput, static_cast<int> (index));
            const auto numChannels = bus->getNumberOfChannels();

            *info = {};
            info->id = index;
            copyText (bus->getName(), info->name, sizeof (info->name));
            // Only the first port in each direction is flagged as main.
            info->flags = index == 0 ? static_cast<uint32_t> (CLAP_AUDIO_PORT_IS_MAIN) : 0u;
            info->channel_count = static_cast<uint32_t> (numChannels);
            // Two channels are stereo, one is "mono", and any other count gets no port type.
            info->port_type = numChannels == 2 ? ClapAbi::portStereo : (numChannels == 1 ? "mono" : nullptr);
            // The main input and output may share one buffer.
            info->in_place_pair = (index == 0 && self->processor->getBusCount (! isInput) > 0) ? 0u : ClapAbi::invalidId;
            return true;
        },
    };

    const clap_plugin_params_t PluginInstance::paramsExtension {
        [] (const clap_plugin_t* p) -> uint32_t
        {
            auto* self = from (p);
            // Counts table entries, including the bypass the table may add after the processor's
            // parameters.
            return self->initialised ? self->parameters->size() : 0u;
        },
        [] (const clap_plugin_t* p, uint32_t index, clap_param_info_t* info) -> bool
        {
            auto* self = from (p);
            return self->initialised && info != nullptr && self->parameters->fillInfo (index, *info);
        },
        [] (const clap_plugin_t* p, clap_id id, double* value) -> bool
        {
            auto* self = from (p);
            const auto* entry = self->initialised ? self->parameters->find (id) : nullptr;

            if (entry == nullptr || value == nullptr)
                return false;

            *value = ParameterTable::currentPlainValue (*entry);
            return true;
        },
        [] (const clap_plugin_t* p, clap_id id, double value, char* buffer, uint32_t capacity) -> bool
        {
            auto* self = from (p);
            const auto* entry = self->initialised ? self->parameters->find (id) : nullptr;
            // Text conversion runs JUCE string code, and guarded turns any exception into false.
            return entry != nullptr && guarded (false, [&] { return ParameterTable::valueToText (*entry, value, buffer, capacity); });
        },
        [] (const clap_plugin_t* p, clap_id id, const char* text, double* value) -> bool
        {
            auto* self = from (p);
            const auto* entry = self->initialised ? self->parameters->find (id) : nullptr;
            return entry != nullptr && value != nullptr
                   && guarded (false, [&] { return ParameterTable::textToValue (*entry, text, *value); });
        },
        [] (const clap_plugin_t* p, const clap_input_events_t* in, const clap_output_events_t* out)
        {
            from (p)->flush (in, out);
        },
    };

    const clap_plugin_state_t PluginInstance::stateExtension {
        [] (const clap_plugin_t* p, const clap_ostream_t* stream) -> bool
        {
            // A null stream fails before the instance is used.
            return stream != nullptr && guarded (false, [&] { return from (p)->saveState (*stream); });
        },
        [] (const clap_plugin_t* p, const clap_istream_t* stream) -> bool
        {
            return stream != nullptr && guarded (false, [&] { return from (p)->loadState (*stream); });
        },
    };

    const clap_plugin_latency_t PluginInstance::latencyExtension {
        [] (const clap_plugin_t* p) -> uint32_t
        {
            auto* self = from (p);
            // A negative latency is reported as zero, because the CLAP type is unsigned.
            return self->initialised ? static_cast<uint32_t> (juce::jmax (0, self->processor->getLatencySamples())) : 0u;
        },
    };

    const clap_plugin_gui_t PluginInstance::guiExtension {
        // is_api_supported
        [] (const clap_plugin_t* p, const char* api, bool isFloating) -> bool
        {
            auto* self = from (p);
            // Only embedded windows of the native api are supported, and only when the processor
            // has an editor.
            return self->initialised && ! isFloating && equalText (api, nativeWindowApi()) && self->processor->hasEditor();
        },
        // get_preferred_api
        [] (const clap_plugin_t*, const char** api, bool* isFloating) -> bool
        {
            if (api == nullptr || isFloating == nullptr)
                return false;

            *api = nativeWindowApi();
            *isFloating = false;
            return true;
        },
        // create
        [] (const clap_plugin_t* p, const char* api, bool isFloating) -> bool
        {
            auto* self = from (p);

            // create repeats the checks of is_api_supported, except the editor check.
            if (! self->initialised || isFloating || ! equalText (api, nativeWindowApi()))
                return false;

            const MessageLoop::MainThreadScope onMessageThread (*self->loop);
            // Editor creation runs guarded under the main-thread scope, so a throw reports false.
            return guarded (false, [self] { return self->editor->create(); });
        },
        // destroy
        [] (const clap_plugin_t* p)
        {
            auto* self = from (p);

            if (! self->initialised)
                return;

            const MessageLoop::MainThreadScope onMessageThread (*self->loop);
            guardedVoid ([self] { self->editor->destroy(); });
        },
        // set_scale
        [] (const clap_plugin_t* p, double scale) -> bool
        {
            auto* self = from (p);

            if (! self->initialised)
                return false;

            const MessageLoop::MainThreadScope onMessageThread (*self->loop);
            return self->editor->setScale (scale);
        },
        // get_size
        [] (const clap_plugin_t* p, uint32_t* width, uint32_t* height) -> bool
        {
            auto* self = from (p);

            if (! self->initialised || width == nullptr || height == nullptr)
                return false;

            const MessageLoop::MainThreadScope onMessageThread (*self->loop);
            return self->editor->getSize (*width, *height);
        },
        // can_resize
        [] (const clap_plugin_t* p) -> bool
        {
            auto* self = from (p);

            if (! self->initialised)
                return false;

            const MessageLoop::MainThreadScope onMessageThread (*self->loop);
            return self->editor->canResize();
        },
        // get_resize_hints
        [] (const clap_plugin_t* p, clap_gui_resize_hints_t* hints) -> bool
        {
            auto* self = from (p);

            if (! self->initialised || hints == nullptr)
                return false;

            const MessageLoop::MainThreadScope onMessageThread (*self->loop);
            return self->editor->getResizeHints (*hints);
        },
        // adjust_size
        [] (const clap_plugin_t* p, uint32_t* width, uint32_t* height) -> bool
        {
            auto* self = from (p);

            if (! self->initialised || width == nullptr || height == nullptr)
                return false;

            const MessageLoop::MainThreadScope onMessageThread (*self->loop);
            return self->editor->adjustSize (*width, *height);
        },
        // set_size
        [] (const clap_plugin_t* p, uint32_t width, uint32_t height) -> bool
        {
            auto* self = from (p);

            if (! self->initialised)
                return false;

            const MessageLoop::MainThreadScope onMessageThread (*self->loop);
            return guarded (false, [=] { return self->editor->setSize (width, height); });
        },
        // set_parent
        [] (const clap_plugin_t* p, const clap_window_t* window) -> bool
        {
            auto* self = from (p);

            if (! self->initialised || window == nullptr || ! equalText (window->api, nativeWindowApi()))
                return false;

            const MessageLoop::MainThreadScope onMessageThread (*self->loop);
            // nativeParentOf turns the host window into the native parent handle. This is only
            // reached after the api has matched.
            return guarded (false, [=] { return self->editor->setParent (nativeParentOf (*window)); });
        },
        // set_transient: floating windows only, which we do not offer
        [] (const clap_plugin_t*, const clap_window_t*) -> bool { return false; },
        // suggest_title: floating windows only
        [] (const clap_plugin_t*, const char*) {},
        // show
        [] (const clap_plugin_t* p) -> bool
        {
            auto* self = from (p);

            if (! self->initialised)
                return false;

            const MessageLoop::MainThreadScope onMessageThread (*self->loop);
            // show and hide both go through setVisible under the main-thread scope.
            return self->editor->setVisible (true);
        },
        // hide
        [] (const clap_plugin_t* p) -> bool
        {
            auto* self = from (p);

            if (! self->initialised)
                return false;

            const MessageLoop::MainThreadScope onMessageThread (*self->loop);
            return self->editor->setVisible (false);
        },
    };

    const clap_plugin_timer_support_t PluginInstance::timerExtension {
        [] (const clap_plugin_t* p, clap_id timerId)
        {
            auto* self = from (p);

            if (self->initialised)
                guardedVoid ([self, timerId] { self->loop->onTimer (self->loopAccess, timerId); });
        },
    };

    const clap_plugin_posix_fd_support_t PluginInstance::fdExtension {
        [] (const clap_plugin_t* p, int fd, clap_posix_fd_flags_t)
        {
            auto* self = from (p);

            if (self->initialised)
                guardedVoid ([self, fd] { self->loop->onFd (fd); });
        },
    };
} // namespace HalvoraClap
