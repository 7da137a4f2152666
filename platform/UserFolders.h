#pragma once

#include <juce_core/juce_core.h>

namespace Platform
{
    // The three per-user folders the product keeps files in: logs under the
    // local application data, device settings under the roaming application
    // data, presets under the documents folder. On Linux these follow the XDG
    // conventions.
    struct UserFolders
    {
        juce::File localAppData;
        juce::File roamingAppData;
        juce::File documents;
    };

    // The folders of the user running the process, read from the environment
    // each time. A folder that cannot be determined is the default juce::File.
    UserFolders systemUserFolders();

    // The folders the product uses: the system's, unless a test replaced them.
    UserFolders userFolders();

    // Points the whole process at other folders while it lives, so that tests
    // never touch the real user's files. Overrides nest.
    class ScopedUserFoldersOverride
    {
    public:
        explicit ScopedUserFoldersOverride (UserFolders replacement);
        ~ScopedUserFoldersOverride();

    private:
        std::optional<UserFolders> previous;

        JUCE_DECLARE_NON_COPYABLE (ScopedUserFoldersOverride)
    };
} // namespace Platform
