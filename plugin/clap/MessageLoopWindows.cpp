#include "plugin/clap/MessageLoop.h"

namespace HalvoraClap
{
    // Nothing to keep: JUCE's messages go to a hidden window of the thread that
    // made the message manager (the host's main thread, in the first
    // instance's init), and the host's own message pump dispatches them.
    class MessageLoop::SystemLoop
    {
    };

    MessageLoop::MessageLoop (bool) : hostDriven (true), system (std::make_unique<SystemLoop>())
    {
        juce::MessageManager::getInstance()->setCurrentThreadAsMessageThread();
    }

    MessageLoop::~MessageLoop() = default;

    // The host's reactor is never used: no descriptors to register, no timer.
    void MessageLoop::attach (HostLoopAccess&) {}
    void MessageLoop::detach (HostLoopAccess&) {}
    void MessageLoop::onFd (int) {}
    void MessageLoop::onTimer (const HostLoopAccess&, clap_id) {}
    void MessageLoop::syncIfPending() {}
} // namespace HalvoraClap
