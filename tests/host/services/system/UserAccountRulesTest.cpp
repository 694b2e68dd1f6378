// The pure rules of the account services: which password-database entries are accounts, their
// names and order, directory-style values, hexadecimal dumps, picture sizes and session choice.
#include "host/services/system/UserAccountRules.h"

#include <gtest/gtest.h>

namespace zelto {
namespace {

TEST(UserAccountRulesTest, ListsPeopleWhoCanLogIn) {
    struct Case {
        PasswdEntry entry;
        bool listed;
    };
    // An account needs a uid from 1000 up to 59999 inclusive, a non-empty name not starting with
    // an underscore, and a shell that is not nologin or /bin/false. 999 and 60000 sit just outside
    // the range.
    const Case cases[] = {
        {{"alice", 1000, "", "/home/alice", "/bin/bash"}, true},
        {{"bob", 59999, "", "/home/bob", "/usr/bin/zsh"}, true},
        {{"carol", 60000, "", "/home/carol", "/bin/bash"}, false},
        {{"sysacct", 999, "", "/", "/bin/bash"}, false},
        {{"daemon", 1, "", "/usr/sbin", "/usr/sbin/nologin"}, false},
        {{"nobody", 65534, "", "/nonexistent", "/usr/sbin/nologin"}, false},
        {{"_www", 1500, "", "/var/www", "/bin/bash"}, false},
        {{"svc", 1200, "", "/srv", "/usr/sbin/nologin"}, false},
        {{"svc2", 1201, "", "/srv", "/sbin/nologin"}, false},
        {{"svc3", 1202, "", "/srv", "/bin/false"}, false},
        {{"plain", 1203, "", "/home/plain", ""}, true}, // empty shell means /bin/sh
        {{"", 1204, "", "/", "/bin/bash"}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(isListedAccount(c.entry), c.listed) << c.entry.name << " " << c.entry.uid;
}

TEST(UserAccountRulesTest, FullNameIsTheFirstGecosField) {
    // The full name is the text before the first comma, trimmed. When that is empty, the login
    // name is used.
    const std::pair<std::string, std::string> cases[] = {
        {"Alice Smith,Room 1,555,", "Alice Smith"},
        {"Alice Smith", "Alice Smith"},
        {"  Bob  ", "Bob"},
        {"", "login"},
        {",,,", "login"},
    };
    for (const auto& [gecos, expected] : cases)
        EXPECT_EQ(fullNameOf({"login", 1000, gecos, "/", "/bin/sh"}), expected) << gecos;
}

TEST(UserAccountRulesTest, ActiveFirstThenByteOrder) {
    using A = UserSessionManager::Account;
    // zed is the only active account and comes first. The rest sort by bytes, so "Zoe" goes before
    // "adam" because uppercase letters come first. bea's logged-in flag does not move it.
    std::vector<A> accounts{{1001, "adam", "", false, false},
                            {1002, "zed", "", true, true},
                            {1003, "Zoe", "", false, false},
                            {1004, "bea", "", true, false}};
    sortAccounts(accounts);
    std::vector<std::string> names;
    for (const auto& a : accounts)
        names.push_back(a.username);
    EXPECT_EQ(names, (std::vector<std::string>{"zed", "Zoe", "adam", "bea"}));
}

TEST(UserAccountRulesTest, DirectoryValues) {
    struct Case {
        std::string output;
        std::optional<std::string> value;
    };
    // A value may follow the key on its own line or on the next, indented line, and it is trimmed.
    // A key with nothing after it gives no value.
    const Case cases[] = {
        {"RealName: Alice Smith\n", "Alice Smith"},
        {"RealName:\n Alice Smith\n", "Alice Smith"},
        {"RealName:\n\tAlice Smith  \n", "Alice Smith"},
        {"Other: x\nRealName:\n", std::nullopt},
        {"RealName:", std::nullopt},
        {"RealName: ", std::nullopt},
        {"Nothing here\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parseDirectoryValue(c.output, "RealName"), c.value) << c.output;
}

TEST(UserAccountRulesTest, HexDumps) {
    struct Case {
        std::string text;
        std::optional<Bytes> bytes;
    };
    // Pairs of hex digits in either case make bytes, and whitespace is passed over. "abc" keeps
    // only the pair ab. Input with no full pair gives no value.
    const Case cases[] = {
        {"ff d8 ff e0", Bytes{0xFF, 0xD8, 0xFF, 0xE0}},
        {"abc", Bytes{0xAB}},
        {"\n FFd8\nff", Bytes{0xFF, 0xD8, 0xFF}},
        {"xyz 0 qq", std::nullopt}, // one digit makes no byte
        {"", std::nullopt},
        {"zz", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(dataFromHex(c.text), c.bytes) << c.text;
}

TEST(UserAccountRulesTest, AccountsServiceIcon) {
    EXPECT_EQ(accountsServiceIcon("[User]\nLanguage=\nIcon=/var/lib/AccountsService/icons/ann\n"),
              "/var/lib/AccountsService/icons/ann");
    // An Icon key with an empty value, or no Icon key at all, gives no path.
    EXPECT_EQ(accountsServiceIcon("[User]\nIcon=\n"), std::nullopt);
    EXPECT_EQ(accountsServiceIcon("[User]\nSystemAccount=false\n"), std::nullopt);
}

TEST(UserAccountRulesTest, PictureSizes) {
    struct Case {
        int w, h, expectW, expectH;
    };
    // The longer side is scaled down to 256 with the ratio kept and is never scaled up, so
    // 1024x512 becomes 256x128. The short side stays at least 1, so 1000x1 becomes 256x1 and
    // 3x1000 becomes 1x256.
    const Case cases[] = {
        {1024, 512, 256, 128}, {100, 50, 100, 50}, {256, 256, 256, 256}, {257, 257, 256, 256},
        {512, 1024, 128, 256}, {1000, 1, 256, 1},  {3, 1000, 1, 256},
    };
    for (const auto& c : cases) {
        const auto got = avatarSize({c.w, c.h});
        EXPECT_EQ(got.width, c.expectW) << c.w << "x" << c.h;
        EXPECT_EQ(got.height, c.expectH) << c.w << "x" << c.h;
    }
}

TEST(UserAccountRulesTest, SessionChoice) {
    const std::vector<LoginSessions::Session> sessions{
        {"ssh1", 1000, "ann", ""},
        {"c7", 1000, "ann", "seat1"},
        {"c2", 1000, "ann", "seat0"},
        {"c3", 1001, "bob", ""},
    };
    // sessionOf prefers ann's seat0 session over seat1 and the seatless ssh1, and falls back to
    // bob's seatless c3. seatSessionOf takes only sessions on a seat, and a lone seat3 session is
    // enough.
    EXPECT_EQ(sessionOf(sessions, 1000), "c2");
    EXPECT_EQ(seatSessionOf(sessions, 1000), "c2");
    EXPECT_EQ(sessionOf(sessions, 1001), "c3");
    EXPECT_EQ(seatSessionOf(sessions, 1001), std::nullopt); // no screen to bring forward
    EXPECT_EQ(sessionOf(sessions, 1002), std::nullopt);
    EXPECT_EQ(seatSessionOf({{"c9", 5, "x", "seat3"}}, 5), "c9");
}

} // namespace
} // namespace zelto
