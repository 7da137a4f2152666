#pragma once

#include "platform/UserFolders.h"

namespace TestSupport
{
    // Fresh, empty user folders under a temporary directory, in force for
    // the whole process while the object lives.
    class TemporaryUserFolders
    {
    public:
        TemporaryUserFolders()
            : root (juce::File::createTempFile ("halvora-user")),
              folderOverride ({ root.getChildFile ("local"), root.getChildFile ("roaming"), root.getChildFile ("documents") })
        {
            root.createDirectory();
        }

        ~TemporaryUserFolders() { root.deleteRecursively(); }

        Platform::UserFolders folders() const { return Platform::userFolders(); }

    private:
        juce::File root;
        Platform::ScopedUserFoldersOverride folderOverride;

        JUCE_DECLARE_NON_COPYABLE (TemporaryUserFolders)
    };
} // namespace TestSupport
