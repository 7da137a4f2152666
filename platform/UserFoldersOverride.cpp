// Which folders the product uses: the system's (UserFolders.cpp on Linux,
// windows/UserFolders.cpp on Windows) unless a test replaced them.

#include "platform/UserFolders.h"

#include <mutex>

namespace Platform
{
    namespace
    {
        std::mutex overrideLock;
        std::optional<UserFolders> activeOverride;
    } // namespace

    UserFolders userFolders()
    {
        {
            const std::lock_guard<std::mutex> lock (overrideLock);

            if (activeOverride.has_value())
                return *activeOverride;
        }

        return systemUserFolders();
    }

    ScopedUserFoldersOverride::ScopedUserFoldersOverride (UserFolders replacement)
    {
        const std::lock_guard<std::mutex> lock (overrideLock);
        previous = activeOverride;
        activeOverride = std::move (replacement);
    }

    ScopedUserFoldersOverride::~ScopedUserFoldersOverride()
    {
        const std::lock_guard<std::mutex> lock (overrideLock);
        activeOverride = previous;
    }
} // namespace Platform
