/*
 * Tests the Persistence helpers that guard reading and writing state. decodeUtf8 turns a sized
 * byte range into text without reading past it. isPlainXmlDocument and parsePlainXml accept only a
 * restricted subset of XML and must agree on every row. replaceFileAtomically writes a file so
 * that no temporary file remains and a failed write leaves nothing behind.
 */
#include <gtest/gtest.h>

#include "plugin/core/SafeXml.h"
#include "tests/support/TemporaryUserFolders.h"

namespace
{
    // Builds the deep-nesting rows; 100000 levels make a string of 700000 bytes.
    std::string repeated (const std::string& piece, int times)
    {
        std::string result;

        for (int i = 0; i < times; ++i)
            result += piece;

        return result;
    }

    juce::String decoded (const std::string& bytes)
    {
        // Passes the exact size, so the decoder goes by the length, not by a terminating zero.
        return Persistence::decodeUtf8 (bytes.data(), bytes.size());
    }

    TEST (SafeXmlText, DecodesUtf8WithoutReadingPastTheBytes)
    {
        // U+FFFD, the Unicode replacement character.
        const juce::String replacement = juce::String::charToString ((juce::juce_wchar) 0xfffd);

        struct Case
        {
            const char* description;
            std::string bytes;
            juce::String expected;
        };

        // The rows show one replacement per byte of a bad sequence: a cut three-byte sequence
        // gives two, an overlong form two, a surrogate three, and a form above U+10FFFF four. A
        // lone Latin-1 byte gives one, and a zero byte ends the text even inside the given size.
        const Case cases[] = {
            { "ASCII", "<HLV/>", "<HLV/>" },
            { "two, three and four bytes", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x8e\xb5",
              juce::String::fromUTF8 ("\xc3\xa9\xe2\x82\xac\xf0\x9f\x8e\xb5") },
            { "a sequence cut by the end", "ab\xe2\x82", "ab" + replacement + replacement },
            { "a lead byte at the very end", "ab\xf0", "ab" + replacement },
            { "a lone continuation byte", "a\x80" "b", "a" + replacement + "b" },
            { "an overlong form", "\xc0\xaf", replacement + replacement },
            { "a surrogate", "\xed\xa0\x80", replacement + replacement + replacement },
            { "beyond U+10FFFF", "\xf4\x90\x80\x80", replacement + replacement + replacement + replacement },
            { "Latin-1 text", "caf\xe9!", "caf" + replacement + "!" },
            { "text ends at a zero byte", std::string ("ab\0cd", 5), "ab" },
        };

        for (const auto& c : cases)
            EXPECT_EQ (decoded (c.bytes), c.expected) << c.description;

        // A null pointer gives empty text even with a nonzero size.
        EXPECT_EQ (Persistence::decodeUtf8 (nullptr, 4), juce::String());
    }

    TEST (SafeXmlText, TellsPlainDocumentsFromWhatTheParserWouldMisread)
    {
        struct Case
        {
            const char* description;
            std::string text;
            bool plain;
        };

        // Accepted here: a declaration; comments, instructions before the root and CDATA; entities
        // such as &amp; and &QUOT; plus decimal and hex references; quoted attributes even without
        // space between them; up to 32 levels; and anything after the root. Rejected: document
        // types and declarations, unknown, unterminated, overlong or empty references, unquoted or
        // valueless attributes, open quotes, comments or CDATA, an instruction inside an element,
        // and a root never closed.
        const Case cases[] = {
            { "declaration and root", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n\r\n<HLV a=\"1\">\r\n  <PARAM id=\"0\"/>\r\n</HLV>\r\n", true },
            { "empty root", "<HLV/>", true },
            { "comments, instructions, CDATA", "<!-- c --><?pi x?><HLV><!-- <a> --><![CDATA[<b>]]></HLV>", true },
            { "instruction inside an element", "<HLV><?pi <c>?></HLV>", false },
            { "entities and character references", "<HLV a='&amp;&QUOT;&#60;&#x3C;'>&lt;&gt;&apos;</HLV>", true },
            { "attributes without space between them", "<HLV a=\"1\"b='2'/>", true },
            { "whatever follows the root", "<HLV/><<<garbage", true },
            { "32 levels", repeated ("<a>", 32) + repeated ("</a>", 32), true },
            { "33 levels", repeated ("<a>", 33) + repeated ("</a>", 33), false },
            { "100000 levels", repeated ("<a>", 100000) + repeated ("</a>", 100000), false },
            { "document type", "<!DOCTYPE HLV><HLV/>", false },
            { "entity declarations", "<!DOCTYPE HLV [<!ENTITY a \"<b/>\">]><HLV>&a;</HLV>", false },
            { "other declaration inside", "<HLV><!ELEMENT x></HLV>", false },
            { "unknown entity", "<HLV>&nope;</HLV>", false },
            { "entity without end", "<HLV a=\"&amp\"/>", false },
            { "too long a character reference", "<HLV>&#1234567890123;</HLV>", false },
            { "empty character reference", "<HLV>&#;</HLV>", false },
            { "unquoted attribute", "<HLV a=1/>", false },
            { "attribute without value", "<HLV a/>", false },
            { "quote left open", "<HLV a=\"1/>", false },
            { "space after the angle bracket", "< HLV/>", false },
            { "name with other characters", "<H\xc3\xa9/>", false },
            { "unterminated comment", "<HLV><!-- </HLV>", false },
            { "unterminated CDATA", "<HLV><![CDATA[ </HLV>", false },
            { "root left open", "<HLV><PARAM/>", false },
            { "close tag holding an angle bracket", "<HLV></HLV<a>", false },
            { "text only", "just text", false },
            { "nothing", "", false },
            { "closing tag first", "</HLV>", false },
        };

        for (const auto& c : cases)
        {
            SCOPED_TRACE (c.description);
            // Decoded with its exact length, so the empty row stays empty and the two-byte name
            // character arrives as one non-ASCII character.
            const auto text = juce::String::fromUTF8 (c.text.data(), (int) c.text.size());

            EXPECT_EQ (Persistence::isPlainXmlDocument (text), c.plain);
            // Both must agree, so parsePlainXml returns null exactly where the plain check fails.
            EXPECT_EQ (Persistence::parsePlainXml (text) != nullptr, c.plain);
        }
    }

    TEST (SafeXmlText, PlainDocumentsParseAsWritten)
    {
        // The attribute's entity is decoded and the comment adds no text, so the sub-text is just
        // the word after it.
        const auto xml = Persistence::parsePlainXml ("<HLV a='x&amp;y'><PARAM id=\"3\" value=\"5\"/><!-- -->text</HLV>");
        ASSERT_NE (xml, nullptr);
        EXPECT_EQ (xml->getStringAttribute ("a"), juce::String ("x&y"));
        ASSERT_NE (xml->getChildByName ("PARAM"), nullptr);
        EXPECT_EQ (xml->getChildByName ("PARAM")->getIntAttribute ("value"), 5);
        EXPECT_EQ (xml->getAllSubText(), juce::String ("text"));
    }

    //==============================================================================
    TEST (AtomicFileReplacement, ReplacesTheFileInOneStepAndLeavesNothingBehind)
    {
        TestSupport::TemporaryUserFolders folders;
        const auto folder = folders.folders().roamingAppData;
        ASSERT_TRUE (folder.createDirectory());
        const auto target = folder.getChildFile ("device_settings.xml");

        EXPECT_TRUE (Persistence::replaceFileAtomically (target, juce::MemoryBlock ("first", 5)));
        EXPECT_TRUE (Persistence::replaceFileAtomically (target, juce::MemoryBlock ("second", 6)));
        EXPECT_EQ (target.loadFileAsString(), juce::String ("second"));
        // The folder holds only the target, so neither write left a temporary file.
        EXPECT_EQ (folder.findChildFiles (juce::File::findFilesAndDirectories, false, "*"), juce::Array<juce::File> { target });

        // A folder in the file's place, or no folder at all: nothing written, nothing left.
        const auto blocked = folder.getChildFile ("blocked.xml");
        ASSERT_TRUE (blocked.createDirectory());
        // Writing fails when the target is a folder, when its parent does not exist, and for a
        // default-constructed file.
        EXPECT_FALSE (Persistence::replaceFileAtomically (blocked, juce::MemoryBlock ("x", 1)));
        EXPECT_FALSE (Persistence::replaceFileAtomically (folder.getChildFile ("missing/file.xml"), juce::MemoryBlock ("x", 1)));
        EXPECT_FALSE (Persistence::replaceFileAtomically (juce::File(), juce::MemoryBlock ("x", 1)));
        // Two entries, the target and the blocked folder, so the failed writes left nothing.
        EXPECT_EQ (folder.findChildFiles (juce::File::findFilesAndDirectories, false, "*").size(), 2);
    }
} // namespace
