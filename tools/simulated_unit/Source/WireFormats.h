#pragma once

#include <array>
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
    std::string identityReply (const std::string& serial);
    std::string infoReply (int streamPort, const std::string& serial);
    std::string knobReply();
    std::string notFoundReply();
    std::string serverErrorReply();

    // The status code of a raw reply ("HTTP/1.1 200 ..." gives 200), 0 when
    // the text does not start with a status line.
    int statusOf (const std::string& reply);
} // namespace simunit
