#include <windows.h>

#include "platform/Files.h"

#include <algorithm>

namespace Platform
{
    bool appendToFile (const juce::File& file, const void* data, std::size_t size)
    {
        // Sharing read, write and delete lets other writers and a reader (or
        // a log clean-up) open the file at the same time.
        const HANDLE handle = CreateFileW (file.getFullPathName().toWideCharPointer(),
                                           FILE_APPEND_DATA | GENERIC_READ | SYNCHRONIZE,
                                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);

        if (handle == INVALID_HANDLE_VALUE)
            return false;

        // Appending alone does not keep concurrent writers apart everywhere
        // (Wine finds the end and writes in two steps, so lines from other
        // threads overwrite each other). Every writer therefore holds an
        // exclusive lock on one byte far beyond any log's end while it
        // appends: one write at a time, across threads and processes.
        OVERLAPPED lockRegion {};
        lockRegion.Offset = 0xffffffffu;
        lockRegion.OffsetHigh = 0x7fffffffu;
        const bool locked = LockFileEx (handle, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &lockRegion) != 0;

        const auto* bytes = static_cast<const char*> (data);
        std::size_t written = 0;

        while (written < size)
        {
            const auto chunk = (DWORD) std::min<std::size_t> (size - written, 1u << 30);
            DWORD done = 0;

            if (! WriteFile (handle, bytes + written, chunk, &done, nullptr) || done == 0)
                break;

            written += done;
        }

        if (locked)
            UnlockFileEx (handle, 0, 1, 0, &lockRegion);

        CloseHandle (handle);
        return written == size;
    }

    bool makeFolder (const juce::File& folder)
    {
        return CreateDirectoryW (folder.getFullPathName().toWideCharPointer(), nullptr) != 0
            || GetLastError() == ERROR_ALREADY_EXISTS;
    }
} // namespace Platform
