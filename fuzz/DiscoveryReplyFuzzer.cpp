// A discovery reply as any peer on the network may send it: up to the
// datagram size, any bytes.

#include "fuzz/FuzzSupport.h"
#include "modules/ksw_broadcast/DiscoveryProtocol.h"

namespace Discovery = KSW::Discovery;

extern "C" int LLVMFuzzerInitialize (int*, char***)
{
    FuzzSupport::requireOnlyLoopback();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    const juce::String deviceName ("HLV");
    const auto reply = Discovery::readReply (data, size, deviceName);

    // What the reply was read from: no more than a reply can hold, and
    // nothing after a zero byte.
    const auto text = Discovery::replyText (data, juce::jmin (size, Discovery::maximumReplyBytes));
    FuzzSupport::expect (text.length() <= (int) Discovery::maximumReplyBytes, "a reply is cut to its maximum length");

    FuzzSupport::expect (reply.serial.length() <= 10, "a reply's serial has at most ten characters");
    FuzzSupport::expect (text.contains (reply.serial), "a reply's serial is part of the reply");
    FuzzSupport::expect (! reply.fromExpectedDevice || text.contains (deviceName),
                         "a reply from the expected device holds its name");
    FuzzSupport::expect (reply.fromExpectedDevice == Discovery::containsWholeWord (text, deviceName),
                         "the device check reads the same text");
    return 0;
}
