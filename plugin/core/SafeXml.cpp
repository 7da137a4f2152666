#include "plugin/core/SafeXml.h"

#include <atomic>
#include <cstring>

namespace Persistence
{
    namespace
    {
        //==============================================================================
        // A forward reader over the text's UTF-8 bytes. Every character with
        // a meaning in XML is ASCII, and the bytes of a multi-byte character
        // never are, so the check can work on bytes.
        class PlainXmlCheck
        {
        public:
            PlainXmlCheck (const char* textToCheck, size_t numBytes, int maxDepthAllowed)
                : text (textToCheck), size (numBytes), maxDepth (maxDepthAllowed)
            {
            }

            bool isPlainDocument()
            {
                skipWhitespace();

                if (at ("<?xml") && ! skipPast ("?>", 5))
                    return false;

                if (! skipMisc())
                    return false;

                if (! at ("<") || at ("<!") || at ("</"))
                    return false;

                return readRootElement();
            }

        private:
            static bool isWhitespace (char c) noexcept
            {
                return c == ' ' || c == '\t' || c == '\r' || c == '\n';
            }

            // The parser's own name characters, ASCII only: a name with any
            // other character is refused rather than guessed at.
            static bool isNameCharacter (char c) noexcept
            {
                return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
                       || c == '_' || c == '-' || c == ':' || c == '.';
            }

            static bool isDigit (char c) noexcept { return c >= '0' && c <= '9'; }

            static bool isHexDigit (char c) noexcept
            {
                return isDigit (c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
            }

            bool atEnd() const noexcept { return pos >= size; }

            bool at (const char* literal) const noexcept
            {
                const auto length = std::strlen (literal);
                return size - pos >= length && std::memcmp (text + pos, literal, length) == 0;
            }

            bool atIgnoringCase (const char* literal) const noexcept
            {
                const auto length = std::strlen (literal);

                if (size - pos < length)
                    return false;

                for (size_t i = 0; i < length; ++i)
                    if (juce::CharacterFunctions::toLowerCase ((juce::juce_wchar) (unsigned char) text[pos + i])
                        != (juce::juce_wchar) (unsigned char) literal[i])
                        return false;

                return true;
            }

            void skipWhitespace() noexcept
            {
                while (! atEnd() && isWhitespace (text[pos]))
                    ++pos;
            }

            // Moves past the first `terminator` found at least `offset` bytes on.
            bool skipPast (const char* terminator, size_t offset) noexcept
            {
                const auto length = std::strlen (terminator);

                for (auto p = pos + offset; p + length <= size; ++p)
                {
                    if (std::memcmp (text + p, terminator, length) == 0)
                    {
                        pos = p + length;
                        return true;
                    }
                }

                return false;
            }

            // Whitespace, comments and processing instructions, which the
            // parser skips wherever it skips whitespace.
            bool skipMisc() noexcept
            {
                for (;;)
                {
                    skipWhitespace();

                    if (at ("<!--"))
                    {
                        if (! skipPast ("-->", 4))
                            return false;
                    }
                    else if (at ("<?"))
                    {
                        if (! skipPast ("?>", 2))
                            return false;
                    }
                    else
                    {
                        return true;
                    }
                }
            }

            bool readName() noexcept
            {
                const auto start = pos;

                while (! atEnd() && isNameCharacter (text[pos]))
                    ++pos;

                return pos > start;
            }

            // At '&': one of the predefined entities or a character reference.
            bool readEntity() noexcept
            {
                ++pos;

                for (auto* name : { "amp;", "quot;", "apos;", "lt;", "gt;" })
                {
                    if (atIgnoringCase (name))
                    {
                        pos += std::strlen (name);
                        return true;
                    }
                }

                if (! at ("#"))
                    return false;

                ++pos;
                const bool hex = at ("x") || at ("X");

                if (hex)
                    ++pos;

                const size_t maxDigits = hex ? 8 : 12;
                size_t digits = 0;

                while (! atEnd() && (hex ? isHexDigit (text[pos]) : isDigit (text[pos])))
                {
                    if (++digits > maxDigits)
                        return false;

                    ++pos;
                }

                if (digits == 0 || ! at (";"))
                    return false;

                ++pos;
                return true;
            }

            bool readQuotedValue() noexcept
            {
                const auto quote = text[pos];
                ++pos;

                while (! atEnd())
                {
                    const auto c = text[pos];

                    if (c == quote)
                    {
                        ++pos;
                        return true;
                    }

                    if (c == '&')
                    {
                        if (! readEntity())
                            return false;
                    }
                    else
                    {
                        ++pos;
                    }
                }

                return false;
            }

            enum class TagEnd { failed, opened, closed };

            // At '<' followed by a name: the name and the attributes.
            TagEnd readStartTag() noexcept
            {
                ++pos;

                if (! readName())
                    return TagEnd::failed;

                for (;;)
                {
                    skipWhitespace();

                    if (at ("/>"))
                    {
                        pos += 2;
                        return TagEnd::closed;
                    }

                    if (at (">"))
                    {
                        ++pos;
                        return TagEnd::opened;
                    }

                    if (atEnd() || ! isNameCharacter (text[pos]))
                        return TagEnd::failed;

                    readName();
                    skipWhitespace();

                    if (! at ("="))
                        return TagEnd::failed;

                    ++pos;
                    skipWhitespace();

                    if (! (at ("\"") || at ("'")) || ! readQuotedValue())
                        return TagEnd::failed;
                }
            }

            // Iterative, so that the check itself never recurses.
            bool readRootElement() noexcept
            {
                int depth = 0;

                for (;;)
                {
                    // At '<' followed by a name.
                    const auto end = readStartTag();

                    if (end == TagEnd::failed)
                        return false;

                    // An empty element is a level too: the framework's
                    // writer reaches it just like one with content.
                    if (depth + 1 > maxDepth)
                        return false;

                    if (end == TagEnd::opened)
                        ++depth;

                    if (depth == 0)
                        return true;

                    // Element content up to the next start tag, or to the
                    // close tag that ends the root.
                    for (;;)
                    {
                        if (atEnd())
                            return false;

                        const auto c = text[pos];

                        if (c == '&')
                        {
                            if (! readEntity())
                                return false;

                            continue;
                        }

                        if (c != '<')
                        {
                            ++pos;
                            continue;
                        }

                        if (at ("<!--"))
                        {
                            if (! skipPast ("-->", 4))
                                return false;
                        }
                        else if (at ("<![CDATA["))
                        {
                            if (! skipPast ("]]>", 9))
                                return false;
                        }
                        else if (at ("<?"))
                        {
                            // The framework's parser never returns when text
                            // follows an instruction inside an element, and
                            // nothing we write puts one there.
                            return false;
                        }
                        else if (at ("</"))
                        {
                            // The parser ends the element at the next '>',
                            // whatever stands before it.
                            pos += 2;

                            while (! atEnd() && text[pos] != '>')
                                if (text[pos++] == '<')
                                    return false;

                            if (atEnd())
                                return false;

                            ++pos;

                            if (--depth == 0)
                                return true;
                        }
                        else if (pos + 1 < size && isNameCharacter (text[pos + 1]))
                        {
                            break;   // a child element
                        }
                        else
                        {
                            return false;
                        }
                    }
                }
            }

            const char* text;
            size_t size;
            int maxDepth;
            size_t pos = 0;
        };
    } // namespace


    bool isPlainXmlDocument (const juce::String& text, int maxDepth)
    {
        const auto* utf8 = text.toRawUTF8();
        return PlainXmlCheck (utf8, std::strlen (utf8), maxDepth).isPlainDocument();
    }

    std::unique_ptr<juce::XmlElement> parsePlainXml (const juce::String& text)
    {
        if (! isPlainXmlDocument (text))
            return nullptr;

        return juce::parseXML (text);
    }

    bool replaceFileAtomically (const juce::File& target, const juce::MemoryBlock& bytes)
    {
        if (target == juce::File() || target.isDirectory())
            return false;

        // Hosts save from any thread, several instances at once: the name is
        // unique within the process by the count and across processes by a
        // generator of this call's own (the framework's shared one is not
        // safe to draw from on several threads).
        static std::atomic<juce::uint32> writesStarted { 0 };
        const auto temporary = target.getSiblingFile ("." + target.getFileName() + "."
                                                      + juce::String::toHexString (static_cast<int> (++writesStarted)) + "-"
                                                      + juce::String::toHexString (juce::Random().nextInt64())
                                                      + ".tmp");
        bool written = false;

        // The stream would append to a file that is already there.
        if (temporary.exists() && ! temporary.deleteFile())
            return false;

        {
            juce::FileOutputStream out (temporary);

            if (out.openedOk())
            {
                written = out.write (bytes.getData(), bytes.getSize());
                out.flush();
                written = written && out.getStatus().wasOk();
            }
        }

        // Renamed within one folder, so the old file is replaced in one step.
        if (written && temporary.replaceFileIn (target))
            return true;

        temporary.deleteFile();
        return false;
    }
} // namespace Persistence
