#include "plugin/editor/EditorSettingsFile.h"

#include "plugin/core/SafeXml.h"

#include <cstring>

namespace EditorSettingsFile
{
    void makeSafeToRead (const juce::File& file)
    {
        if (! file.existsAsFile())
            return;

        juce::MemoryBlock bytes;

        if (file.getSize() > static_cast<juce::int64> (Persistence::maximumDocumentBytes) || ! file.loadFileAsData (bytes))
        {
            file.deleteFile();
            return;
        }

        const auto text = Persistence::decodeUtf8 (bytes.getData(), bytes.getSize());

        // Our settings are one level of values below the root. The reader
        // writes a value held as elements back out as text on one line; an
        // element below the value's own child that follows text, empty or
        // not, is written as if on lines of its own, through a null line
        // ending. So nothing deeper than a value's own children is let
        // through.
        constexpr int deepestLevel = 3;

        if (! Persistence::isPlainXmlDocument (text, deepestLevel))
        {
            file.deleteFile();
            return;
        }

        const auto* utf8 = text.toRawUTF8();
        const auto length = std::strlen (utf8);

        if (length == bytes.getSize() && std::memcmp (utf8, bytes.getData(), length) == 0)
            return;

        if (! Persistence::replaceFileAtomically (file, juce::MemoryBlock (utf8, length)))
            file.deleteFile();
    }
} // namespace EditorSettingsFile
