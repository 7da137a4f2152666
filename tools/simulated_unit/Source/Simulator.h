#pragma once

#include "CommandInterpreter.h"
#include "CommandLine.h"
#include "Discovery.h"
#include "EventLog.h"
#include "Unit.h"

#include <memory>
#include <string>
#include <vector>

namespace simunit
{
    // The whole program: sets the units up, then runs one single-threaded
    // event loop over every socket, stdin, signals and timers until it is
    // told to quit, stdin closes, a signal arrives or the lifetime ends.
    class Simulator
    {
    public:
        explicit Simulator (Options options);
        ~Simulator();

        Simulator (const Simulator&) = delete;
        Simulator& operator= (const Simulator&) = delete;

        // The exit code: 0 after a clean stop, 2 when the units could not start.
        int run();

    private:
        bool start (std::string& error);
        void loop();
        void readCommands();
        void readSignal();
        void deliverBroadcast (const std::string& payload, const sockaddr_in& from, in_addr destination,
                               int interfaceIndex);
        void reply (const std::string& line);
        void stop (const std::string& reason);

        Options options;
        EventLog log;
        std::vector<std::unique_ptr<Unit>> units;
        BroadcastListener broadcast;
        CommandInterpreter commands;

        std::string pendingInput;
        std::string stopReason;
        bool stopping = false;
    };
} // namespace simunit
