#pragma once

#include <juce_core/juce_core.h>

// The editor settings file is read by the framework's settings reader, whose
// XML parser reads past the end of its buffer at a damaged UTF-8 sequence
// and expands entities of a document type, and it writes a value nested
// deeply in elements through a null pointer. The file is the user's and may
// have been damaged or edited by hand, so it is checked before that reader
// ever sees it.
namespace EditorSettingsFile
{
    // Leaves a plain XML document in valid UTF-8 as it is; rewrites one with
    // damaged sequences with each bad byte as U+FFFD (every setting kept);
    // removes anything else, which the reader could not have used and which
    // the next save replaces anyway.
    void makeSafeToRead (const juce::File& file);
} // namespace EditorSettingsFile
