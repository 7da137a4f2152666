/*
 * These tests check on Windows that the platform's user-folder lookup returns three distinct
 * existing folders, that it follows a shell folder redirected in the registry (to another drive
 * and under a non-ASCII name), and that the log writer puts its files under the local application
 * data folder. ScopedShellFolderRedirect writes one value of the current user's User Shell Folders
 * key for its own lifetime and puts the old value back, or deletes the value, in its destructor.
 * Lookups made inside its scope therefore see the redirect, and lookups made after the scope see
 * the original folder.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include "modules/common/LogFile.h"
#include "platform/Clock.h"
#include "platform/UserFolders.h"

namespace
{
    // Points one of the user's shell folders somewhere else for the test's
    // life, the way a user (or a domain policy) redirects it, and puts the
    // old value back afterwards.
    class ScopedShellFolderRedirect
    {
    public:
        // When the key cannot be opened or created, key stays null and applied stays false, so the
        // destructor does nothing and the test's assertion on applied stops it.
        ScopedShellFolderRedirect (const wchar_t* valueName, const juce::File& target)
            : name (valueName)
        {
            if (RegCreateKeyExW (HKEY_CURRENT_USER, keyPath, 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr, &key, nullptr) != ERROR_SUCCESS)
                return;

            // The size is given in bytes, as RegQueryValueExW expects. When the query fails (no
            // such value), previous stays empty and the destructor deletes the value instead of
            // restoring it.
            wchar_t old[MAX_PATH * 2] {};
            DWORD size = sizeof (old);
            DWORD type = 0;

            if (RegQueryValueExW (key, name, nullptr, &type, reinterpret_cast<BYTE*> (old), &size) == ERROR_SUCCESS)
                previous = juce::String (old);

            const auto path = target.getFullPathName();
            applied = set (path);
        }

        // Restores the value read in the constructor. A value that was missing, or that was empty,
        // is deleted instead.
        ~ScopedShellFolderRedirect()
        {
            if (key == nullptr)
                return;

            if (previous.isNotEmpty())
                set (previous);
            else
                RegDeleteValueW (key, name);

            RegCloseKey (key);
        }

        // True only when the new path was actually written, so a test can assert the redirect
        // before relying on it.
        bool applied = false;

    private:
        // Stores the path as REG_EXPAND_SZ, and the byte count includes the terminating null: for
        // example, a 4-character path gives (4 + 1) * 2 = 10 bytes.
        bool set (const juce::String& path)
        {
            const auto* text = path.toWideCharPointer();
            const auto bytes = (DWORD) ((wcslen (text) + 1) * sizeof (wchar_t));
            return RegSetValueExW (key, name, 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*> (text), bytes) == ERROR_SUCCESS;
        }

        static constexpr const wchar_t* keyPath = L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";
        const wchar_t* name;
        HKEY key = nullptr;
        juce::String previous;
    };

    TEST (WindowsUserFolders, AreTheUsersThreeDistinctExistingFolders)
    {
        const auto folders = Platform::systemUserFolders();

        for (const auto& folder : { folders.localAppData, folders.roamingAppData, folders.documents })
        {
            EXPECT_NE (folder, juce::File());
            EXPECT_TRUE (folder.isDirectory()) << folder.getFullPathName();
        }

        // Roaming and documents are not compared with each other, only each with the local folder.
        EXPECT_NE (folders.localAppData, folders.roamingAppData);
        EXPECT_NE (folders.localAppData, folders.documents);
    }

    TEST (WindowsUserFolders, FollowAFolderRedirectedToAnotherDriveWithANonAsciiName)
    {
        // A documents folder moved to another drive (the tests run from
        // Wine's drive of the Linux file system, the profile is on C:),
        // under a name the ANSI code page cannot spell.
        const auto target = juce::File::getCurrentWorkingDirectory()
                                .getChildFile (juce::String::fromUTF8 ("J\xc3\xbcrgen \xe6\x96\x87\xe6\x9b\xb8"));
        ASSERT_TRUE (target.createDirectory());

        {
            // The test expects the documents lookup to follow the "Personal" value of the key.
            const ScopedShellFolderRedirect redirect (L"Personal", target);
            ASSERT_TRUE (redirect.applied);
            EXPECT_EQ (Platform::systemUserFolders().documents, target);
            // The first two characters are the drive prefix, such as "C:", so this confirms the
            // redirect really crossed to another drive.
            EXPECT_NE (target.getFullPathName().substring (0, 2), Platform::systemUserFolders().localAppData.getFullPathName().substring (0, 2));
        }

        // Once the scope ends, the lookup has to drop the redirect again.
        EXPECT_NE (Platform::systemUserFolders().documents, target);
        target.deleteRecursively();
    }

    TEST (WindowsLogFile, LandsUnderTheLocalApplicationDataFolder)
    {
        const auto localAppData = Platform::systemUserFolders().localAppData;
        ASSERT_TRUE (localAppData.isDirectory());

        // A device folder of this test's own, removed afterwards.
        const auto subFolder = "HLV-windows-test-" + juce::String::toHexString (juce::Random().nextInt64());
        const auto expectedFolder = localAppData.getChildFile ("Korvane Signalwerk").getChildFile (subFolder);
        // The name comes from the same clock the writer is given, so the test can predict the file
        // the writer creates.
        const auto fileName = KSW::LogFormat::fileNameFor (juce::Time (Platform::Clock::system().wallClockMs()));

        KSW::LogFileWriter writer (Platform::Clock::system());
        // The fifth argument is the subfolder name; the expected path is local app data, then the
        // fixed folder name, then this subfolder, then the dated file.
        writer.write (1, "Start Broadcast To All Interfaces", "ksw_broadcast/Broadcast.cpp", 42, subFolder.toRawUTF8());

        const auto file = expectedFolder.getChildFile (fileName);
        EXPECT_TRUE (file.existsAsFile()) << file.getFullPathName();
        // Fields are separated by ":::" and the line ends with ":::" and a newline. The subfolder
        // argument does not appear in the line.
        EXPECT_EQ (file.loadFileAsString(), "1:::Start Broadcast To All Interfaces:::ksw_broadcast/Broadcast.cpp:::42:::\n");

        expectedFolder.deleteRecursively();
    }

    TEST (WindowsLogFile, ANonAsciiLocalApplicationDataFolderKeepsItsName)
    {
        const auto target = juce::File::getSpecialLocation (juce::File::tempDirectory)
                                .getChildFile (juce::String::fromUTF8 ("J\xc3\xbcrgen-local"));
        // Removes leftovers of earlier runs so that exactly one log file can be found below.
        target.deleteRecursively();
        ASSERT_TRUE (target.createDirectory());

        {
            const ScopedShellFolderRedirect redirect (L"Local AppData", target);
            ASSERT_TRUE (redirect.applied);
            ASSERT_EQ (Platform::systemUserFolders().localAppData, target);

            // The writer is created inside the scope, so it resolves the redirected folder; the
            // file it wrote stays there after the redirect is undone.
            KSW::LogFileWriter writer (Platform::Clock::system());
            writer.write (3, juce::String::fromUTF8 ("Gr\xc3\xbc\xc3\x9f"), "ksw_tcp_ip/TcpIp.cpp", 7, "HLV");
        }

        const auto folder = target.getChildFile ("Korvane Signalwerk").getChildFile ("HLV");
        // Not recursive, and only *.txt files, so the count must be exactly the one log file.
        const auto files = folder.findChildFiles (juce::File::findFiles, false, "*.txt");
        ASSERT_EQ (files.size(), 1) << folder.getFullPathName();
        // The non-ASCII message must come back as the same UTF-8 text, so neither the folder name
        // nor the contents lost characters.
        EXPECT_EQ (files[0].loadFileAsString(), juce::String::fromUTF8 ("3:::Gr\xc3\xbc\xc3\x9f:::ksw_tcp_ip/TcpIp.cpp:::7:::\n"));

        target.deleteRecursively();
    }
} // namespace
