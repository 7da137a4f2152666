/*
 * Thin POSIX wrappers that append bytes to a file and make one folder, each reporting success as a
 * bool.
 */
#include "platform/Files.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Platform
{
    bool appendToFile (const juce::File& file, const void* data, std::size_t size)
    {
        const int fd = ::open (file.getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);

        if (fd < 0)
            return false;

        const auto* bytes = static_cast<const char*> (data);
        std::size_t written = 0;

        // A short write carries on from where it stopped, and a write interrupted by a signal is
        // retried. A result of zero or any other error ends the loop.
        while (written < size)
        {
            const auto result = ::write (fd, bytes + written, size - written);

            if (result > 0)
                written += (std::size_t) result;
            else if (result < 0 && errno == EINTR)
                continue;
            else
                break;
        }

        ::close (fd);
        return written == size;
    }

    bool makeFolder (const juce::File& folder)
    {
        return ::mkdir (folder.getFullPathName().toRawUTF8(), 0755) == 0 || errno == EEXIST;
    }
} // namespace Platform
