#pragma once

#include "Clock.h"
#include "WireFormats.h"

#include <array>
#include <cstdint>
#include <map>
#include <netinet/in.h>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace simunit
{
    // How the unit's web server misbehaves. One mode at a time.
    enum class HttpFault
    {
        none,
        refuse,      // nothing listens: connections are refused
        noAccept,    // listening, but never accepting (the backlog fills)
        silent,      // reads the request, never answers, keeps the connection
        notFound,    // "HTTP/1.1 404 Not Found" with "Error 404" in the page
        serverError, // "HTTP/1.1 500 Internal Server Error"
        shortPage,   // the reply cut to shortLength bytes
        slow,        // the reply in segments of segmentBytes, segmentGapMs apart
        reset,       // part of the reply, then a TCP reset
        endlessHead, // the status line, then header lines in segments, never the blank line that ends them
        endlessBody, // the head with a Content-Length beyond what is sent, the body, then filler in segments
        mixed404     // "404" where it says nothing about the status, or a 404 status over the normal page
    };

    const char* mixed404Name (Mixed404 variant);
    std::optional<Mixed404> mixed404Named (const std::string& name);

    const char* faultName (HttpFault fault);
    std::optional<HttpFault> httpFaultNamed (const std::string& name);

    struct HttpFaultSettings
    {
        HttpFault mode = HttpFault::none;
        std::string path;               // only this page misbehaves; "" = every page
        std::size_t shortLength = 150;
        std::size_t segmentBytes = 16;
        int segmentGapMs = 300;
        std::size_t resetAfter = 0;     // bytes sent before the reset; 0 = half the reply
        Mixed404 mixed404 = Mixed404::header;
    };

    // The longest UDP payload over IPv4: 65535 less the IP and UDP headers.
    constexpr std::size_t largestDatagram = 65507;

    // Everything one unit is given at start.
    struct UnitSettings
    {
        std::string name;
        std::string address;
        std::string serial;
        int httpPort = 80;
        int streamPort = 50001;
        std::string peer = "auto";
        double rateHz = 10.0;
        bool streaming = true;
        bool announcing = true;
        int announcePeriodMs = 1000;
        std::string announceTo = "auto";
        bool discovery = true;
        bool up = true;
    };

    struct KnobOutcome
    {
        std::vector<std::pair<std::string, std::string>> pairs; // as received
        std::vector<int> applied;
        std::vector<int> ignored;    // under front-panel override
        bool malformed = false;      // a dangling or unreadable pair
    };

    // The state of one simulated unit: identity, controls, stream and
    // announcement settings, faults. No sockets: the endpoints read it.
    class UnitModel
    {
    public:
        UnitModel (UnitSettings settings, in_addr address);

        const std::string& name() const { return settings.name; }
        in_addr address() const { return unitAddress; }
        const std::string& addressText() const { return settings.address; }
        int httpPort() const { return settings.httpPort; }

        // Identity
        const std::string& serial() const { return settings.serial; }
        void setSerial (std::string serial) { settings.serial = std::move (serial); }
        std::string reportedSerial() const;
        bool wrongSerial = false;
        std::string wrongSerialValue;

        // Controls
        std::array<ControlState, controlCount> controls {};
        std::string compJson = "0";
        KnobOutcome applyKnobQuery (const std::string& query);

        // Web server
        HttpFaultSettings httpFault;
        // The fault that shapes the reply to one request for `path`.
        HttpFault faultFor (const std::string& path) const;
        std::map<std::string, std::string> customPages; // path -> whole raw reply
        std::string replyFor (const std::string& path, const std::string& query, KnobOutcome* knob);

        // The page as the unit serves it without a reply fault.
        std::string pageFor (const std::string& path) const;

        // State stream
        bool streaming() const { return settings.streaming; }
        void setStreaming (bool on) { settings.streaming = on; }
        bool noStreamFault = false;
        double rateHz() const { return settings.rateHz; }
        void setRateHz (double hz) { settings.rateHz = hz; }
        Micros streamPeriod() const;
        int streamPort() const { return settings.streamPort; }
        void setStreamPort (int port) { settings.streamPort = port; }
        std::optional<std::string> payloadOverride;
        std::size_t payloadPadding = 0;      // pad the unit's own state to this many bytes; 0 = no padding
        std::string statePayload() const;

        // Where the stream goes: a fixed address, or ("auto") the address of
        // the latest web client, as a unit streams to whoever asked it.
        bool setPeer (const std::string& text);
        const std::string& peerSetting() const { return settings.peer; }
        void noteClient (in_addr client);
        std::optional<sockaddr_in> streamTarget() const;

        // Announcements
        bool announcing() const { return settings.announcing; }
        void setAnnouncing (bool on) { settings.announcing = on; }
        int announcePeriodMs() const { return settings.announcePeriodMs; }
        void setAnnouncePeriodMs (int ms) { settings.announcePeriodMs = ms; }
        bool setAnnounceTo (const std::string& text);
        const std::string& announceToSetting() const { return settings.announceTo; }
        sockaddr_in announceTarget() const;

        // Discovery
        bool discovery() const { return settings.discovery; }
        void setDiscovery (bool on) { settings.discovery = on; }
        std::optional<std::string> discoveryReplyOverride;
        std::size_t discoveryPadding = 0;    // pad the default reply to this many bytes; 0 = no padding
        std::string discoveryAnswer() const;

        // Each discovery request answered `echoCount` times: the reply at
        // once, then the others echoGapMs apart (0: all at once).
        int echoCount = 1;
        int echoGapMs = 1;

        // A port beyond the UDP range (or any number) that the unit names
        // wherever it names a port: "port" on "/info", a PORT field on
        // "/dinfo", and after its discovery reply. The stream itself keeps
        // going to the unit's own port.
        std::optional<long long> namedPortOverride;

        // Present on the network at all
        bool up() const { return settings.up; }
        void setUp (bool on) { settings.up = on; }

        struct Counters
        {
            std::int64_t httpRequests = 0;
            std::int64_t knobRequests = 0;
            std::int64_t discoveryRequests = 0;
            std::int64_t datagramsSent = 0;
            std::int64_t announcementsSent = 0;
        };
        Counters counters;

        // A JSON object describing all of the above, for the "get" command.
        std::string describe() const;

    private:
        UnitSettings settings;
        in_addr unitAddress {};
        std::optional<in_addr> learnedClient;
    };
} // namespace simunit
