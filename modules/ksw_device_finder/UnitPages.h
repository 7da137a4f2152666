#pragma once

#include <juce_core/juce_core.h>

#include <optional>

// Reading a unit's pages as the device finder does: the whole raw reply
// (status line, headers and body) as text. No network here, so every rule
// can be fed with exact bytes.
namespace KSW::UnitPages
{
    // An identity page shorter than this (in characters, not bytes) is
    // no identity page.
    constexpr int minimumIdentityLength = 200;

    // The status code of a leading "HTTP/x.y NNN" status line; 0 without one.
    int statusCodeOf (const juce::String& reply);

    // The unit has no such page: a 404 status line, or "Error 404" in the
    // page. "404" anywhere else (a header, the reason phrase of a 200 reply,
    // a Content-Length of 404, a serial that holds those digits) says
    // nothing.
    bool isNotFound (const juce::String& reply);

    // The identity page "/dinfo".
    struct IdentityPage
    {
        bool notFound = false;
        bool tooShort = false;
        int length = 0;                       // in characters

        // The text after the first `SNR: "` up to the next double quotation
        // mark, possibly empty; none without the marker or the closing mark.
        std::optional<juce::String> serial;

        bool usable() const noexcept { return ! notFound && ! tooShort; }
    };

    IdentityPage readIdentityPage (const juce::String& reply);

    // Whether a usable identity page is the expected unit.
    enum class Identity
    {
        expectedUnit = 1,    // holds the device name (or none is expected) and the stored serial (or none is stored)
        otherSerial = 2,     // holds the device name but not the stored serial
        notExpected = -1     // lacks the device name
    };

    // Both texts are looked for anywhere in the reply, case-sensitively;
    // the serial also outside the serial marker.
    Identity matchIdentity (const juce::String& reply, const juce::String& deviceName, const juce::String& storedSerial);

    // The info page "/info".
    struct InfoPort
    {
        enum class Outcome
        {
            port,        // `port` holds the number read at the port's place (0 when no digits stood there)
            nothingRead, // the reply ends right where the number would start: 0, nothing to publish
            failed       // a server error, no "port" after the first character, or a number that is no port
        };

        Outcome outcome = Outcome::failed;
        int port = 0;
    };

    // The number is read from the five characters that start seven after the
    // first "port" of the page (the key's closing quotation mark, the colon
    // and one blank are skipped) the way a C text-to-long conversion reads
    // it: leading white space, an optional sign, digits. A number outside
    // 0..65535, or one that runs on past the five characters, is a failure,
    // never a cut-down port; so is a reply that says the page is missing.
    InfoPort readInfoPort (const juce::String& reply);
} // namespace KSW::UnitPages
