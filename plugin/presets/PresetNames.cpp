#include "plugin/presets/PresetNames.h"

#include <algorithm>

namespace Service
{
    namespace
    {
        juce::StringArray segmentsOf (const juce::String& name)
        {
            return juce::StringArray::fromTokens (name.replaceCharacter ('\\', '/'), "/", {});
        }

        bool looksLikeDrive (const juce::String& segment)
        {
            return segment.length() >= 2 && juce::CharacterFunctions::isLetter (segment[0]) && segment[1] == ':';
        }

        // A segment the file layer would take as a path of its own instead
        // of an entry of its parent: a home folder ("~", "~user") or a drive
        // ("C:", "C:x").
        bool standsForAnotherPlace (const juce::String& segment)
        {
            return segment.startsWithChar ('~') || looksLikeDrive (segment);
        }

        // The entry of `parent` called `entryName`, or the one whose name
        // matches ignoring case; the exactly spelt path when there is none.
        // The entry is taken from the folder's listing even when the spelt
        // path exists: a file system that ignores case finds the spelt path
        // too, and writing to it would rename the existing entry.
        juce::File findEntry (const juce::File& parent, const juce::String& entryName, int whatToLookFor)
        {
            const auto exact = parent.getChildFile (entryName);

            if (! parent.isDirectory())
                return exact;

            auto candidates = parent.findChildFiles (whatToLookFor, false, "*", juce::File::FollowSymlinks::yes);
            std::sort (candidates.begin(), candidates.end(),
                       [] (const juce::File& a, const juce::File& b) { return a.getFileName() < b.getFileName(); });

            for (const auto& candidate : candidates)
                if (candidate.getFileName() == entryName)
                    return candidate;

            for (const auto& candidate : candidates)
                if (candidate.getFileName().equalsIgnoreCase (entryName))
                    return candidate;

            return exact;
        }
    } // namespace

    bool isValidPresetName (const juce::String& name)
    {
        const auto normalised = name.replaceCharacter ('\\', '/');

        if (normalised.isEmpty() || normalised.startsWithChar ('/') || normalised.startsWithChar ('~'))
            return false;

        const auto segments = segmentsOf (normalised);

        if (segments.isEmpty())
            return false;

        for (const auto& segment : segments)
            if (segment.isEmpty() || segment == "." || segment == ".." || standsForAnotherPlace (segment))
                return false;

        return true;
    }

    juce::File resolvePresetFile (const juce::File& folder, const juce::String& name, const juce::String& extension)
    {
        if (folder == juce::File() || ! isValidPresetName (name))
            return {};

        const auto segments = segmentsOf (name);
        auto current = folder;

        for (int i = 0; i < segments.size() - 1; ++i)
            current = findEntry (current, segments[i], juce::File::findDirectories);

        return findEntry (current, segments[segments.size() - 1] + "." + extension, juce::File::findFiles);
    }

    juce::StringArray findPresetNames (const juce::File& folder, const juce::String& extension)
    {
        juce::StringArray names;

        if (folder == juce::File() || ! folder.isDirectory())
            return names;

        const auto suffix = "." + extension;

        for (const auto& entry : juce::RangedDirectoryIterator (folder, true, "*", juce::File::findFiles,
                                                                juce::File::FollowSymlinks::noCycles))
        {
            const auto file = entry.getFile();

            if (! file.getFileName().endsWithIgnoreCase (suffix))
                continue;

            const auto relative = file.getRelativePathFrom (folder).replaceCharacter ('\\', '/');
            const auto name = relative.dropLastCharacters (suffix.length());

            // "" means no preset; a file called only ".fxb" is none.
            if (name.isNotEmpty() && ! name.endsWithChar ('/'))
                names.add (name);
        }

        sortPresetNames (names);
        return names;
    }

    void sortPresetNames (juce::StringArray& names)
    {
        std::sort (names.begin(), names.end(), [] (const juce::String& a, const juce::String& b)
        {
            const auto natural = a.compareNatural (b);
            return natural != 0 ? natural < 0 : a.compare (b) < 0;
        });
    }
} // namespace Service
