#include <windows.h>
#include <knownfolders.h>
#include <objbase.h>
#include <shlobj.h>

#include "platform/UserFolders.h"

namespace Platform
{
    namespace
    {
        // One of the user's known folders, as the shell reports it now (also
        // when the user moved it, e.g. documents to another drive). The wide
        // form keeps every character of the path, a user name like "Jürgen"
        // included, which the ANSI calls would replace by the code page's
        // nearest guess. The folder is not created.
        juce::File knownFolder (REFKNOWNFOLDERID id)
        {
            PWSTR path = nullptr;
            juce::File folder;

            if (SUCCEEDED (SHGetKnownFolderPath (id, KF_FLAG_DEFAULT, nullptr, &path)) && path != nullptr)
            {
                const juce::String text (path);

                if (juce::File::isAbsolutePath (text))
                    folder = juce::File (text);
            }

            // Freed on failure too: the call may have allocated.
            CoTaskMemFree (path);
            return folder;
        }
    } // namespace

    UserFolders systemUserFolders()
    {
        UserFolders folders;
        folders.localAppData = knownFolder (FOLDERID_LocalAppData);
        folders.roamingAppData = knownFolder (FOLDERID_RoamingAppData);
        folders.documents = knownFolder (FOLDERID_Documents);
        return folders;
    }
} // namespace Platform
