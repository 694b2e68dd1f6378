/*
 * Tests that LinuxHostIdentity builds the computer name, hardware model and OS version from files
 * and an injected kernel-hostname function. The fixture points every file path into a fresh
 * temporary directory. Each table test removes the file it concerns, writes the case's content if
 * there is any, and builds a new identity, so no case sees an earlier case's file. The last test
 * uses the default constructor on the real machine and checks only for non-empty answers and the
 * hostname fallback.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "host/platform/linux/LinuxHostIdentity.h"
#include "tests/support/TempDir.h"

namespace zelto {
namespace {

namespace fs = std::filesystem;

class LinuxHostIdentityTest : public ::testing::Test {
protected:
    void SetUp() override {
        // dir_ is ready here because it is declared, and so initialised, after temp_.
        paths_.machineInfo = (dir_ / "machine-info").string();
        paths_.productName = (dir_ / "product_name").string();
        // Index 0 stands for the etc file and index 1 for the lib file; the OsVersion test depends
        // on this order.
        paths_.osRelease = {(dir_ / "etc-os-release").string(), (dir_ / "lib-os-release").string()};
    }

    void write(const std::string& path, const std::string& content) {
        // Binary mode writes the bytes exactly as given, including invalid UTF-8 and a missing
        // final line feed.
        std::ofstream(path, std::ios::binary) << content;
    }
    // The lambda captures the hostname by value, so it stays valid after this call returns.
    LinuxHostIdentity identity(std::string hostname = "kernel-name") {
        return LinuxHostIdentity(paths_, [hostname] { return hostname; });
    }

    // temp_ must stay declared before dir_, because dir_ is initialised from temp_.path().
    test::TempDir temp_{"zelto-identity"};
    const fs::path dir_ = temp_.path();
    LinuxHostIdentityPaths paths_;
};

TEST_F(LinuxHostIdentityTest, ComputerNamePrefersPrettyHostname) {
    struct Case {
        const char* what;
        std::optional<std::string> machineInfo; // nullopt: no file
        std::string hostname;
        std::string expected;
    };
    // An empty or empty-quoted PRETTY_HOSTNAME falls back to the hostname, as a missing file does.
    // Only the exact key counts, the last assignment wins, and a lone invalid byte becomes the
    // UTF-8 replacement character (EF BF BD).
    const Case cases[] = {
        {"no machine-info", std::nullopt, "kernel-name", "kernel-name"},
        {"double-quoted", "PRETTY_HOSTNAME=\"Anna's Laptop\"\n", "k", "Anna's Laptop"},
        {"single-quoted", "PRETTY_HOSTNAME='Lab \"B\"'\n", "k", "Lab \"B\""},
        {"unquoted", "PRETTY_HOSTNAME=Studio\n", "k", "Studio"},
        {"escapes inside double quotes", "PRETTY_HOSTNAME=\"Say \\\"hi\\\" \\$5 \\\\\"\n", "k",
         "Say \"hi\" $5 \\"},
        {"comments and other keys",
         "# PRETTY_HOSTNAME=Old\nCHASSIS=laptop\n"
         "  PRETTY_HOSTNAME=\"Kitchen PC\"  \nDEPLOYMENT=home\n",
         "k", "Kitchen PC"},
        {"last assignment wins", "PRETTY_HOSTNAME=First\nPRETTY_HOSTNAME=Second\n", "k", "Second"},
        {"a longer key does not match", "PRETTY_HOSTNAME_X=Nope\n", "kernel", "kernel"},
        {"empty pretty name falls back", "PRETTY_HOSTNAME=\n", "kernel", "kernel"},
        {"empty quoted pretty name falls back", "PRETTY_HOSTNAME=\"\"\n", "kernel", "kernel"},
        {"UTF-8 kept", "PRETTY_HOSTNAME=\"J\xC3\xBCrgen's \xE2\x82\xAC Box\"\n", "k",
         "J\xC3\xBCrgen's \xE2\x82\xAC Box"},
        {"invalid UTF-8 replaced", "PRETTY_HOSTNAME=Box\xFF\n", "k", "Box\xEF\xBF\xBD"},
        {"no line feed at the end", "PRETTY_HOSTNAME=Tail", "k", "Tail"},
        {"nothing at all", std::nullopt, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Clearing the previous case's file is what makes a nullopt case really have no file.
        fs::remove(paths_.machineInfo);
        if (c.machineInfo)
            write(paths_.machineInfo, *c.machineInfo);
        EXPECT_EQ(identity(c.hostname).computerName(), c.expected);
    }
}

TEST_F(LinuxHostIdentityTest, HardwareModelIsTrimmedProductNameElseTheFallback) {
    struct Case {
        const char* what;
        std::optional<std::string> productName;
        std::string expected;
    };
    // The value is trimmed of spaces, tabs and line feeds, and an empty result falls back to
    // "Linux computer".
    const Case cases[] = {
        {"no file", std::nullopt, "Linux computer"},
        {"trailing line feed", "ThinkPad X1 Carbon Gen 9\n", "ThinkPad X1 Carbon Gen 9"},
        {"surrounding blanks", "  \tStandard PC (Q35 + ICH9, 2009) \n",
         "Standard PC (Q35 + ICH9, 2009)"},
        {"empty file", "", "Linux computer"},
        {"only white space", " \n", "Linux computer"},
        {"invalid UTF-8 replaced", "Box\xFF\n", "Box\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(paths_.productName);
        if (c.productName)
            write(paths_.productName, *c.productName);
        EXPECT_EQ(identity().hardwareModel(), c.expected);
    }
}

TEST_F(LinuxHostIdentityTest, OsVersionIsPrettyNameOfTheFirstOsRelease) {
    struct Case {
        const char* what;
        std::optional<std::string> etc, lib;
        std::string expected;
    };
    const std::string debian = "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian "
                               "GNU/Linux\"\nVERSION_ID=\"12\"\nID=debian\n";
    // Only the first existing file is read: an etc file without PRETTY_NAME gives "Linux" and does
    // not fall through to lib.
    const Case cases[] = {
        {"etc file", debian, std::nullopt, "Debian GNU/Linux 12 (bookworm)"},
        {"lib file when etc is missing", std::nullopt, "PRETTY_NAME='Fedora Linux 40'\n",
         "Fedora Linux 40"},
        {"etc wins over lib", "PRETTY_NAME=Etc\n", "PRETTY_NAME=Lib\n", "Etc"},
        {"etc without PRETTY_NAME does not fall through", "NAME=Thing\n", "PRETTY_NAME=Lib\n",
         "Linux"},
        {"neither file", std::nullopt, std::nullopt, "Linux"},
        {"empty PRETTY_NAME", "PRETTY_NAME=\"\"\n", std::nullopt, "Linux"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(paths_.osRelease[0]);
        fs::remove(paths_.osRelease[1]);
        if (c.etc)
            write(paths_.osRelease[0], *c.etc);
        if (c.lib)
            write(paths_.osRelease[1], *c.lib);
        EXPECT_EQ(identity().osVersion(), c.expected);
    }
}

TEST_F(LinuxHostIdentityTest, ADirectoryInPlaceOfAFileCountsAsMissing) {
    // A directory where a file is expected is treated like a missing file, so both answers fall
    // back.
    fs::create_directory(paths_.productName);
    fs::create_directory(paths_.machineInfo);
    EXPECT_EQ(identity().hardwareModel(), "Linux computer");
    EXPECT_EQ(identity("kernel").computerName(), "kernel");
}

TEST(LinuxHostIdentitySystem, AnswersOnThisMachine) {
    const LinuxHostIdentity identity;
    EXPECT_FALSE(identity.hardwareModel().empty());
    EXPECT_FALSE(identity.osVersion().empty());
    // A real machine-info file could hold a pretty name that differs from the kernel hostname, so
    // the equality is only checked when that file is absent.
    if (!fs::exists("/etc/machine-info")) {
        EXPECT_EQ(identity.computerName(), LinuxHostIdentity::kernelHostname());
    }
    EXPECT_FALSE(LinuxHostIdentity::kernelHostname().empty());
}

} // namespace
} // namespace zelto
