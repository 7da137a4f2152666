#include "platform/UserFolders.h"

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>

namespace Platform
{
    namespace
    {
        juce::File homeFolder()
        {
            if (const char* home = std::getenv ("HOME"); home != nullptr && juce::File::isAbsolutePath (home))
                return juce::File (home);

            // getpwuid_r keeps us safe if a host calls this from several threads.
            passwd entry {};
            passwd* result = nullptr;
            char buffer[4096];

            if (getpwuid_r (getuid(), &entry, buffer, sizeof (buffer), &result) == 0
                && result != nullptr && result->pw_dir != nullptr
                && juce::File::isAbsolutePath (result->pw_dir))
                return juce::File (result->pw_dir);

            return {};
        }

        // An XDG base folder: the variable when it holds an absolute path
        // (relative ones must be ignored), otherwise the fallback under home.
        juce::File xdgFolder (const char* variable, const char* fallbackBelowHome)
        {
            if (const char* value = std::getenv (variable); value != nullptr && juce::File::isAbsolutePath (value))
                return juce::File (value);

            const auto home = homeFolder();
            return home == juce::File() ? juce::File() : home.getChildFile (fallbackBelowHome);
        }
    } // namespace

    UserFolders systemUserFolders()
    {
        UserFolders folders;
        folders.localAppData = xdgFolder ("XDG_DATA_HOME", ".local/share");
        folders.roamingAppData = xdgFolder ("XDG_CONFIG_HOME", ".config");

        // JUCE reads the user's XDG user-dirs file for this one.
        if (homeFolder() != juce::File())
            folders.documents = juce::File::getSpecialLocation (juce::File::userDocumentsDirectory);

        return folders;
    }
} // namespace Platform
