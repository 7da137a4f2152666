#pragma once

#include <array>
#include <optional>
#include <string>

namespace simunit
{
    constexpr int controlCount = 8;
    constexpr const char* deviceName = "HLV";

    // The exact discovery request a unit answers (17 bytes, no zero byte).
    constexpr const char* discoveryRequest = "Ciao Mac ist hier";
    constexpr int discoveryPort = 4029;
    constexpr int announcementPort = 50002;

    // "HLV:SN" and the serial: the device name as a whole word, a colon, two
    // letters, then the serial from the third character after the colon.
    std::string discoveryReply (const std::string& serial);

    std::string announcement (const std::string& serial);

    struct ControlState
    {
        double value = 0.0;
        bool overridden = false;
    };

    // {"knobs":[[v,0,0,0,f],...], "comp":C}: one element per control (its
    // value, three unused entries, the front-panel override flag), then
    // ", " and the "comp" member; "]]," occurs once, right before the blank.
    std::string stateDatagram (const std::array<ControlState, controlCount>& controls,
                               const std::string& compJson);

    // Complete HTTP/1.1 replies, headers included. None of them holds "404"
    // or "port" by accident: the product searches the raw text for both.
    // `namedPort` adds a PORT field to the identity page.
    std::string identityReply (const std::string& serial, std::optional<long long> namedPort = std::nullopt);
    std::string infoReply (long long streamPort, const std::string& serial);
    std::string knobReply();
    std::string notFoundReply();
    std::string serverErrorReply();

    // The status code of a raw reply ("HTTP/1.1 200 ..." gives 200), 0 when
    // the text does not start with a status line.
    int statusOf (const std::string& reply);

    // A raw reply cut at the blank line that ends its head: the head with
    // its last line break, and the body. No blank line: all of it is head.
    struct ReplyParts
    {
        std::string head;   // status line and header lines, each ending in \r\n
        std::string body;
    };

    ReplyParts splitReply (const std::string& reply);

    // The head's Content-Length set to `length` (added when missing).
    std::string withContentLength (const std::string& head, std::size_t length);

    // A reply with its "404" where it says nothing about the status (or,
    // for `status`, a 404 status over the same page).
    enum class Mixed404
    {
        header,      // an extra header "X-Error: Error 404"; the status stays 200
        reason,      // the reason phrase: "HTTP/1.1 200 OK, no Error 404"
        length,      // the body padded so that Content-Length reads 404 (or the next length holding "404")
        status       // "HTTP/1.1 404 Not Found" over the normal page, which holds no "404" itself
    };

    std::string withMixed404 (const std::string& reply, Mixed404 variant);

    // The head of a reply whose body never ends: Content-Length promises
    // far more than the body holds.
    std::string headPromisingMore (const std::string& reply);

    // Endless filler: bytes [offset, offset + bytes) of an endless run of
    // header lines of letters (never "404" or "port", never a blank line),
    // and blanks for a body (harmless after HTML and JSON alike).
    std::string fillerHeaderBytes (std::size_t offset, std::size_t bytes);
    std::string fillerBody (std::size_t bytes);

    // `text` made `size` bytes long: a state datagram gets a "pad" member
    // before its closing brace (so it stays one JSON object), any other text
    // dots at its end. Texts already that long are left as they are.
    std::string paddedStateDatagram (const std::string& datagram, std::size_t size);
    std::string paddedText (const std::string& text, std::size_t size);
} // namespace simunit
