#pragma once

#include "platform/Utf8Text.h"

#include <juce_core/juce_core.h>

#include <memory>

// Reading XML that came from outside the running instance: a host's saved
// project, a preset file, an older product's preset. Such text may be cut
// short, damaged or made up on purpose, so it is checked before the
// framework's parser sees it: that parser recurses once per level of
// nesting, expands entities declared in a document type, and reads the
// bytes of a damaged UTF-8 sequence past the end of its buffer.
namespace Persistence
{
    // Nothing we store comes close; anything larger is refused unread.
    constexpr size_t maximumDocumentBytes = 16 * 1024 * 1024;

    // Our trees are three levels deep; an older preset a few more.
    constexpr int maximumElementDepth = 32;

    using Platform::decodeUtf8;

    // True when `text` is a plain XML document that the framework's parser
    // reads exactly as written: an optional declaration, comments and
    // processing instructions, and one root element no deeper than
    // `maxDepth`, whose attributes are quoted and whose entity references
    // are the five predefined ones or character references. Anything after
    // the root element is not looked at (the parser ignores it too).
    // Document types are refused.
    bool isPlainXmlDocument (const juce::String& text, int maxDepth = maximumElementDepth);

    // The root element of `text`, or nullptr when the text is no plain XML
    // document (see above) or does not parse.
    std::unique_ptr<juce::XmlElement> parsePlainXml (const juce::String& text);

    // Writes `bytes` to `target` through a hidden temporary file in the same
    // folder that is then renamed over the target, so that a reader sees the
    // old file or the new one, never a part. The temporary file is removed
    // when anything fails. True when the target holds the new bytes.
    bool replaceFileAtomically (const juce::File& target, const juce::MemoryBlock& bytes);
} // namespace Persistence
