// Password checks through the real PAM stack with a test account created for the test (root
// only; removed again afterwards), as root and, in a child process, as that account.
#include "host/platform/linux/PamPasswordChecker.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "host/base/ProcessRunner.h"

namespace zelto {
namespace {

using Verdict = PasswordChecker::Verdict;

bool runs(std::vector<std::string> argv, std::map<std::string, std::string> env = {}) {
    try {
        ProcessRequest r;
        r.argv = std::move(argv);
        r.environment = std::move(env);
        return ProcessRunner::run(r).succeeded();
    } catch (const ProcessError&) {
        return false;
    }
}

class PamPasswordCheckerTest : public ::testing::Test {
protected:
    // Named after the process, so test runs side by side never share (or delete) an account.
    const std::string kUser = "zeltopam" + std::to_string(::getpid());
    static constexpr const char* kPassword = "Pam-test-pw 1!";

    void SetUp() override {
        if (::geteuid() != 0)
            GTEST_SKIP() << "creating a test account needs root";
        runs({"userdel", kUser});
        ASSERT_TRUE(runs({"useradd", "-M", "-s", "/usr/sbin/nologin", kUser}));
        created_ = true;
        // chpasswd reads "name:password" from standard input: go through a shell for the pipe.
        ASSERT_TRUE(runs({"/bin/sh", "-c", "printf '%s:%s\\n' \"$U\" \"$P\" | chpasswd"},
                         {{"U", kUser}, {"P", kPassword}}));
    }
    void TearDown() override {
        if (created_) {
            EXPECT_TRUE(runs({"userdel", kUser}));
        }
    }

    bool created_ = false;
};

TEST_F(PamPasswordCheckerTest, RightWrongAndUnknown) {
    PamPasswordChecker pam;
    struct Case {
        std::string user, password;
        Verdict verdict;
    };
    const Case cases[] = {
        {kUser, kPassword, Verdict::valid},
        {kUser, "wrong", Verdict::invalid},
        {kUser, "", Verdict::invalid},
        {"zeltonosuchuser", kPassword, Verdict::invalid},
        {std::string(kUser) + std::string(1, '\0') + "x", kPassword, Verdict::invalid},
    };
    for (const auto& c : cases)
        EXPECT_EQ(pam.check(c.user, c.password), c.verdict) << c.user << " / " << c.password;
}

TEST_F(PamPasswordCheckerTest, TheRightPasswordOfAnAccountThatMayNotBeUsedIsInvalid) {
    PamPasswordChecker pam;
    ASSERT_EQ(pam.check(kUser, kPassword), Verdict::valid);
    const struct {
        const char* what;
        std::vector<std::string> change, undo;
    } rows[] = {
        {"account expired", {"chage", "-E", "1", kUser}, {"chage", "-E", "-1", kUser}},
        {"password expired",
         {"chage", "-d", "0", "-M", "30", kUser},
         {"chage", "-d", "-1", "-M", "-1", kUser}},
        {"locked", {"usermod", "-L", kUser}, {"usermod", "-U", kUser}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        ASSERT_TRUE(runs(r.change));
        EXPECT_EQ(pam.check(kUser, kPassword), Verdict::invalid);
        ASSERT_TRUE(runs(r.undo));
    }
}

// A host run by an ordinary user cannot read the password database: its own user's password is
// checked through PAM's setgid helper, anyone else's is "cannot check" rather than "wrong".
TEST_F(PamPasswordCheckerTest, AnUnprivilegedHostChecksOnlyItsOwnUsersPassword) {
    const passwd* account = ::getpwnam(kUser.c_str());
    ASSERT_NE(account, nullptr);
    const uid_t uid = account->pw_uid;
    const gid_t gid = account->pw_gid;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)
            ::_exit(64);
        PamPasswordChecker pam;
        int failed = 0;
        if (pam.check(kUser, kPassword) != Verdict::valid)
            failed |= 1;
        if (pam.check(kUser, "wrong") != Verdict::invalid)
            failed |= 2;
        if (pam.check("root", kPassword) != Verdict::unavailable)
            failed |= 4;
        ::_exit(failed);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0)
        << "64: could not become the account; else a bit each for: own right password not valid "
           "(1), own wrong password not invalid (2), another user's not unavailable (4)";
}

} // namespace
} // namespace zelto
