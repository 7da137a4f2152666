/*
 * Checks how Platform::systemUserFolders derives the local app-data, roaming app-data and
 * documents folders from HOME, the XDG variables, the password database and the user-dirs file.
 * Platform::userFolders is checked to return the innermost ScopedUserFoldersOverride while one is
 * alive. Each test runs with HOME pointing at a fresh temporary folder, and both XDG variables are
 * unset through a ScopedEnvironment. That helper puts every touched variable back when the fixture
 * is destroyed. systemUserFolders is called again after each environment change, because the tests
 * expect it to read the environment at each call.
 */
#include <gtest/gtest.h>

#include "platform/UserFolders.h"

#include <cstdlib>
#include <map>
#include <optional>
#include <pwd.h>
#include <string>
#include <unistd.h>

namespace
{
    using Platform::UserFolders;

    // Changes environment variables for one test and puts them back after.
    class ScopedEnvironment
    {
    public:
        // Restores each remembered variable: values that existed are set back, and variables that
        // were absent are removed again.
        ~ScopedEnvironment()
        {
            for (const auto& [name, value] : saved)
            {
                if (value.has_value())
                    ::setenv (name.c_str(), value->c_str(), 1);
                else
                    ::unsetenv (name.c_str());
            }
        }

        // Remembers the old value before the first change, so the destructor can restore it.
        void set (const std::string& name, const juce::String& value)
        {
            remember (name);
            ::setenv (name.c_str(), value.toRawUTF8(), 1);
        }

        void unset (const std::string& name)
        {
            remember (name);
            ::unsetenv (name.c_str());
        }

    private:
        // Keeps only the value from before the first change, so setting HOME twice in one test
        // still restores the value it had before the test.
        void remember (const std::string& name)
        {
            if (saved.count (name) != 0)
                return;

            const char* value = std::getenv (name.c_str());
            // nullopt marks an absent variable, so the destructor unsets it instead of setting it
            // to an empty string.
            saved[name] = value != nullptr ? std::optional<std::string> (value) : std::nullopt;
        }

        std::map<std::string, std::optional<std::string>> saved;
    };

    // Reads the current user's home from the password database. Gives an empty File when there is
    // no entry, no directory, or a directory that is not an absolute path.
    juce::File passwordFileHome()
    {
        const passwd* entry = ::getpwuid (::getuid());
        return entry != nullptr && entry->pw_dir != nullptr && juce::File::isAbsolutePath (entry->pw_dir)
                 ? juce::File (entry->pw_dir)
                 : juce::File();
    }

    // Each test gets its own empty home folder, named with a fresh Uuid so concurrent runs do not
    // collide. Both XDG variables are unset, so the expected folders derive from that home.
    class PlatformUserFolders : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            home = juce::File::getSpecialLocation (juce::File::tempDirectory)
                       .getChildFile ("halvora-home-" + juce::Uuid().toString());
            ASSERT_TRUE (home.createDirectory().wasOk());

            environment.set ("HOME", home.getFullPathName());
            environment.unset ("XDG_DATA_HOME");
            environment.unset ("XDG_CONFIG_HOME");
        }

        // Only the folder is removed here; the environment is put back later, when the environment
        // member is destroyed.
        void TearDown() override { home.deleteRecursively(); }

        ScopedEnvironment environment;
        juce::File home;
    };

    // Paths as text, so that a failure shows them.
    juce::String path (const juce::File& folder)
    {
        return folder.getFullPathName();
    }

    // One XDG variable, the UserFolders member it controls, and the fallback path below home used
    // when the variable is not usable.
    struct XdgCase
    {
        const char* variable;
        // Pointer to data member, read with .* so one loop checks both folders.
        juce::File UserFolders::*folder;
        const char* belowHome;
    };

    const XdgCase xdgFolders[] = {
        { "XDG_DATA_HOME", &UserFolders::localAppData, ".local/share" },
        { "XDG_CONFIG_HOME", &UserFolders::roamingAppData, ".config" },
    };

    // An absolute XDG path is used as given. Unset, relative and empty values all fall back to
    // home plus belowHome, for example home/.config for XDG_CONFIG_HOME.
    TEST_F (PlatformUserFolders, XdgFolderIsTakenOnlyWhenAbsolute)
    {
        for (const auto& c : xdgFolders)
        {
            SCOPED_TRACE (c.variable);
            const auto fallback = home.getChildFile (c.belowHome);
            const auto absolute = home.getChildFile ("elsewhere").getChildFile (c.variable);

            environment.unset (c.variable);
            EXPECT_EQ (path (Platform::systemUserFolders().*c.folder), path (fallback)) << "unset";

            environment.set (c.variable, absolute.getFullPathName());
            EXPECT_EQ (path (Platform::systemUserFolders().*c.folder), path (absolute)) << "absolute";

            environment.set (c.variable, "relative/folder");
            EXPECT_EQ (path (Platform::systemUserFolders().*c.folder), path (fallback)) << "relative";

            environment.set (c.variable, "");
            EXPECT_EQ (path (Platform::systemUserFolders().*c.folder), path (fallback)) << "empty";

            // Leaves the variable unset again, so the next case sees only its own variable
            // changed.
            environment.unset (c.variable);
        }
    }

    // With HOME unset or relative, the app-data folders come from the password-file home.
    // Documents is only checked to be a non-empty path.
    TEST_F (PlatformUserFolders, WithoutAUsableHomeThePasswordEntryDecides)
    {
        const auto accountHome = passwordFileHome();

        if (accountHome == juce::File())
            GTEST_SKIP() << "this account has no home folder in the password file";

        // nullptr stands for unsetting HOME; the cast gives the initializer list a single element
        // type of const char*.
        for (const auto* homeValue : { static_cast<const char*> (nullptr), "relative/home" })
        {
            SCOPED_TRACE (homeValue == nullptr ? "HOME unset" : "HOME relative");

            if (homeValue == nullptr)
                environment.unset ("HOME");
            else
                environment.set ("HOME", homeValue);

            const auto folders = Platform::systemUserFolders();
            EXPECT_EQ (path (folders.localAppData), path (accountHome.getChildFile (".local/share")));
            EXPECT_EQ (path (folders.roamingAppData), path (accountHome.getChildFile (".config")));
            EXPECT_NE (path (folders.documents), path (juce::File()));

            // An absolute XDG folder needs no home at all.
            const auto data = home.getChildFile ("data");
            environment.set ("XDG_DATA_HOME", data.getFullPathName());
            EXPECT_EQ (path (Platform::systemUserFolders().localAppData), path (data));
            environment.unset ("XDG_DATA_HOME");
        }
    }

    TEST_F (PlatformUserFolders, DocumentsFollowTheUsersDocumentsFolder)
    {
        // With no user-dirs file, documents is Documents below HOME.
        EXPECT_EQ (path (Platform::systemUserFolders().documents), path (home.getChildFile ("Documents")));

        // The user's XDG user-dirs file names another folder.
        const auto papers = home.getChildFile ("Papers");
        ASSERT_TRUE (papers.createDirectory().wasOk());
        const auto userDirs = home.getChildFile (".config/user-dirs.dirs");
        ASSERT_TRUE (userDirs.getParentDirectory().createDirectory().wasOk());
        // $HOME in the file must be expanded to the HOME set by the fixture, giving home/Papers.
        ASSERT_TRUE (userDirs.replaceWithText ("XDG_DOCUMENTS_DIR=\"$HOME/Papers\"\n"));

        EXPECT_EQ (path (Platform::systemUserFolders().documents), path (papers));
    }

    // Aggregate order is local app data, roaming app data, documents.
    UserFolders foldersUnder (const juce::File& root)
    {
        return { root.getChildFile ("local"), root.getChildFile ("roaming"), root.getChildFile ("documents") };
    }

    void expectSameFolders (const UserFolders& actual, const UserFolders& expected)
    {
        EXPECT_EQ (path (actual.localAppData), path (expected.localAppData));
        EXPECT_EQ (path (actual.roamingAppData), path (expected.roamingAppData));
        EXPECT_EQ (path (actual.documents), path (expected.documents));
    }

    // While an override lives, userFolders returns its folders and ignores the environment.
    // Destroying an inner override brings back the outer one, and with none alive userFolders
    // matches systemUserFolders.
    TEST_F (PlatformUserFolders, OverridesNestAndRestoreInOrder)
    {
        const auto system = Platform::systemUserFolders();
        const auto outer = foldersUnder (home.getChildFile ("outer"));
        const auto inner = foldersUnder (home.getChildFile ("inner"));

        expectSameFolders (Platform::userFolders(), system);

        {
            const Platform::ScopedUserFoldersOverride outerOverride (outer);
            expectSameFolders (Platform::userFolders(), outer);

            // While overridden, the environment no longer matters.
            environment.set ("XDG_DATA_HOME", home.getChildFile ("moved").getFullPathName());
            expectSameFolders (Platform::userFolders(), outer);

            {
                const Platform::ScopedUserFoldersOverride innerOverride (inner);
                expectSameFolders (Platform::userFolders(), inner);
            }

            expectSameFolders (Platform::userFolders(), outer);
        }

        // Unset first, so the final comparison with the earlier snapshot is not thrown off by the
        // moved data folder.
        environment.unset ("XDG_DATA_HOME");
        expectSameFolders (Platform::userFolders(), system);
    }
} // namespace
