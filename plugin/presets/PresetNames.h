#pragma once

#include <juce_core/juce_core.h>

// Preset names and the files they stand for. A name is the file's path
// below the preset folder, folders separated by "/", without the extension:
// Live/Hall is Live/Hall.fxb. Names compare exactly; the file system's
// lookups ignore case, as on the system the product was first made for, so
// that a set of presets behaves the same wherever it is copied.
namespace Service
{
    // False for a name that would leave the preset folder or names no file:
    // empty, absolute ("/x"), holding an empty, "." or ".." folder, or a
    // folder or file name that starts with "~" or a drive ("C:x"), anywhere
    // in the name. A backslash separates folders like "/".
    bool isValidPresetName (const juce::String& name);

    // The file of `name` below `folder`: each folder and the file itself is
    // the existing entry whose name matches ignoring case (the exactly
    // spelt one first), else the name as given. The file need not exist.
    // The empty file for an invalid name or without a folder.
    juce::File resolvePresetFile (const juce::File& folder, const juce::String& name, const juce::String& extension);

    // Every preset below `folder`, at any depth, hidden ones included: files
    // whose extension is `extension` ignoring case. Symbolic links are
    // followed, never in a cycle. Sorted naturally (runs of digits by their
    // value, letters ignoring case; names that differ only in case in
    // their exact order). A missing folder gives none.
    juce::StringArray findPresetNames (const juce::File& folder, const juce::String& extension);

    void sortPresetNames (juce::StringArray& names);
} // namespace Service
