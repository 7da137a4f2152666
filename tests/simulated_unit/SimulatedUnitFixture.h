#pragma once

#include "PlainClient.h"
#include "tests/support/SimulatedUnit.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

// One or two simulated units on loopback addresses of this test process,
// streaming (when switched on) to a client address of this process too.
class SimulatedUnitTest : public ::testing::Test
{
public:
    static constexpr int httpPort = 8080;
    static constexpr int streamPort = 50001;

protected:
    const std::string unitA = TestSupport::SimulatedUnit::loopbackAddress (0);
    const std::string unitB = TestSupport::SimulatedUnit::loopbackAddress (1);
    const std::string client = TestSupport::SimulatedUnit::loopbackAddress (9);
    const std::string serialA = "1234567890";
    const std::string serialB = "2345678901";

    TestSupport::SimulatedUnit sim;

    // Quiet by default: stream and announcements start only where a test
    // switches them on.
    bool startUnits (int count = 1, const std::string& extra = "stream=off,announce=off",
                     std::vector<std::string> arguments = {}, int lifetimeSeconds = 120)
    {
        TestSupport::SimulatedUnit::Options options;
        options.units.push_back ({ unitA, serialA, httpPort, streamPort, "peer=" + client + "," + extra });

        if (count > 1)
            options.units.push_back ({ unitB, serialB, httpPort, streamPort, "peer=" + client + "," + extra });

        options.extraArguments = std::move (arguments);
        options.maximumLifetimeSeconds = lifetimeSeconds;
        return sim.start (options);
    }

    // The normal identity page of unit A, for comparing faulty replies.
    std::string normalIdentityReply()
    {
        return PlainClient::get (unitA, httpPort, "/dinfo").bytes;
    }
};

// What the product takes from an identity page: the text after the first
// `SNR: "` up to the next double quotation mark.
inline std::string serialAsTheProductReadsIt (const std::string& reply)
{
    const auto marker = reply.find ("SNR: \"");

    if (marker == std::string::npos)
        return "Error";

    const auto end = reply.find ('"', marker + 6);
    return end == std::string::npos ? std::string ("Error") : reply.substr (marker + 6, end - marker - 6);
}

// What the product takes from an info page: the number in the five
// characters that start seven characters after the first "port".
inline long portAsTheProductReadsIt (const std::string& reply)
{
    const auto p = reply.find ("port");

    if (p == std::string::npos || p == 0)
        return -1;

    return std::strtol (reply.substr (p + 7, 5).c_str(), nullptr, 10);
}
