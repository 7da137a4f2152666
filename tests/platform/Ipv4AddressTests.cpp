/*
 * Checks the text form of IPv4 addresses and how SocketHandle owns a descriptor. parseIpv4 must
 * accept exactly four plain decimal octets and return the host-order value, and formatIpv4 must
 * print that value back unchanged. The handle tests follow real sockets through move construction,
 * move assignment, self-move, destruction and release, using fcntl to check whether each
 * descriptor is still open.
 */
#include <gtest/gtest.h>

#include "platform/Sockets.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{
    using Platform::formatIpv4;
    using Platform::parseIpv4;

    TEST (PlatformIpv4Text, DottedQuadsParseAndPrintBack)
    {
        const struct
        {
            const char* text;
            juce::uint32 value;
        } cases[] = {
            { "0.0.0.0", 0x00000000u },
            { "127.0.0.1", 0x7f000001u },
            { "192.168.1.20", 0xc0a80114u },
            { "10.0.0.255", 0x0a0000ffu },
            { "255.255.255.255", 0xffffffffu },
        };

        for (const auto& c : cases)
        {
            SCOPED_TRACE (c.text);
            const auto parsed = parseIpv4 (c.text);
            ASSERT_TRUE (parsed.has_value());
            EXPECT_EQ (*parsed, c.value);
            // Printing must give back the identical text, so the table holds only canonical forms.
            EXPECT_EQ (formatIpv4 (c.value), juce::String (c.text));
        }
    }

    // Everything the system's lenient parsers would turn into some address
    // (short forms, octal, hex, names) must be refused: the product only
    // ever talks to the address it was given.
    TEST (PlatformIpv4Text, AnythingButFourPlainOctetsIsNoAddress)
    {
        const char* const notAddresses[] = {
            "", "abc", "localhost", "::1", "256.1.1.1", "1.2.3.256", "1.2.3", "1.2.3.4.5", "127.1",
            "01.2.3.4", "1.2.3.00", "0x7f.0.0.1", " 1.2.3.4", "1.2.3.4 ", "1..3.4", "1.2.3.", ".1.2.3",
            "-1.2.3.4", "+1.2.3.4", "1.2.3.4:80", "1234.1.1.1", "1.2.3.4\n",
        };

        for (const auto* text : notAddresses)
        {
            SCOPED_TRACE (juce::String ("\"") + text + "\"");
            EXPECT_FALSE (parseIpv4 (text).has_value());
        }
    }

    // The probes cover both ends of the range whose first octet is 0, the first address past it,
    // and loopback.
    TEST (PlatformIpv4Text, ThisNetworkRangeIsRecognised)
    {
        EXPECT_TRUE (Platform::isThisNetworkAddress (0x00000000u));
        EXPECT_TRUE (Platform::isThisNetworkAddress (0x00ffffffu));
        EXPECT_FALSE (Platform::isThisNetworkAddress (0x01000000u));
        EXPECT_FALSE (Platform::isThisNetworkAddress (0x7f000001u));
    }

    bool isOpenDescriptor (int fd)
    {
        // F_GETFD returns -1 on a descriptor that is not open, so this tells a closed socket from
        // a live one without reading or writing it.
        return ::fcntl (fd, F_GETFD) != -1;
    }

    TEST (PlatformSocketHandle, ClosesExactlyOnceWhateverHappensToIt)
    {
        const int first = ::socket (AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const int second = ::socket (AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE (first, 0);
        ASSERT_GE (second, 0);

        {
            // Moving out must leave the source not valid and the target holding the same
            // descriptor number.
            Platform::SocketHandle a (first);
            Platform::SocketHandle moved (std::move (a));
            EXPECT_FALSE (a.isValid());
            EXPECT_EQ (moved.get(), first);

            Platform::SocketHandle b (second);
            moved = std::move (b);   // closes `first`, now owns `second`
            EXPECT_FALSE (isOpenDescriptor (first));
            EXPECT_TRUE (isOpenDescriptor (second));
            EXPECT_FALSE (b.isValid());

            auto& same = moved;
            moved = std::move (same);   // self-move keeps it
            EXPECT_TRUE (isOpenDescriptor (second));
        }

        // Leaving the scope closes second exactly once, through moved, since a and b had already
        // given up ownership.
        EXPECT_FALSE (isOpenDescriptor (second));

        const int third = ::socket (AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE (third, 0);
        {
            Platform::SocketHandle owner (third);
            // release hands the descriptor back and leaves the handle empty, so its destructor
            // must not close it; the test closes it itself.
            EXPECT_EQ (owner.release(), third);
        }
        EXPECT_TRUE (isOpenDescriptor (third));
        ::close (third);
    }
} // namespace
