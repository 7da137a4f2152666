// A unit's (or any web server's) whole reply to "/dinfo" or "/info": status
// line, headers and body, any bytes, decoded the way the HTTP client hands
// it to the device finder.

#include "fuzz/FuzzSupport.h"
#include "modules/ksw_device_finder/UnitPages.h"
#include "platform/Sockets.h"

namespace Pages = KSW::UnitPages;

extern "C" int LLVMFuzzerInitialize (int*, char***)
{
    FuzzSupport::requireOnlyLoopback();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    Platform::HttpGetResult result;
    result.status = Platform::HttpGetStatus::replied;
    result.raw = juce::MemoryBlock (data, size);
    const auto reply = result.text();

    // Zero stands for a reply with no status read; any other code must have at most three digits
    // and come from a reply that begins with "HTTP/".
    const auto status = Pages::statusCodeOf (reply);
    FuzzSupport::expect (status >= 0 && status <= 999, "a status code has at most three digits");
    FuzzSupport::expect (status == 0 || reply.startsWith ("HTTP/"), "a status code comes from a leading status line");

    const auto page = Pages::readIdentityPage (reply);
    // The page's length is the reply's length in characters, and tooShort is set exactly when that
    // length is under the minimum.
    FuzzSupport::expect (page.length == reply.length(), "the identity page's length is its length in characters");
    FuzzSupport::expect (page.tooShort == (page.length < Pages::minimumIdentityLength), "a short page is one under the minimum");
    FuzzSupport::expect (page.notFound == Pages::isNotFound (reply), "the identity page's 404 is the reply's");

    // A serial that was read holds no quotation mark and appears literally in the reply as SNR:
    // "<serial>".
    if (page.serial.has_value())
    {
        FuzzSupport::expect (! page.serial->containsChar ('"'), "a serial ends at the first quotation mark");
        FuzzSupport::expect (reply.contains ("SNR: \"" + *page.serial + "\""), "a serial stands between its marker and a quotation mark");
    }

    // The page's own serial is passed as the stored one, or an empty text when none was read.
    const auto storedSerial = page.serial.value_or (juce::String());
    const auto identity = Pages::matchIdentity (reply, "HLV", storedSerial);
    FuzzSupport::expect (identity == Pages::Identity::notExpected || reply.contains ("HLV"),
                         "an expected unit's page holds the device name");

    // With a serial read and "HLV" in the reply, matching must give expectedUnit.
    if (page.serial.has_value() && reply.contains ("HLV"))
        FuzzSupport::expect (identity == Pages::Identity::expectedUnit, "a page holding the name and its own serial is the expected unit");

    const auto info = Pages::readInfoPort (reply);

    // A port read from "/info" lies between 0 and 65535; any other outcome leaves it at 0.
    if (info.outcome == Pages::InfoPort::Outcome::port)
        FuzzSupport::expect (info.port >= 0 && info.port <= 65535, "a port read from \"/info\" is a UDP port");
    else
        FuzzSupport::expect (info.port == 0, "no port read leaves the port at 0");

    return 0;
}
