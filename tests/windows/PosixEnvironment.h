#pragma once

// Read before each shared test source of the Windows test programs: the
// tests change environment variables through the POSIX calls, which the
// Windows C runtime spells _putenv_s (an empty value removes the variable).
// The runtime passes each change on to the process environment that the
// framework reads as well.

#include <cstdlib>

inline int setenv (const char* name, const char* value, int /*overwrite*/)
{
    return _putenv_s (name, value);
}

inline int unsetenv (const char* name)
{
    return _putenv_s (name, "");
}
