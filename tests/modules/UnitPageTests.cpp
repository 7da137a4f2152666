/*
 * Checks the pure page readers against hand-built HTTP replies. Each parameterised suite feeds raw
 * reply bytes, padded by pageOf to a chosen character count, through utf8 into one reader:
 * readIdentityPage, matchIdentity or readInfoPort. The suite then compares the result with a table
 * row. A plain loop checks statusCodeOf. The tables fix the edge cases: the 200-character minimum,
 * where "404" counts as not found, where markers and ports are looked for, and how short, long or
 * cut-off numbers end.
 */
#include "UnitTestSupport.h"

#include "modules/ksw_device_finder/UnitPages.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

namespace
{
    namespace Pages = KSW::UnitPages;

    // Passes the byte count explicitly, so the reply is read as UTF-8 whole; a multi-byte filler
    // then counts as one character on the reader's side.
    juce::String utf8 (const std::string& bytes)
    {
        return juce::String::fromUTF8 (bytes.data(), (int) bytes.size());
    }

    using UnitTestSupport::pageOf;

    // The head ends in an empty CRLF line, which is where the cases expect the body to begin.
    const std::string okHead = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\n\r\n";
    // Holds the device name "HLV" and one SNR marker, so the same body serves as a usable page, a
    // matching page and a 404 carrier.
    const std::string identityBody = "<html><h1>HLV</h1><pre>DEVICE: \"HLV\"\nSNR: \"1234567890\"\n</pre>";

    //==========================================================================
    struct IdentityCase
    {
        const char* name;
        std::string reply;
        // Expected usable(): the cases make it false for under 200 characters, for any not-found
        // reply and for an empty reply.
        bool usable;
        bool notFound;
        // nullopt means no serial is expected at all, as distinct from an empty serial between the
        // quotes.
        std::optional<std::string> serial;
    };

    // Makes gtest print the case name instead of dumping the raw reply bytes.
    void PrintTo (const IdentityCase& c, std::ostream* out) { *out << c.name; }

    class IdentityPageReading : public ::testing::TestWithParam<IdentityCase> {};

    TEST_P (IdentityPageReading, FindsTheSerialAndTheFlaws)
    {
        const auto& c = GetParam();
        const auto page = Pages::readIdentityPage (utf8 (c.reply));

        EXPECT_EQ (page.usable(), c.usable);
        EXPECT_EQ (page.notFound, c.notFound);
        ASSERT_EQ (page.serial.has_value(), c.serial.has_value());

        if (c.serial.has_value())
        {
            EXPECT_EQ (page.serial->toStdString(), *c.serial);
        }
    }

    // 200 characters is the floor: the two CountsCharacters rows pad to 199 and 200 characters
    // with a multi-byte filler, so a byte count would pass both. "404" means not found only as a
    // leading status code or as "Error 404" in the body. It does not count in a header, in the
    // reason phrase, inside a serial, or anywhere when the head never ends with a blank line. A
    // 500 status leaves the page usable, and the serial is still read from not-found pages.
    const IdentityCase identityCases[] = {
        { "Exactly200Characters", pageOf (okHead, identityBody, 200), true, false, "1234567890" },
        { "Only199Characters", pageOf (okHead, identityBody, 199), false, false, "1234567890" },
        { "CountsCharactersNotBytes200", pageOf (okHead, identityBody, 200, "\xc3\xa9"), true, false, "1234567890" },
        { "CountsCharactersNotBytes199", pageOf (okHead, identityBody, 199, "\xc3\xa9"), false, false, "1234567890" },
        { "EmptySerial", pageOf (okHead, "HLV SNR: \"\" more", 300), true, false, "" },
        { "MarkerWithoutClosingQuote", pageOf (okHead, "HLV SNR: \"1234567890", 300), true, false, std::nullopt },
        { "NoMarker", pageOf (okHead, "HLV SNR 1234567890", 300), true, false, std::nullopt },
        { "MarkerWithoutBlankIsNoMarker", pageOf (okHead, "HLV SNR:\"1234567890\"", 300), true, false, std::nullopt },
        { "FirstMarkerCounts", pageOf (okHead, "HLV SNR: \"111\" SNR: \"222\"", 300), true, false, "111" },
        { "NotFoundStatusLine", pageOf ("HTTP/1.1 404 Not Found\r\n\r\n", identityBody, 300), false, true, "1234567890" },
        { "ErrorTextInThePage", pageOf (okHead, "<h1>Error 404</h1>" + identityBody, 300), false, true, "1234567890" },
        { "ContentLengthOf404", pageOf ("HTTP/1.1 200 OK\r\nContent-Length: 404\r\n\r\n", identityBody, 300), true, false, "1234567890" },
        { "ErrorTextInAHeaderOfAGoodPage", pageOf ("HTTP/1.1 200 OK\r\nX-Error: Error 404\r\n\r\n", identityBody, 300), true, false, "1234567890" },
        { "ErrorTextInTheReasonPhrase", pageOf ("HTTP/1.1 200 OK, no Error 404\r\n\r\n", identityBody, 300), true, false, "1234567890" },
        { "ErrorTextInAReplyWithoutAHead", pageOf ("", "<h1>Error 404</h1>" + identityBody, 300), false, true, "1234567890" },
        { "ErrorTextInAPageAfterBareLineFeeds", pageOf ("HTTP/1.1 200 OK\nX-Note: x\n\n", "<h1>Error 404</h1>" + identityBody, 300), false, true, "1234567890" },
        { "ErrorTextInAHeadThatNeverEnds", pageOf ("HTTP/1.1 200 OK\r\nX-Error: Error 404\r\n", identityBody, 300), true, false, "1234567890" },
        { "SerialHolding404", pageOf (okHead, "HLV SNR: \"4040440404\"", 300), true, false, "4040440404" },
        { "StatusCode4040IsNo404", pageOf ("HTTP/1.1 4040 Odd\r\n\r\n", identityBody, 300), true, false, "1234567890" },
        { "ServerErrorIsNotExamined", pageOf ("HTTP/1.1 500 Internal Server Error\r\n\r\n", identityBody, 300), true, false, "1234567890" },
        { "EmptyReply", "", false, false, std::nullopt },
    };

    // The lambda names each instance after its case, so the names must stay unique and hold only
    // identifier characters.
    INSTANTIATE_TEST_SUITE_P (Pages, IdentityPageReading, ::testing::ValuesIn (identityCases),
                              [] (const auto& testCase) { return std::string (testCase.param.name); });

    //==========================================================================
    struct MatchCase
    {
        const char* name;
        std::string reply;
        const char* deviceName;
        const char* storedSerial;
        Pages::Identity expected;
    };

    void PrintTo (const MatchCase& c, std::ostream* out) { *out << c.name; }

    class IdentityMatching : public ::testing::TestWithParam<MatchCase> {};

    TEST_P (IdentityMatching, ComparesNameAndStoredSerial)
    {
        const auto& c = GetParam();
        // Each row fixes deviceName and storedSerial, so the outcome rests only on what the reply
        // holds.
        EXPECT_EQ (Pages::matchIdentity (utf8 (c.reply), c.deviceName, c.storedSerial), c.expected);
    }

    // A page with the right serial but the name "ABC", which shows that a serial alone never makes
    // a match.
    const std::string otherUnitPage = pageOf (okHead, "<h1>ABC</h1>SNR: \"1234567890\"", 300);
    const std::string hlvPage = pageOf (okHead, identityBody, 300);

    // The cases expect the name to be found case-sensitively anywhere in the page. An empty device
    // name accepts any page, and an empty stored serial accepts any serial. A stored serial found
    // anywhere in the page counts, even outside the SNR marker (SerialFoundOutsideTheMarker). A
    // name without the serial gives otherSerial, and no name gives notExpected.
    const MatchCase matchCases[] = {
        { "NameAndSerial", hlvPage, "HLV", "1234567890", Pages::Identity::expectedUnit },
        { "NameAndOtherSerial", hlvPage, "HLV", "2345678901", Pages::Identity::otherSerial },
        { "NoNameButSerial", otherUnitPage, "HLV", "1234567890", Pages::Identity::notExpected },
        { "NoNameNoSerial", otherUnitPage, "HLV", "2345678901", Pages::Identity::notExpected },
        { "NameAndNoStoredSerial", hlvPage, "HLV", "", Pages::Identity::expectedUnit },
        { "NoNameAndNoStoredSerial", otherUnitPage, "HLV", "", Pages::Identity::notExpected },
        { "NoExpectedNameAcceptsAnyKind", otherUnitPage, "", "1234567890", Pages::Identity::expectedUnit },
        { "NameIsCaseSensitive", pageOf (okHead, "hlv SNR: \"1234567890\"", 300), "HLV", "", Pages::Identity::notExpected },
        { "SerialFoundOutsideTheMarker", pageOf (okHead, "HLV 2345678901 SNR: \"1\"", 300), "HLV", "2345678901", Pages::Identity::expectedUnit },
        { "SerialHolding404", pageOf (okHead, "HLV SNR: \"4040440404\"", 300), "HLV", "4040440404", Pages::Identity::expectedUnit },
    };

    INSTANTIATE_TEST_SUITE_P (Pages, IdentityMatching, ::testing::ValuesIn (matchCases),
                              [] (const auto& testCase) { return std::string (testCase.param.name); });

    //==========================================================================
    struct StatusCase
    {
        const char* reply;
        int code;
    };

    TEST (ReplyStatus, IsReadFromALeadingStatusLineOnly)
    {
        // Only a status line at the very start counts, with exactly three digits after one blank.
        // Four digits, two digits, a leading blank, a code on the second line or a header number
        // all give 0.
        const StatusCase cases[] = {
            { "HTTP/1.1 404 Not Found\r\n", 404 },
            { "HTTP/1.0 200 OK\r\n", 200 },
            { "HTTP/1.1 500", 500 },
            { "HTTP/1.1 404\r\n", 404 },
            { "HTTP/1.1 4040 Odd\r\n", 0 },
            { "HTTP/1.1 40 Short\r\n", 0 },
            { "HTTP/1.1\r\n404 Not Found", 0 },
            { " HTTP/1.1 404 Not Found", 0 },
            { "Content-Length: 404\r\n", 0 },
            { "", 0 },
        };

        // Streams the reply into the failure message, since this loop runs without per-case names.
        for (const auto& c : cases)
            EXPECT_EQ (Pages::statusCodeOf (c.reply), c.code) << c.reply;
    }

    //==========================================================================
    struct InfoCase
    {
        const char* name;
        std::string reply;
        Pages::InfoPort::Outcome outcome;
        int port;
    };

    void PrintTo (const InfoCase& c, std::ostream* out) { *out << c.name; }

    class InfoPortReading : public ::testing::TestWithParam<InfoCase> {};

    TEST_P (InfoPortReading, ReadsTheNumberAtThePortsPlace)
    {
        const auto& c = GetParam();
        const auto info = Pages::readInfoPort (utf8 (c.reply));
        EXPECT_EQ (info.outcome, c.outcome);

        // Port is compared only for the port outcome; failed and nothingRead rows carry 0 without
        // meaning.
        if (c.outcome == Pages::InfoPort::Outcome::port)
        {
            EXPECT_EQ (info.port, c.port);
        }
    }

    const std::string jsonHead = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n";
    using Outcome = Pages::InfoPort::Outcome;

    // The number is read from a fixed place one character after "port":. With no blank, "50001"
    // loses its first digit and reads as 1, while extra blanks are skipped. More than five digits,
    // values above 65535 and negatives fail, but non-digits give port 0. Only the body is
    // searched, so a head that never ends yields failed. The key needs its opening quote. A reply
    // cut before the number gives nothingRead, and one cut inside gives the digits so far.
    const InfoCase infoCases[] = {
        { "OneBlankAfterColon", jsonHead + "{\"port\": 50001, \"device\": \"HLV\"}", Outcome::port, 50001 },
        { "HighestPort", jsonHead + "{\"port\": 65535}", Outcome::port, 65535 },
        { "LongerNumberIsNoPort", jsonHead + "{\"port\": 500012}", Outcome::failed, 0 },
        { "SevenDigitsAreNoPort", jsonHead + "{\"port\": 4294967}", Outcome::failed, 0 },
        { "BlanksThenALongerNumberAreNoPort", jsonHead + "{\"port\":  424242}", Outcome::failed, 0 },
        { "NotANumberGivesZero", jsonHead + "{\"port\": \"abc\"}", Outcome::port, 0 },
        { "NoBlankStartsOneDigitLate", jsonHead + "{\"port\":50001}", Outcome::port, 1 },
        { "TwoBlanksAreSkipped", jsonHead + "{\"port\":  4242}", Outcome::port, 4242 },
        { "AbovePortRangeFails", jsonHead + "{\"port\": 65536}", Outcome::failed, 0 },
        { "FiveNinesFail", jsonHead + "{\"port\": 99999}", Outcome::failed, 0 },
        { "NegativeFails", jsonHead + "{\"port\": -5000}", Outcome::failed, 0 },
        { "ServerError", "HTTP/1.1 500 Internal Server Error\r\n\r\n{\"port\": 50001}", Outcome::failed, 0 },
        { "NotFoundStatusOverAGoodPage", "HTTP/1.1 404 Not Found\r\n\r\n{\"port\": 50001}", Outcome::failed, 0 },
        { "NotFoundPage", jsonHead + "<h1>Error 404</h1>{\"port\": 50001}", Outcome::failed, 0 },
        { "ErrorTextInAHeaderOfAGoodPage", "HTTP/1.1 200 OK\r\nX-Error: Error 404\r\n\r\n{\"port\": 50001}", Outcome::port, 50001 },
        { "PortInAHeaderIsNotThePagesPort", "HTTP/1.1 200 OK\r\nX-Transport: 65536\r\n\r\n{\"port\": 50001}", Outcome::port, 50001 },
        { "HeadThatNeverEndsHasNoPort", "HTTP/1.1 200 OK\r\nX-Transport: 4242\r\n", Outcome::failed, 0 },
        { "PortInAReplyWithoutAHead", "{\"port\": 50001}", Outcome::port, 50001 },
        { "NoPortKey", jsonHead + "{\"device\": \"HLV\"}", Outcome::failed, 0 },
        { "PortAtTheVeryStart", "port\": 50001", Outcome::failed, 0 },
        { "ReplyEndsBeforeTheNumber", jsonHead + "{\"port\": ", Outcome::nothingRead, 0 },
        { "ReplyEndsInsideTheNumber", jsonHead + "{\"port\": 50", Outcome::port, 50 },
        { "EmptyReply", "", Outcome::failed, 0 },
    };

    // Same naming scheme as the other suites; row names must be unique.
    INSTANTIATE_TEST_SUITE_P (Pages, InfoPortReading, ::testing::ValuesIn (infoCases),
                              [] (const auto& testCase) { return std::string (testCase.param.name); });
} // namespace
