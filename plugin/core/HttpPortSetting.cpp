/*
 * Resolves the unit's HTTP port from an environment setting, or else the default.
 */
#include "plugin/core/HttpPortSetting.h"

#include <cerrno>
#include <cstdlib>

namespace KSW
{
    int httpPortFromSetting (const char* settingText) noexcept
    {
        if (settingText == nullptr)
            return defaultHttpPort;

        // Cleared first because strtol sets errno only on overflow, so a stale ERANGE would reject
        // a valid port.
        errno = 0;
        const long port = std::strtol (settingText, nullptr, 10);

        if (errno == ERANGE || port < 1 || port > 65535)
            return defaultHttpPort;

        return static_cast<int> (port);
    }

    int httpPortFromEnvironment() noexcept
    {
        return httpPortFromSetting (std::getenv (httpPortEnvironmentVariable));
    }
} // namespace KSW
