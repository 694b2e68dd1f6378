#include "host/base/PasswordDatabase.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>

namespace zelto {
namespace {

// Every system has an account for uid 0; the test reads it back by number, by name and in the
// walk over every entry, and each way gives the same row.
TEST(PasswordDatabase, TheSuperuserReadsTheSameEveryWay) {
    const auto byUid = passwdEntryOfUid(0);
    ASSERT_TRUE(byUid);
    EXPECT_FALSE(byUid->name.empty());
    EXPECT_FALSE(byUid->home.empty());

    const auto byName = passwdEntryNamed(byUid->name);
    ASSERT_TRUE(byName);
    EXPECT_EQ(byName->uid, 0u);
    EXPECT_EQ(byName->home, byUid->home);
    EXPECT_EQ(byName->shell, byUid->shell);

    const auto all = allPasswdEntries();
    EXPECT_TRUE(std::any_of(all.begin(), all.end(), [&](const PasswdEntry& e) {
        return e.uid == 0 && e.name == byUid->name;
    }));
}

TEST(PasswordDatabase, AnUnknownAccountIsNothing) {
    EXPECT_EQ(passwdEntryNamed("zelto-no-such-account"), std::nullopt);
    EXPECT_EQ(passwdEntryNamed(""), std::nullopt);
}

// A leading tilde reads as a shell reads it, for the terminal's folder and the file browser alike.
TEST(PasswordDatabase, ExpandTildeReadsAPathAsAShellDoes) {
    const auto superuser = passwdEntryOfUid(0);
    ASSERT_TRUE(superuser);
    const std::string su = "~" + superuser->name;
    const struct {
        std::string path;
        std::string expanded;
    } rows[] = {
        {"", "/h/ann"},
        {"~", "/h/ann"},
        {"~/x", "/h/ann/x"},
        {"~/x/y", "/h/ann/x/y"},
        {su, superuser->home},
        {su + "/x", superuser->home + "/x"},
        {"~zelto-no-such-account", "~zelto-no-such-account"},
        {"~zelto-no-such-account/x", "~zelto-no-such-account/x"},
        {"/a/~/b", "/a/~/b"},
        {"rel/~", "rel/~"},
        {"/tmp", "/tmp"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.path);
        EXPECT_EQ(expandTilde(r.path, "/h/ann"), r.expanded);
    }
    // Without a home given, the user's own.
    const std::string home = HostSupportPaths::homeFolder().string();
    EXPECT_EQ(expandTilde("~"), home);
    EXPECT_EQ(expandTilde("~/src"), home + "/src");
}

} // namespace
} // namespace zelto
