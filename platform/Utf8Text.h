#pragma once

#include <juce_core/juce_core.h>

#include <cstddef>

namespace Platform
{
    // `size` bytes from outside (a page, a file) as UTF-8 text, never
    // reading past them: the text ends at the first zero byte, and each byte
    // that starts no valid sequence becomes U+FFFD. The framework's strings
    // assume valid UTF-8 and would otherwise step over such a byte and the
    // bytes after it, past a closing quotation mark or the end of the text.
    juce::String decodeUtf8 (const void* data, std::size_t size);
} // namespace Platform
