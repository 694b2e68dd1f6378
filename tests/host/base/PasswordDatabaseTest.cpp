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

} // namespace
} // namespace zelto
