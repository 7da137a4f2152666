#pragma once

namespace KSW
{
    // The unit's HTTP port when nobody overrides it.
    constexpr int defaultHttpPort = 80;

    // Name of the environment variable that points the product at a unit
    // (or a simulated unit) listening on another port.
    constexpr const char* httpPortEnvironmentVariable = "KSW_DEVICE_HTTP_PORT";

    // Reads the port from the variable's text the way a C text-to-long
    // conversion does ("81x" is 81); null, no digits or a number outside
    // 1..65535 give the default port.
    int httpPortFromSetting (const char* settingText) noexcept;

    // The port named by the environment variable, or the default port.
    int httpPortFromEnvironment() noexcept;
} // namespace KSW
