/*
 * Holds one simulated unit's settings, controls, fault settings and counters, and turns them into
 * the bytes the unit serves, without touching sockets. replyFor handles a web request: faultFor
 * picks the fault for that page, a 404 or 500 fault answers at once, a /knob request applies its
 * query to the controls, and pageFor builds the page from custom pages or the wire formats.
 * statePayload, streamTarget, announceTarget and discoveryAnswer give the UDP side its bytes and
 * destinations. describe reports the whole state as one JSON object.
 */
#include "UnitModel.h"

#include "Json.h"
#include "Net.h"

#include <arpa/inet.h>
#include <cstdlib>

namespace simunit
{
    namespace
    {
        struct FaultName
        {
            HttpFault fault;
            const char* name;
        };

        // One table serves both directions: faultName scans it by mode, httpFaultNamed by name,
        // each taking the first match.
        constexpr FaultName faultNames[] = {
            { HttpFault::none, "none" },
            { HttpFault::refuse, "refuse" },
            { HttpFault::noAccept, "no-accept" },
            { HttpFault::silent, "silent" },
            { HttpFault::notFound, "404" },
            { HttpFault::serverError, "500" },
            { HttpFault::shortPage, "short" },
            { HttpFault::slow, "slow" },
            { HttpFault::reset, "reset" },
            { HttpFault::endlessHead, "endless-head" },
            { HttpFault::endlessBody, "endless-body" },
            { HttpFault::mixed404, "mixed-404" },
        };

        struct Mixed404Name
        {
            Mixed404 variant;
            const char* name;
        };

        constexpr Mixed404Name mixed404Names[] = {
            { Mixed404::header, "header" },
            { Mixed404::reason, "reason" },
            { Mixed404::length, "length" },
            { Mixed404::status, "status" },
        };

        // Accepts a number only when strtod consumes the whole text: "0.5" gives 0.5, while "0.5x"
        // and "" give nothing. strtod skips leading white space, so " 2" reads as 2 but "2 " is
        // rejected.
        std::optional<double> parseNumber (const std::string& text)
        {
            if (text.empty())
                return std::nullopt;

            char* end = nullptr;
            const double value = std::strtod (text.c_str(), &end);

            if (end != text.c_str() + text.size())
                return std::nullopt;

            return value;
        }

        // Splits at every slash and keeps empty pieces, so pairs stay aligned: "0//1" gives
        // ["0","","1"], "0/1/" gives ["0","1",""] and "" gives [""].
        std::vector<std::string> splitOnSlash (const std::string& text)
        {
            std::vector<std::string> parts;
            std::size_t start = 0;

            while (start <= text.size())
            {
                const auto slash = text.find ('/', start);
                const auto end = slash == std::string::npos ? text.size() : slash;
                parts.push_back (text.substr (start, end - start));

                if (slash == std::string::npos)
                    break;

                start = slash + 1;
            }

            return parts;
        }
    } // namespace

    const char* faultName (HttpFault fault)
    {
        for (const auto& entry : faultNames)
            if (entry.fault == fault)
                return entry.name;

        // Reached only for a value outside the enum's listed modes, all of which are in the table.
        return "none";
    }

    std::optional<HttpFault> httpFaultNamed (const std::string& name)
    {
        for (const auto& entry : faultNames)
            if (name == entry.name)
                return entry.fault;

        return std::nullopt;
    }

    const char* mixed404Name (Mixed404 variant)
    {
        for (const auto& entry : mixed404Names)
            if (entry.variant == variant)
                return entry.name;

        return "header";
    }

    std::optional<Mixed404> mixed404Named (const std::string& name)
    {
        for (const auto& entry : mixed404Names)
            if (name == entry.name)
                return entry.variant;

        return std::nullopt;
    }

    UnitModel::UnitModel (UnitSettings initial, in_addr address)
        : settings (std::move (initial)), unitAddress (address)
    {
    }

    std::string UnitModel::reportedSerial() const
    {
        if (! wrongSerial)
            return settings.serial;

        if (! wrongSerialValue.empty())
            return wrongSerialValue;

        // Same length, last character changed: never contains the real one.
        std::string other = settings.serial.empty() ? std::string ("0000000001") : settings.serial;
        // The last digit steps up by one and wraps: "1234" gives "1235", "1239" gives "1230". A
        // last character that is not a digit becomes 'X', or 'Y' if it already was 'X'. An empty
        // serial is treated as "0000000001" and reported as "0000000002".
        char& last = other.back();
        last = (last >= '0' && last <= '9') ? static_cast<char> ('0' + (last - '0' + 1) % 10)
                                            : (last == 'X' ? 'Y' : 'X');
        return other;
    }

    // Reads the query as key/value pairs: "0/0.5/3/1" sets control 0 to 0.5 and control 3 to 1.
    // Every pair is recorded as received, used or not. An empty query gives an empty outcome that
    // is not malformed.
    KnobOutcome UnitModel::applyKnobQuery (const std::string& query)
    {
        KnobOutcome outcome;

        if (query.empty())
            return outcome;

        const auto parts = splitOnSlash (query);
        // An odd piece count means a dangling key that the loop never pairs: "0/1/2" applies
        // control 0 and leaves "2" unused.
        outcome.malformed = parts.size() % 2 != 0;

        for (std::size_t i = 0; i + 1 < parts.size(); i += 2)
        {
            outcome.pairs.emplace_back (parts[i], parts[i + 1]);

            // A key must be one digit below controlCount, so "0" to "7" pass. "8", "07" or "" mark
            // the outcome malformed without stopping the other pairs.
            const bool oneDigit = parts[i].size() == 1 && parts[i][0] >= '0' && parts[i][0] < '0' + controlCount;
            const auto value = parseNumber (parts[i + 1]);

            if (! oneDigit || ! value.has_value())
            {
                outcome.malformed = true;
                continue;
            }

            const int control = parts[i][0] - '0';

            // While a front-panel knob overrides the control, the panel wins.
            if (controls[static_cast<std::size_t> (control)].overridden)
            {
                outcome.ignored.push_back (control);
                continue;
            }

            controls[static_cast<std::size_t> (control)].value = *value;
            outcome.applied.push_back (control);
        }

        return outcome;
    }

    HttpFault UnitModel::faultFor (const std::string& path) const
    {
        // Refusing and not accepting happen before any request is read; a
        // connection accepted before such a fault was set is served normally.
        if (httpFault.mode == HttpFault::refuse || httpFault.mode == HttpFault::noAccept)
            return HttpFault::none;

        // The requested path, without its query, must equal the fault's path exactly.
        if (! httpFault.path.empty() && httpFault.path != path)
            return HttpFault::none;

        return httpFault.mode;
    }

    std::string UnitModel::replyFor (const std::string& path, const std::string& query, KnobOutcome* knob)
    {
        const auto fault = faultFor (path);

        // A 404 or 500 fault answers before the knob query, so that request changes no control and
        // is not counted.
        if (fault == HttpFault::notFound)
            return notFoundReply();

        if (fault == HttpFault::serverError)
            return serverErrorReply();

        // The query is applied only when the caller passes an outcome to fill. A custom /knob page
        // still applies it, since pageFor runs afterwards.
        if (path == "/knob" && knob != nullptr)
        {
            *knob = applyKnobQuery (query);
            ++counters.knobRequests;
        }

        const auto reply = pageFor (path);
        // Every other fault mode gets the normal page here; only mixed404 changes its bytes.
        return fault == HttpFault::mixed404 ? withMixed404 (reply, httpFault.mixed404) : reply;
    }

    std::string UnitModel::pageFor (const std::string& path) const
    {
        // A custom page replaces any built-in one, /dinfo and /info included, and is served byte
        // for byte.
        if (const auto custom = customPages.find (path); custom != customPages.end())
            return custom->second;

        if (path == "/dinfo")
            return identityReply (reportedSerial(), namedPortOverride);

        if (path == "/info")
            return infoReply (namedPortOverride.value_or (settings.streamPort), reportedSerial());

        if (path == "/knob")
            return knobReply();

        return notFoundReply();
    }

    // At 10 Hz the period is 1e6 / 10 = 100000 µs. A rate of 0 or below falls back to one second.
    // A rate above 1e6 Hz truncates to 0 and is raised to 1 µs.
    Micros UnitModel::streamPeriod() const
    {
        if (settings.rateHz <= 0.0)
            return seconds (1);

        const auto period = static_cast<Micros> (1.0e6 / settings.rateHz);
        return period > 0 ? period : 1;
    }

    std::string UnitModel::statePayload() const
    {
        // An override goes out verbatim and is never padded.
        if (payloadOverride.has_value())
            return *payloadOverride;

        const auto state = stateDatagram (controls, compJson);
        return payloadPadding > 0 ? paddedStateDatagram (state, payloadPadding) : state;
    }

    bool UnitModel::setPeer (const std::string& text)
    {
        // Only "auto" or a parsable IPv4 address is stored; anything else leaves the peer
        // unchanged and returns false.
        if (text != "auto" && ! parseIPv4 (text).has_value())
            return false;

        settings.peer = text;
        return true;
    }

    void UnitModel::noteClient (in_addr client)
    {
        learnedClient = client;
    }

    std::optional<sockaddr_in> UnitModel::streamTarget() const
    {
        if (settings.streamPort < 1 || settings.streamPort > 65535)
            return std::nullopt;

        std::optional<in_addr> peer;

        if (settings.peer != "auto")
            peer = parseIPv4 (settings.peer);
        else if (learnedClient.has_value())
            peer = learnedClient;
        else if (isLoopback (unitAddress))
            peer = parseIPv4 ("127.0.0.1");

        if (! peer.has_value())
            return std::nullopt;

        return makeEndpoint (*peer, static_cast<std::uint16_t> (settings.streamPort));
    }

    bool UnitModel::setAnnounceTo (const std::string& text)
    {
        if (text != "auto" && ! parseIPv4 (text).has_value())
            return false;

        settings.announceTo = text;
        return true;
    }

    // Always yields an address on port 50002: a fixed announceTo when it parses, else the
    // broadcast address derived from the unit's address.
    sockaddr_in UnitModel::announceTarget() const
    {
        const auto fixed = settings.announceTo == "auto" ? std::nullopt : parseIPv4 (settings.announceTo);
        return makeEndpoint (fixed.has_value() ? *fixed : broadcastAddressFor (unitAddress),
                             static_cast<std::uint16_t> (announcementPort));
    }

    std::string UnitModel::discoveryAnswer() const
    {
        // An override is sent verbatim, with no PORT suffix and no padding.
        if (discoveryReplyOverride.has_value())
            return *discoveryReplyOverride;

        auto reply = discoveryReply (reportedSerial());

        if (namedPortOverride.has_value())
            reply += " PORT " + std::to_string (*namedPortOverride);

        // The padding counts the PORT suffix too, so a padded reply is exactly discoveryPadding
        // bytes unless it is already longer.
        return discoveryPadding > 0 ? paddedText (reply, discoveryPadding) : reply;
    }

    std::string UnitModel::describe() const
    {
        // Both arrays are built by hand as JSON text and added raw, one entry per control in index
        // order.
        std::string values = "[";
        std::string overrides = "[";

        for (std::size_t i = 0; i < controls.size(); ++i)
        {
            values += (i > 0 ? "," : "") + jsonNumber (controls[i].value);
            overrides += std::string (i > 0 ? "," : "") + (controls[i].overridden ? "true" : "false");
        }

        values += "]";
        overrides += "]";

        std::vector<std::string> pages;

        for (const auto& page : customPages)
            pages.push_back (page.first);

        // "stream_to" is empty when streamTarget finds no destination.
        const auto target = streamTarget();

        JsonObject json;
        json.add ("name", settings.name)
            .add ("ip", settings.address)
            .add ("serial", settings.serial)
            .add ("reported_serial", reportedSerial())
            .add ("http", settings.httpPort)
            .add ("port", settings.streamPort)
            .add ("up", settings.up)
            .add ("peer", settings.peer)
            .add ("stream_to", target.has_value() ? endpointText (*target) : std::string())
            .add ("stream", settings.streaming)
            .add ("no_stream", noStreamFault)
            .addNumber ("rate_hz", settings.rateHz)
            .add ("payload_override", payloadOverride.has_value())
            .add ("payload_padding", payloadPadding)
            .add ("announce", settings.announcing)
            .add ("announce_period_ms", settings.announcePeriodMs)
            .add ("announce_to", endpointText (announceTarget()))
            .add ("discovery", settings.discovery)
            .add ("discovery_reply", discoveryAnswer())
            .add ("discovery_padding", discoveryPadding)
            .add ("discovery_echo", echoCount)
            .add ("discovery_echo_gap_ms", echoGapMs)
            .add ("named_port", namedPortOverride.has_value() ? std::to_string (*namedPortOverride) : std::string())
            .addRaw ("values", values)
            .addRaw ("overrides", overrides)
            .add ("comp", compJson)
            .add ("http_fault", faultName (httpFault.mode))
            .add ("http_fault_path", httpFault.path)
            .add ("mixed_404", mixed404Name (httpFault.mixed404))
            .add ("wrong_serial", wrongSerial)
            .addStrings ("pages", pages)
            .add ("http_requests", counters.httpRequests)
            .add ("knob_requests", counters.knobRequests)
            .add ("discovery_requests", counters.discoveryRequests)
            .add ("datagrams_sent", counters.datagramsSent)
            .add ("announcements_sent", counters.announcementsSent);

        return json.text();
    }
} // namespace simunit
