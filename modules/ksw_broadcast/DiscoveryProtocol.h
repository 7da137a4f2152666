#pragma once

#include "platform/NetworkInterfaces.h"

#include <juce_core/juce_core.h>

#include <cstddef>
#include <vector>

// The wire side of finding units: the request every unit answers, how its
// free-form reply is read, and which addresses a sweep asks. Pure functions
// over bytes and interface tables, so that every rule can be checked without
// a network.
namespace KSW::Discovery
{
    // Units listen for the request on this port; we send from, and collect
    // replies on, the other one.
    constexpr int requestPort = 4029;
    constexpr int replyPort = 4028;

    // The request: these 17 bytes, no terminating zero.
    constexpr char requestText[] = "Ciao Mac ist hier";
    constexpr std::size_t requestSize = sizeof (requestText) - 1;

    // Longer replies are cut to this many bytes.
    constexpr std::size_t maximumReplyBytes = 511;

    // The reply's bytes as text: up to the first zero byte (or all of them),
    // one character per byte. Units send ASCII; any other byte keeps its
    // value as a character, so character indices are byte offsets and no
    // byte sequence is ever rejected or reinterpreted.
    juce::String replyText (const void* bytes, std::size_t size);

    // Whether `text` holds `word` as a whole word: an occurrence, compared
    // case-sensitively, with no letter or digit (ASCII) directly before or
    // after it. An empty word never matches.
    bool containsWholeWord (const juce::String& text, const juce::String& word);

    // The serial a unit puts in its reply: with c the index of the first
    // ':' (or -1 without one), the characters from c + 3 up to but not
    // including c + 13, cut short where the text ends; empty when the text
    // ends before c + 3. ("HLV:SN1234567890" gives "1234567890".)
    juce::String serialFromReply (const juce::String& text);

    // One reply read against the expected device name.
    struct Reply
    {
        bool fromExpectedDevice = false;   // carries the device name as a whole word
        juce::String serial;
    };

    Reply readReply (const void* bytes, std::size_t size, const juce::String& deviceName);

    // The address a sweep asks on one interface entry, in host byte order:
    // the network's address with all host bits set, or without a broadcast
    // address (0) the network's own address.
    juce::uint32 targetFor (const Platform::NetworkInterface& entry) noexcept;

    // Whether an entry is a network a sweep asks: up, not loopback and not a
    // point-to-point link. Loopback reaches only this computer, and a
    // point-to-point link reaches one unrelated host.
    bool isSweptInterface (const Platform::NetworkInterface& entry) noexcept;

    // One target per swept entry, in table order. Entries of one network
    // give the same address more than once; each is kept, since each stands
    // for an interface of its own.
    std::vector<juce::uint32> sweepTargets (const Platform::InterfaceTable& table);
} // namespace KSW::Discovery
