// Password checks through the real PAM stack with a test account created for the test (root
// only; removed again afterwards).
#include "host/platform/linux/PamPasswordChecker.h"

#include <gtest/gtest.h>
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

} // namespace
} // namespace zelto
