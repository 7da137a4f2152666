// The device link of the processor: the 500 ms scheduler, the reconnect
// attempt, binding a unit, the reactions to the state tree that keep the
// link, the host bypass's park and the rescan.
//
// Threads: the scheduler, the reactions and every state-tree write run on
// the message thread. Attempts and sweeps run on the job pool; the probes
// and port queries that the reactions and the binding need run on the
// ordered worker, whose outcomes come back to the message thread in the
// order they were asked for. The message thread never waits for the
// network.

#include "plugin/core/PluginProcessor.h"

#include "modules/ksw_broadcast/Broadcast.h"
#include "modules/ksw_device_finder/DeviceFinder.h"
#include "modules/ksw_tcp_ip/TcpIp.h"
#include "plugin/core/CoreIdentifiers.h"
#include "plugin/core/HttpPortSetting.h"
#include "plugin/core/UnitChoice.h"

#include <chrono>
#include <memory>
#include <optional>
#include <utility>

namespace KSW
{
    namespace ids = StateIdentifiers;

    namespace
    {
        constexpr juce::int64 attemptIntervalMs = 5000;
        constexpr juce::int64 sweepIntervalMs = 15000;
        constexpr int sweepJitterRangeMs = 5000;

        constexpr juce::uint32 attemptAnnouncementWindowMs = 1500;
        constexpr juce::uint32 sweepAnnouncementWindowMs = 1200;

        // How often the stream's re-check tries the unit before giving it up.
        constexpr int probesPerStreamCheck = 3;

        // The destructor's wait for the pool's jobs. Every wait of a job is
        // abortable, so they end within moments; one that still runs after
        // this is waited for to its end rather than left using members that
        // are about to go.
        constexpr int jobShutdownWaitMs = 10000;
        constexpr int jobShutdownPollMs = 20;

        const juce::String styleSwitchId { "hlv_style_green" };

        bool onMessageThread()
        {
            return juce::MessageManager::existsAndIsCurrentThread();
        }

        // The scheduler's intervals run on a monotonic clock: setting the
        // system clock back must not stall the link. 0 stands for "never".
        juce::int64 schedulerNowMs()
        {
            using namespace std::chrono;
            return duration_cast<milliseconds> (steady_clock::now().time_since_epoch()).count() + 1;
        }

        bool intervalPassed (juce::int64 last, juce::int64 now, juce::int64 interval)
        {
            return last == 0 || now - last >= interval;
        }

        int httpPortOf (const juce::ValueTree& root)
        {
            return root.hasProperty (ids::HTTP_PORT) ? static_cast<int> (root[ids::HTTP_PORT]) : defaultHttpPort;
        }

        // The unit's state stream arrives (the receiver's heartbeat holds).
        bool isStreamFlowing (const juce::ValueTree& root)
        {
            return static_cast<bool> (root[ids::UDP_CONNECTED]);
        }

        using ConnectOutcome = PluginProcessor::ConnectOutcome;

        // The answer a device switch's caller is owed. Shared by the steps a
        // request goes through; the first delivery counts. One that is
        // dropped unanswered (its processor went, or the worker stopped
        // before the probe's outcome came back) answers "superseded" as it
        // goes, by a message, since it may go on any thread.
        class ConnectAnswer
        {
        public:
            explicit ConnectAnswer (PluginProcessor::ConnectCompletion completion)
                : callback (std::move (completion))
            {
            }

            ~ConnectAnswer()
            {
                if (callback != nullptr)
                    juce::MessageManager::callAsync ([late = std::move (callback)] { late (ConnectOutcome::superseded); });
            }

            // Message thread.
            void deliver (ConnectOutcome outcome)
            {
                if (auto late = std::exchange (callback, nullptr))
                    late (outcome);
            }

        private:
            PluginProcessor::ConnectCompletion callback;

            JUCE_DECLARE_NON_COPYABLE (ConnectAnswer)
        };
    } // namespace

    //==============================================================================
    // Scheduler
    //==============================================================================
    void PluginProcessor::timerCallback()
    {
        if (shuttingDown)
            return;

        if (! stateReady)
            stateReady = true;

        const auto now = schedulerNowMs();

        if (isLinkUp())
        {
            if (reconnectInFlight.load() == 0 && ! sweepRunning && intervalPassed (lastSweepMs, now, sweepJitterMs + sweepIntervalMs))
            {
                lastSweepMs = now;
                sweepJitterMs = sweepJitterRandom.nextInt (sweepJitterRangeMs);
                runDiscoverySweep();
            }

            // The unit is bound but its stream has stopped: the check that
            // the stream's loss started is made again every attempt
            // interval for as long as the stream stays away. A unit that
            // restarts may answer again at once yet stream to another port;
            // only asking it finds where. One check at a time: a unit that
            // hangs mid-request must not pile them up.
            if (! parked && ! isStreamFlowing (valueTreeState.state) && reconnectInFlight.load() == 0 && linkWorker.getNumPending() == 0
                && intervalPassed (lastReconnectAttemptMs.load(), now, attemptIntervalMs))
                checkUnitAfterStreamChange();

            return;
        }

        // A device switch whose probe is still out holds the timer back, as
        // the message thread itself would be held if it waited for it.
        if (! parked && reconnectInFlight.load() == 0 && ! sweepRunning && connectProbesPending == 0
            && intervalPassed (lastReconnectAttemptMs.load(), now, attemptIntervalMs))
        {
            lastReconnectAttemptMs = now;
            kickReconnect();
        }
    }

    bool PluginProcessor::isUnitBound() const
    {
        return currentIp.isNotEmpty() && currentIp == valueTreeState.state[ids::DEVICE_IP].toString();
    }

    // Connected only with a bound unit: the discovery module and the device
    // search write CONNECTION while they look around, and that must not stop
    // the attempts that look for this instance's own unit.
    bool PluginProcessor::isLinkUp() const
    {
        return static_cast<bool> (valueTreeState.state[ids::CONNECTION]) && isUnitBound();
    }

    void PluginProcessor::kickReconnect()
    {
        if (! onMessageThread())
        {
            juce::MessageManager::callAsync ([weakThis = juce::WeakReference<PluginProcessor> (this)]
            {
                if (auto* processor = weakThis.get(); processor != nullptr && ! processor->shuttingDown)
                    processor->kickReconnect();
            });
            return;
        }

        if (shuttingDown || ! editorCreated || parked || ! stateReady)
            return;

        const auto ticket = lastReconnectTicket + 1;
        juce::uint64 none = 0;

        if (! reconnectInFlight.compare_exchange_strong (none, ticket))
            return;

        lastReconnectTicket = ticket;
        holdSavedUnitSerial();

        const auto& root = valueTreeState.state;
        ReconnectRequest request;
        request.deviceIp = root[ids::DEVICE_IP].toString();
        request.serial = root[ids::SERIAL].toString();
        request.slaveIp = root[ids::SLAVE_CONNECTED_IP].toString();
        request.savedSerial = getSavedSerial();
        request.instanceCount = instanceRegistry->getNumEntries();
        request.processor = this;
        request.ticket = ticket;

        jobPool.addJob ([this, request] { attemptReconnect (request); });
    }

    void PluginProcessor::runDiscoverySweep()
    {
        if (shuttingDown || sweepRunning.exchange (true))
            return;

        if (instanceRegistry->getNumEntries() <= 1)
        {
            // The discovery module publishes what it finds into DEVICE_IP_LIST itself.
            jobPool.addJob ([this]
            {
                if (! shuttingDown && broadcast != nullptr)
                    broadcast->broadcastToAllInterfaces();

                sweepRunning = false;
            });
            return;
        }

        // Several instances share the process: they listen to the units'
        // announcements instead of all broadcasting.
        jobPool.addJob ([this, weakThis = juce::WeakReference<PluginProcessor> (this)]
        {
            if (! shuttingDown)
            {
                const std::lock_guard<std::mutex> lock (reconnectMutex);

                if (! shuttingDown)
                    publishDeviceList (weakThis, collectDeviceAnnouncements (sweepAnnouncementWindowMs));
            }

            sweepRunning = false;
        });
    }

    //==============================================================================
    // Park and unpark
    //==============================================================================
    void PluginProcessor::applyBypassChange (bool bypassed)
    {
        if (! onMessageThread())
        {
            juce::MessageManager::callAsync ([weakThis = juce::WeakReference<PluginProcessor> (this), bypassed]
            {
                if (auto* processor = weakThis.get(); processor != nullptr && ! processor->shuttingDown)
                    processor->applyBypassChange (bypassed);
            });
            return;
        }

        if (parked.exchange (bypassed) == bypassed)
            return;

        auto& state = valueTreeState.state;

        if (bypassed)
        {
            // Keep the unit we are releasing, so that ending the bypass takes it back.
            const auto boundSerial = state[ids::SERIAL].toString();

            {
                const std::lock_guard<std::mutex> lock (serialMutex);

                if (savedSerial.isEmpty() && boundSerial.isNotEmpty())
                    savedSerial = boundSerial;
            }

            // Whatever a probe was about to report belongs to the binding let go of here.
            ++linkGeneration;

            setArbitrationReason (this, {});
            state.setProperty (ids::DEVICE_IP, juce::String(), nullptr);
            state.setProperty (ids::DEVICE_PORT, 0, nullptr);
            state.setProperty (ids::CONNECTION, false, nullptr);
            state.setProperty (ids::DEVICE_FINDER_SEARCHING, false, nullptr);
        }
        else
        {
            setArbitrationReason (this, {});
            kickReconnect();
        }
    }

    //==============================================================================
    // Reconnect attempt (job pool)
    //==============================================================================
    void PluginProcessor::attemptReconnect (const ReconnectRequest& request)
    {
        const auto stopped = [this] { return shuttingDown.load() || parked.load() || deviceFinder == nullptr; };

        if (stopped())
        {
            endReconnectAttempt (request.ticket);
            return;
        }

        const std::lock_guard<std::mutex> lock (reconnectMutex);

        const auto& held = request.savedSerial;
        const auto target = held.isNotEmpty() ? held : request.serial;
        std::optional<DeviceListEntry> found;

        // The stored address first: a unit that still answers there with the
        // expected serial needs no search at all.
        if (! stopped() && request.deviceIp.isNotEmpty() && target.isNotEmpty())
            if (const auto serial = deviceFinder->readSerial (request.deviceIp); serial.has_value() && *serial == target)
                found = DeviceListEntry { request.deviceIp, *serial };

        if (! found.has_value() && ! stopped() && request.instanceCount > 1)
        {
            const auto announced = collectDeviceAnnouncements (attemptAnnouncementWindowMs);
            publishDeviceList (request.processor, announced);
            found = UnitChoice::strict (announced, held);
        }

        if (! found.has_value() && ! stopped() && request.instanceCount <= 1)
        {
            // The search never publishes another unit than the held one as found.
            if (deviceFinder->findDevice (held) != -1 && ! stopped())
            {
                DeviceList responders;
                juce::String firstFound;

                if (broadcast != nullptr)
                {
                    const juce::ScopedLock sl (broadcast->listLock);

                    for (int i = 0; i < broadcast->deviceCount; ++i)
                    {
                        const auto ip = broadcast->ipList[i];
                        const auto serial = broadcast->serialList[i];

                        if (ip.isNotEmpty() && serial.isNotEmpty())
                            responders.push_back ({ ip, serial });
                    }

                    firstFound = broadcast->firstFoundIp;
                }

                // The search confirmed a unit without a sweep of its own.
                // A failed identity read is never a candidate.
                if (responders.empty())
                {
                    const auto candidate = firstFound.isNotEmpty() ? firstFound : request.slaveIp;

                    if (candidate.isNotEmpty())
                        if (const auto serial = deviceFinder->readSerial (candidate))
                            responders.push_back ({ candidate, *serial });
                }

                // The serial as the unit gives it now; one it cannot give is no unit.
                if (const auto chosen = UnitChoice::lenient (responders, held); chosen.has_value() && ! stopped())
                    if (const auto serial = deviceFinder->readSerial (chosen->ip))
                        found = DeviceListEntry { chosen->ip, *serial };
            }

            if (! found.has_value() && ! stopped())
                found = UnitChoice::lenient (collectDeviceAnnouncements (attemptAnnouncementWindowMs), held);
        }

        if (! found.has_value())
        {
            const bool keepingAway = request.instanceCount > 1 && held.isNotEmpty() && ! shuttingDown;
            setArbitrationReason (request.processor, keepingAway ? UnitChoice::keepingAwayReason (held) : juce::String());

            // What the search wrote meanwhile is settled on the message
            // thread after its own writes; only then may the next attempt start.
            juce::MessageManager::callAsync ([processor = request.processor, ticket = request.ticket]
            {
                if (auto* self = processor.get(); self != nullptr && ! self->shuttingDown)
                {
                    self->settleUnboundLink();
                    self->endReconnectAttempt (ticket);
                }
            });
            return;
        }

        setArbitrationReason (request.processor, {});

        // A unit whose result will be dropped (it is not the held one) is not
        // asked for its port: its answer would be published for nothing.
        const bool mayBind = held.isEmpty() || found->serial == held;
        const auto port = mayBind && ! stopped() ? deviceFinder->getPortFromDevice (found->ip) : 0;

        const ReconnectResult result { request.processor, found->ip, found->serial, port, request.ticket };

        juce::MessageManager::callAsync ([result]
        {
            if (auto* self = result.processor.get())
                self->applyReconnectResult (result);
        });
    }

    void PluginProcessor::endReconnectAttempt (juce::uint64 ticket)
    {
        auto expected = ticket;
        reconnectInFlight.compare_exchange_strong (expected, 0);
    }

    bool PluginProcessor::holdsSettingsOf (const juce::String& serial)
    {
        const std::lock_guard<std::mutex> lock (serialMutex);
        return savedSerial.isEmpty() || savedSerial == serial;
    }

    //==============================================================================
    // Applying a found unit (message thread)
    //==============================================================================
    void PluginProcessor::applyReconnectResult (const ReconnectResult& result)
    {
        if (shuttingDown)
            return;

        // A rescan or a device switch has started an attempt of its own.
        if (reconnectInFlight.load() != result.ticket)
            return;

        // Not the unit whose settings this instance holds, or the host has
        // bypassed the instance meanwhile: nothing is bound.
        if (parked || ! holdsSettingsOf (result.serial))
        {
            settleUnboundLink();
            endReconnectAttempt (result.ticket);
            return;
        }

        if (tcpIp != nullptr)
            tcpIp->setIp (result.ip);

        linkWorker.submit ([this, result]() -> OrderedProbeWorker::Outcome
        {
            const bool reached = reachesUnit (result.ip);

            return [result, reached]
            {
                if (auto* self = result.processor.get(); self != nullptr && ! self->shuttingDown)
                    self->completeReconnectResult (result, reached);
            };
        });
    }

    void PluginProcessor::completeReconnectResult (const ReconnectResult& result, bool reached)
    {
        if (reconnectInFlight.load() != result.ticket)
            return;

        if (parked || ! holdsSettingsOf (result.serial))
        {
            settleUnboundLink();
            endReconnectAttempt (result.ticket);
            return;
        }

        auto& root = valueTreeState.state;
        applyingReconnect = true;

        if (! reached)
        {
            // The unit stopped answering after the attempt found it. Nothing
            // is bound and the instance is not connected, so the scheduler
            // tries again; a restored project's values wait for their unit.
            finishConnect (result.ip, false, false);
            root.setProperty (ids::DEVICE_FINDER_SEARCHING, true, nullptr);
        }
        else
        {
            root.setProperty (ids::DEVICE_IP, result.ip, nullptr);

            if (result.port > 0)
                root.setProperty (ids::DEVICE_PORT, result.port, nullptr);

            root.setProperty (ids::SERIAL, result.serial, nullptr);
            root.setProperty (ids::CONNECTION, result.port > 0, nullptr);
            root.setProperty (ids::DEVICE_FINDER_SEARCHING, false, nullptr);

            const auto held = getSavedSerial();
            finishConnect (result.ip, false, true, result.serial);

            if (restorePending && result.port > 0 && result.serial == held)
                pushRestoredValues (result.ip);
        }

        applyingReconnect = false;
        endReconnectAttempt (result.ticket);
    }

    bool PluginProcessor::reachesUnit (const juce::String& ip)
    {
        return tcpIp != nullptr && ip.isNotEmpty() && tcpIp->isReachable (ip) > 0;
    }

    void PluginProcessor::connectToDevice (const juce::String& ip, bool clearRestorePending, ConnectCompletion onDone)
    {
        auto answer = std::make_shared<ConnectAnswer> (std::move (onDone));

        if (! onMessageThread())
        {
            juce::MessageManager::callAsync ([weakThis = juce::WeakReference<PluginProcessor> (this), ip,
                                              clearRestorePending, answer]
            {
                if (auto* processor = weakThis.get(); processor != nullptr && ! processor->shuttingDown)
                    processor->connectToDevice (ip, clearRestorePending,
                                                [answer] (ConnectOutcome outcome) { answer->deliver (outcome); });
            });
            return;
        }

        if (shuttingDown)
            return;

        if (ip.isNotEmpty() && tcpIp != nullptr)
            tcpIp->setIp (ip);

        currentIp = ip;
        const auto generation = ++linkGeneration;

        if (ip.isEmpty())
        {
            // Nothing to ask: no unit is current. Answered after this call
            // returns, as every other request is.
            juce::MessageManager::callAsync ([answer] { answer->deliver (ConnectOutcome::noAnswer); });
            return;
        }

        // The user's switch replaces an attempt that started before it: that
        // attempt's unit, should it still come back, is not bound over it.
        reconnectInFlight = 0;

        ++connectProbesPending;

        linkWorker.submit ([this, weakThis = juce::WeakReference<PluginProcessor> (this), ip, clearRestorePending,
                            generation, answer]() -> OrderedProbeWorker::Outcome
        {
            // The unit's own serial, read as the search reads it. It is what
            // every later attempt looks for, so a unit that takes the
            // connection but cannot say who it is has not answered: binding
            // it would leave the next attempt looking for the unit held
            // before (or, with no serial at all, for whichever unit
            // announces first), and it would quietly take that one back.
            std::optional<juce::String> serial;

            if (reachesUnit (ip) && ! shuttingDown && deviceFinder != nullptr)
                serial = deviceFinder->readSerial (ip);

            const bool reached = serial.has_value() && serial->isNotEmpty();

            return [weakThis, ip, clearRestorePending, generation, reached, answer,
                    unitSerial = serial.value_or (juce::String())]
            {
                auto* self = weakThis.get();

                if (self == nullptr || self->shuttingDown)
                    return;

                --self->connectProbesPending;

                // The link changed while the probe was out (another switch, a
                // park, a rescan): this outcome is no longer the state's.
                if (self->linkGeneration != generation)
                {
                    answer->deliver (ConnectOutcome::superseded);
                    return;
                }

                self->finishConnect (ip, clearRestorePending, reached, unitSerial);
                answer->deliver (reached ? ConnectOutcome::answered : ConnectOutcome::noAnswer);
            };
        });
    }

    // The state changes of making `ip` current, once its probe has answered.
    void PluginProcessor::finishConnect (const juce::String& ip, bool clearRestorePending, bool reached,
                                         const juce::String& unitSerial)
    {
        ++linkGeneration;
        auto& root = valueTreeState.state;

        if (! reached)
        {
            root.setProperty (ids::DEVICE_IP, juce::String(), nullptr);
            currentIp = {};

            // No unit, so not connected: the scheduler goes looking again.
            root.setProperty (ids::CONNECTION, false, nullptr);
            pluginInit = true;
            return;
        }

        if (clearRestorePending)
            restorePending = false;

        // The serial the unit itself has just given (in the switch's or the
        // attempt's identity read) is held from now on; a device list's
        // entry for the address may be older than the unit there.
        if (unitSerial.isNotEmpty())
        {
            root.setProperty (ids::SERIAL, unitSerial, nullptr);
            const std::lock_guard<std::mutex> lock (serialMutex);
            savedSerial = unitSerial;
        }

        currentIp = ip;
        root.setProperty (ids::UDP_JSON_DATA_KNOBS, juce::String(), nullptr);
        root.setProperty (ids::UDP_JSON_DATA_COMP, juce::String(), nullptr);

        // The unit's next state sets the controls.
        pluginInit = true;

        // A device switch: the attempt its new address starts is a new one.
        if (! applyingReconnect)
            reconnectInFlight = 0;

        root.setProperty (ids::DEVICE_IP, ip, nullptr);
    }

    // A restored project's values go to its own unit, once, in one request
    // of their own, so they can never travel with another unit's batch.
    void PluginProcessor::pushRestoredValues (const juce::String& ip)
    {
        const auto port = httpPortOf (valueTreeState.state);

        for (auto* parameter : getParameters())
        {
            const auto* ranged = dynamic_cast<const juce::RangedAudioParameter*> (parameter);

            if (ranged == nullptr || ranged->getParameterID() == styleSwitchId)
                continue;

            if (const auto* value = valueTreeState.getRawParameterValue (ranged->getParameterID()))
                knobSender.queueForUnit (ranged->getParameterID(), value->load(), ip, port);
        }

        restorePending = false;
        pluginInit = false;
    }

    // After an attempt that bound nothing: what the search wrote while it
    // looked around does not make a link.
    void PluginProcessor::settleUnboundLink()
    {
        if (isUnitBound())
            return;

        valueTreeState.state.setProperty (ids::CONNECTION, false, nullptr);
        holdSavedUnitSerial();
    }

    // While no unit is bound, SERIAL names the unit whose settings the
    // instance holds. The discovery module fills an empty SERIAL with
    // whatever unit answers first, and a project saved then would name that
    // unit as its own.
    void PluginProcessor::holdSavedUnitSerial()
    {
        if (isUnitBound())
            return;

        if (const auto held = getSavedSerial(); held.isNotEmpty())
            valueTreeState.state.setProperty (ids::SERIAL, held, nullptr);
    }

    //==============================================================================
    // Arbitration reason and device list
    //==============================================================================
    void PluginProcessor::setArbitrationReason (juce::WeakReference<PluginProcessor> processor, const juce::String& text)
    {
        if (! onMessageThread())
        {
            juce::MessageManager::callAsync ([processor, text] { setArbitrationReason (processor, text); });
            return;
        }

        if (auto* self = processor.get(); self != nullptr && ! self->shuttingDown)
            self->valueTreeState.state.setProperty (ids::ARBITRATION_REASON, text, nullptr);
    }

    void PluginProcessor::publishDeviceList (juce::WeakReference<PluginProcessor> processor, const DeviceList& list)
    {
        if (! onMessageThread())
        {
            juce::MessageManager::callAsync ([processor, list] { publishDeviceList (processor, list); });
            return;
        }

        auto* self = processor.get();

        if (self == nullptr || self->shuttingDown)
            return;

        auto& root = self->valueTreeState.state;
        auto listTree = root.getChildWithName (ids::DEVICE_IP_LIST);

        if (! listTree.isValid())
        {
            listTree = juce::ValueTree (ids::DEVICE_IP_LIST);
            root.appendChild (listTree, nullptr);
        }

        writeDeviceList (listTree, list);
    }

    //==============================================================================
    // State reactions and rescan (message thread)
    //==============================================================================
    void PluginProcessor::reactToDeviceLink (juce::ValueTree& tree, const juce::Identifier& property)
    {
        if (property != ids::BROADCAST && property != ids::DEVICE_IP && property != ids::UDP_CONNECTED)
            return;

        // A DEVICE_IP inside the device list names a unit found, not the bound one.
        if (shuttingDown || tree != valueTreeState.state)
            return;

        // The modules write the tree on the message thread; anything else
        // is looked at there, with the tree as it then stands.
        if (! onMessageThread())
        {
            juce::MessageManager::callAsync ([weakThis = juce::WeakReference<PluginProcessor> (this), property]
            {
                if (auto* processor = weakThis.get(); processor != nullptr && ! processor->shuttingDown)
                    processor->reactToDeviceLink (processor->valueTreeState.state, property);
            });
            return;
        }

        if (property == ids::BROADCAST)
        {
            if (! static_cast<bool> (tree[ids::BROADCAST]))
                queryPortAfterSweep();

            return;
        }

        if (property == ids::DEVICE_IP)
        {
            // A reconnect result writes the address it has just found.
            if (applyingReconnect)
                return;

            const auto ip = tree[ids::DEVICE_IP].toString();

            if (! ip.containsNonWhitespaceChars())
                return;

            if (tcpIp != nullptr)
                tcpIp->setIp (ip);

            kickReconnect();
            return;
        }

        checkUnitAfterStreamChange();
    }

    // A sweep has ended: the bound unit's stream port, asked off the message thread.
    void PluginProcessor::queryPortAfterSweep()
    {
        const auto ip = valueTreeState.state[ids::DEVICE_IP].toString();

        // Nothing is bound, or the host bypasses the instance: no traffic.
        if (ip.isEmpty() || parked)
            return;

        linkWorker.submit ([this, weakThis = juce::WeakReference<PluginProcessor> (this), ip]() -> OrderedProbeWorker::Outcome
        {
            const auto port = deviceFinder != nullptr ? deviceFinder->getPortFromDevice (ip) : -1;

            if (port <= 0)
                return {};

            return [weakThis, ip, port]
            {
                auto* self = weakThis.get();

                if (self == nullptr || self->shuttingDown || self->parked)
                    return;

                auto& root = self->valueTreeState.state;

                if (root[ids::DEVICE_IP].toString() == ip)
                    root.setProperty (ids::DEVICE_PORT, port, nullptr);
            };
        });
    }

    // The stream started or stopped: is the unit still there? And when the
    // bound unit's stream is lost while the unit still answers, where does
    // it stream now?
    void PluginProcessor::checkUnitAfterStreamChange()
    {
        // The park released the unit itself; its receiver's stop is no loss.
        if (parked)
            return;

        const auto ip = valueTreeState.state[ids::DEVICE_IP].toString();
        const auto generation = linkGeneration;

        // A unit that restarted may stream to another port than the one it
        // was bound with; its info page names the new one. While the link
        // is up, the attempt time paces these checks (the scheduler makes
        // no attempt then).
        const bool askStreamPort = isLinkUp() && ! isStreamFlowing (valueTreeState.state);

        if (askStreamPort)
            lastReconnectAttemptMs = schedulerNowMs();

        linkWorker.submit ([this, weakThis = juce::WeakReference<PluginProcessor> (this), ip, generation,
                            askStreamPort]() -> OrderedProbeWorker::Outcome
        {
            bool reached = false;

            for (int probe = 0; probe < probesPerStreamCheck && ! shuttingDown && ! reached; ++probe)
                reached = reachesUnit (ip);

            if (reached)
            {
                if (! askStreamPort || shuttingDown || deviceFinder == nullptr)
                    return {};

                const auto port = deviceFinder->getPortFromDevice (ip);

                if (port <= 0)
                    return {};

                return [weakThis, ip, port, generation]
                {
                    auto* self = weakThis.get();

                    if (self == nullptr || self->shuttingDown || self->parked || self->linkGeneration != generation)
                        return;

                    // The receiver follows DEVICE_PORT to the new port.
                    auto& root = self->valueTreeState.state;

                    if (root[ids::DEVICE_IP].toString() == ip)
                        root.setProperty (ids::DEVICE_PORT, port, nullptr);
                };
            }

            return [weakThis, generation]
            {
                auto* self = weakThis.get();

                // A binding made or dropped since the probe started is not
                // undone by its outcome.
                if (self == nullptr || self->shuttingDown || self->parked || self->linkGeneration != generation)
                    return;

                // The unit is gone: the link is down, DEVICE_IP stays for the
                // next attempt to ask first, and that attempt starts now.
                self->connectToDevice ({}, true);
                auto& root = self->valueTreeState.state;
                root.setProperty (ids::CONNECTION, false, nullptr);
                root.setProperty (ids::DEVICE_FINDER_SEARCHING, true, nullptr);
                self->lastReconnectAttemptMs = 0;
                self->kickReconnect();
            };
        });
    }

    void PluginProcessor::rescanDevices()
    {
        if (! onMessageThread())
        {
            juce::MessageManager::callAsync ([weakThis = juce::WeakReference<PluginProcessor> (this)]
            {
                if (auto* processor = weakThis.get(); processor != nullptr && ! processor->shuttingDown)
                    processor->rescanDevices();
            });
            return;
        }

        if (shuttingDown)
            return;

        auto& root = valueTreeState.state;

        // The bound unit is looked for first.
        if (const auto serial = root[ids::SERIAL].toString(); serial.isNotEmpty())
        {
            const std::lock_guard<std::mutex> lock (serialMutex);
            savedSerial = serial;
        }

        lastReconnectAttemptMs = 0;
        ++linkGeneration;

        root.setProperty (ids::DEVICE_FINDER_SEARCHING, true, nullptr);
        root.setProperty (ids::DEVICE_IP, juce::String(), nullptr);
        root.setProperty (ids::DEVICE_PORT, 0, nullptr);
        root.setProperty (ids::CONNECTION, false, nullptr);

        reconnectInFlight = 0;
        kickReconnect();
    }

    //==============================================================================
    // Shutdown
    //==============================================================================
    void PluginProcessor::stopDeviceLinkJobs()
    {
        // The network modules have been told to abort: every wait below ends
        // within one of their polling slices.
        linkWorker.stop();

        const auto start = juce::Time::getMillisecondCounter();

        while (! jobPool.removeAllJobs (true, jobShutdownPollMs))
        {
            // A sweep that started after the abort request clears it as it
            // starts; ask it again.
            if (broadcast != nullptr)
                broadcast->abortRequested = true;

            if (juce::Time::getMillisecondCounter() - start > (juce::uint32) jobShutdownWaitMs)
            {
                jobPool.removeAllJobs (true, -1);
                break;
            }
        }
    }
} // namespace KSW
