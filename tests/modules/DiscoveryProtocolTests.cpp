/*
 * Checks the parts of the discovery protocol that need no network. It covers the fixed request
 * bytes and ports, and how a reply datagram becomes text. It covers how the device name and serial
 * are read from that text, and which broadcast address each interface row yields. It also checks
 * how a device list is written into a value tree and read back. Each test walks a table of cases,
 * and SCOPED_TRACE makes a failure name the case that broke.
 */
#include <gtest/gtest.h>

#include "modules/common/StateIdentifiers.h"
#include "modules/ksw_broadcast/DeviceList.h"
#include "modules/ksw_broadcast/DiscoveryProtocol.h"
#include "platform/Sockets.h"

#include <string>
#include <vector>

namespace
{
    namespace Discovery = KSW::Discovery;
    namespace ids = StateIdentifiers;

    // Lets cases give their bytes as one std::string, embedded zero bytes included. The length
    // passed is the string's size, so any cut at a zero is replyText's doing and not the caller's.
    juce::String readText (const std::string& bytes)
    {
        return Discovery::replyText (bytes.data(), bytes.size());
    }

    //==============================================================================
    TEST (DiscoveryRequest, IsTheSeventeenFixedBytesWithoutATerminatingZero)
    {
        EXPECT_EQ (Discovery::requestSize, 17u);
        // requestText has no zero after its 17 characters, so the expected string is built from an
        // explicit length instead of relying on a terminator.
        EXPECT_EQ (std::string (Discovery::requestText, Discovery::requestSize), "Ciao Mac ist hier");
        // Requests go out to 4029 and replies are received on 4028. The sweep tests block an
        // exchange by holding 4028 themselves.
        EXPECT_EQ (Discovery::requestPort, 4029);
        EXPECT_EQ (Discovery::replyPort, 4028);
    }

    TEST (DiscoveryReplyText, EndsAtTheFirstZeroByteAndKeepsOneCharacterPerByte)
    {
        struct Case { std::string bytes; juce::String expected; };

        // Text stops at the first zero byte: "HLV\0:SN..." gives "HLV", and a leading zero gives
        // empty text. In the last case byte 0xe9 must become the single character 0xe9 followed by
        // "HLV", one character per byte, rather than being decoded as a multi-byte sequence.
        const Case cases[] = {
            { "HLV:SN1234567890", "HLV:SN1234567890" },
            { std::string ("HLV\0:SN1234567890", 17), "HLV" },
            { std::string ("\0HLV", 4), "" },
            { "", "" },
            { std::string ("\xe9HLV", 4), juce::String::charToString (0xe9) + "HLV" },
        };

        for (const auto& c : cases)
        {
            SCOPED_TRACE (c.bytes);
            EXPECT_EQ (readText (c.bytes), c.expected);
        }

        // A null buffer with a nonzero length must give an empty string without the buffer being
        // read.
        EXPECT_EQ (Discovery::replyText (nullptr, 4), juce::String());
    }

    TEST (DiscoveryReplyDeviceName, MustStandAsAWholeWordCaseSensitively)
    {
        struct Case { const char* text; const char* name; bool passes; };

        // A match needs the text edge or a character that is neither letter nor digit on both
        // sides, and case must match exactly. One later standalone occurrence is enough even when
        // an earlier one is glued to a letter. "HLVHLV" fails because each occurrence touches a
        // letter.
        const Case cases[] = {
            { "HLV:SN1234567890", "HLV", true },      // followed by a colon
            { "unit HLV", "HLV", true },              // preceded by a blank
            { "HLV", "HLV", true },                   // the whole text
            { "-HLV-", "HLV", true },
            { "HLVX:SN1234567890", "HLV", false },    // followed by a letter
            { "HLV2:SN1234567890", "HLV", false },    // followed by a digit
            { "1HLV:SN1234567890", "HLV", false },    // preceded by a digit
            { "xHLV:SN1234567890", "HLV", false },    // preceded by a letter
            { "hlv:SN1234567890", "HLV", false },     // other case
            { "HLVX and HLV:SN1", "HLV", true },      // a later occurrence stands alone
            { "HLVHLV", "HLV", false },
            { "HL", "HLV", false },
            { "", "HLV", false },
            { "HLV:SN1234567890", "", false },        // an empty name never passes
        };

        for (const auto& c : cases)
        {
            SCOPED_TRACE (juce::String (c.text) + " / " + c.name);
            EXPECT_EQ (Discovery::containsWholeWord (c.text, c.name), c.passes);
        }
    }

    TEST (DiscoveryReplySerial, IsTenCharactersFromThreePastTheFirstColon)
    {
        struct Case { const char* text; const char* serial; };

        // The serial starts three characters past the first colon and is at most ten characters
        // long, cut short where the text ends. For "HLV:SN12:34567890" the colon is at 3, so
        // reading starts at 6 and gives "12:3456789". Without a colon, reading starts at index 2,
        // as if the colon sat at -1 (-1 + 3 = 2): "HLV" gives "V" and the alphabet gives
        // "cdefghijkl".
        const Case cases[] = {
            { "HLV:SN1234567890", "1234567890" },
            { "HLV:SN1234567890EXTRA", "1234567890" },     // cut after ten
            { "HLV:SN12", "12" },                          // cut where the text ends
            { "HLV:SN", "" },
            { "HLV:", "" },                                // ends before c + 3
            { "HLV", "V" },                                // no colon: characters 2 to 11
            { "abcdefghijklmnop", "cdefghijkl" },
            { ":ab1234567890", "1234567890" },             // colon first
            { "HLV:SN12:34567890", "12:3456789" },         // only the first colon counts
            { "", "" },
        };

        for (const auto& c : cases)
        {
            SCOPED_TRACE (c.text);
            EXPECT_EQ (Discovery::serialFromReply (c.text), juce::String (c.serial));
        }
    }

    TEST (DiscoveryReply, IsReadFromTheFirst511BytesOnly)
    {
        // Builds 600 bytes with " HLV " starting at offset. The blank sits at offset, the name at
        // offset+1 to offset+3, and the character after it at offset+4.
        const auto withNameAt = [] (std::size_t offset)
        {
            std::string bytes (offset, '.');
            bytes += " HLV ";
            bytes.resize (600, '.');
            return bytes;
        };

        // Only bytes 0 to 510 are read. With offset 505 the name sits at 506 to 508 and its
        // follower at 509, all inside. With 508 the name reaches index 511, so only "HL" is left
        // inside the window and the check fails.
        struct Case { std::size_t offset; bool passes; };

        // The name must end (with the character after it) inside the first 511 bytes.
        const Case cases[] = { { 100, true }, { 505, true }, { 508, false }, { 520, false } };

        for (const auto& c : cases)
        {
            SCOPED_TRACE (c.offset);
            const auto bytes = withNameAt (c.offset);
            EXPECT_EQ (Discovery::readReply (bytes.data(), bytes.size(), "HLV").fromExpectedDevice, c.passes);
        }

        // The zero at byte 2 ends the text at "xx", so the name after it is never seen, although
        // it lies well inside the window.
        const std::string zeroCut ("xx\0HLV:SN1234567890", 19);
        const auto cut = Discovery::readReply (zeroCut.data(), zeroCut.size(), "HLV");
        EXPECT_FALSE (cut.fromExpectedDevice);

        // A well-formed reply both passes the name check and yields its ten-digit serial.
        const std::string unit ("HLV:SN1234567890");
        const auto reply = Discovery::readReply (unit.data(), unit.size(), "HLV");
        EXPECT_TRUE (reply.fromExpectedDevice);
        EXPECT_EQ (reply.serial, juce::String ("1234567890"));
    }

    //==============================================================================
    Platform::NetworkInterface row (const char* address, const char* mask, juce::uint32 broadcast = 1)
    {
        // Builds one up interface row named "eth". The broadcast argument only marks whether the
        // system reports a broadcast address: nonzero means it does, 0 means it does not.
        Platform::NetworkInterface entry;
        entry.name = "eth";
        entry.address = *Platform::parseIpv4 (address);
        entry.netmask = *Platform::parseIpv4 (mask);
        entry.broadcast = broadcast;
        entry.isUp = true;
        return entry;
    }

    TEST (DiscoveryTargets, OneAddressPerSweptRowInTableOrder)
    {
        auto loopback = row ("127.0.0.1", "255.0.0.0");
        loopback.isLoopback = true;

        auto down = row ("10.0.0.5", "255.0.0.0");
        down.isUp = false;

        auto tunnel = row ("10.8.0.2", "255.255.255.255", 0);
        tunnel.isPointToPoint = true;
        tunnel.peer = *Platform::parseIpv4 ("10.8.0.1");

        // The system's own broadcast field only says whether there is one:
        // the address asked is computed from the mask.
        auto odd = row ("192.168.7.20", "255.255.255.0", *Platform::parseIpv4 ("192.168.7.127"));

        struct Case
        {
            const char* what;
            Platform::InterfaceTable table;
            std::vector<const char*> targets;
        };

        const Case cases[] = {
            { "with a broadcast address", { row ("192.168.1.20", "255.255.255.0") }, { "192.168.1.255" } },
            { "without one", { row ("192.168.1.20", "255.255.255.0", 0) }, { "192.168.1.0" } },
            { "a /16 network", { row ("10.1.2.3", "255.255.0.0") }, { "10.1.255.255" } },
            { "another broadcast field", { odd }, { "192.168.7.255" } },
            { "loopback, down and point-to-point are not asked", { loopback, down, tunnel }, {} },
            { "two rows of one network are both asked, in order",
              { row ("10.201.1.1", "255.255.255.0"), loopback, row ("10.201.2.1", "255.255.255.0"), row ("10.201.1.100", "255.255.255.0") },
              { "10.201.1.255", "10.201.2.255", "10.201.1.255" } },
            { "no rows", {}, {} },
        };

        for (const auto& c : cases)
        {
            SCOPED_TRACE (c.what);
            std::vector<juce::String> got;

            // Targets come back as numeric addresses and are formatted as dotted quads for
            // comparison.
            for (const auto target : Discovery::sweepTargets (c.table))
                got.push_back (Platform::formatIpv4 (target));

            std::vector<juce::String> expected (c.targets.begin(), c.targets.end());
            EXPECT_EQ (got, expected);
        }
    }

    //==============================================================================
    TEST (DeviceListTree, IsRebuiltWholeInListOrder)
    {
        juce::ValueTree list (ids::DEVICE_IP_LIST);
        // Seeds a stale entry, which the next write must remove rather than keep.
        KSW::writeDeviceList (list, { { "10.0.0.9", "9" } });

        const KSW::DeviceList units { { "10.0.0.3", "3333333333" }, { "10.0.0.1", "1111111111" }, { "10.0.0.2", "" } };
        // writeDeviceList replaces every child rather than merging. The order follows the list,
        // and each DEVICE_IP child carries exactly two properties, even when the serial is empty.
        KSW::writeDeviceList (list, units);

        ASSERT_EQ (list.getNumChildren(), 3);

        for (int i = 0; i < 3; ++i)
        {
            EXPECT_TRUE (list.getChild (i).hasType (ids::DEVICE_IP));
            EXPECT_EQ (list.getChild (i).getNumProperties(), 2);
        }

        EXPECT_EQ (KSW::readDeviceList (list), units);

        // An empty list clears every child.
        KSW::writeDeviceList (list, {});
        EXPECT_EQ (list.getNumChildren(), 0);
    }
} // namespace
