// The desktop's light or dark preference as the host reads it: from a stand-in for the desktop
// portal on a session bus of the test's own (a real dbus-daemon), and what the host makes of the
// answer or of its absence.
#include "host/app/qt/Appearance.h"

#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryFile>
#include <memory>
#include <optional>

#include "tests/host/app/qt/QtWidgetsFixture.h"

namespace zelto {
namespace {

using Appearance::ColorScheme;

// A process of the test, read line by line until a line starts with `want`.
bool readUntil(QProcess& process, const QByteArray& want, QByteArray* line = nullptr) {
    return qtfixture::waitFor([&] {
        while (process.canReadLine()) {
            const QByteArray read = process.readLine().trimmed();
            if (read.startsWith(want)) {
                if (line)
                    *line = read;
                return true;
            }
        }
        process.waitForReadyRead(20);
        return false;
    });
}

class AppearanceOnABus : public ::testing::Test {
protected:
    void SetUp() override {
        qtfixture::application();
        // A bus that starts no service of this machine (a desktop's real portal among them).
        ASSERT_TRUE(config.open());
        config.write("<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen>"
                     "<auth>EXTERNAL</auth><policy context=\"default\">"
                     "<allow send_destination=\"*\" eavesdrop=\"true\"/>"
                     "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>");
        config.flush();
        daemon.start("dbus-daemon",
                     {"--config-file=" + config.fileName(), "--nofork", "--print-address=1"});
        ASSERT_TRUE(daemon.waitForStarted()) << "dbus-daemon is needed (scripts/deps.sh)";
        QByteArray line;
        ASSERT_TRUE(readUntil(daemon, "unix:", &line));
        address = QString::fromUtf8(line);
        bus = std::make_unique<QDBusConnection>(
            QDBusConnection::connectToBus(address, "zelto-appearance-test"));
        ASSERT_TRUE(bus->isConnected());
    }

    void TearDown() override {
        bus.reset();
        QDBusConnection::disconnectFromBus("zelto-appearance-test");
        if (portal.state() != QProcess::NotRunning) {
            portal.closeWriteChannel();
            if (!portal.waitForFinished(5000))
                portal.kill();
        }
        daemon.kill();
        daemon.waitForFinished();
    }

    void startPortal() {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("DBUS_SESSION_BUS_ADDRESS", address);
        portal.setProcessEnvironment(environment);
        portal.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // The system interpreter, which has the D-Bus and GLib bindings (scripts/deps.sh).
        portal.start("/usr/bin/python3",
                     {QString(ZELTO_TEST_SOURCE_DIR) + "/tests/host/app/qt/appearance_portal.py"});
        ASSERT_TRUE(portal.waitForStarted());
        ASSERT_TRUE(readUntil(portal, "ready"));
    }

    void setScheme(const char* value) {
        portal.write(QByteArray(value) + "\n");
        ASSERT_TRUE(readUntil(portal, QByteArray("set ") + value));
    }

    QTemporaryFile config;
    QProcess daemon;
    QProcess portal;
    QString address;
    std::unique_ptr<QDBusConnection> bus;
};

TEST_F(AppearanceOnABus, ThePortalsColourSchemeAndItsAbsence) {
    // No portal on the bus: no answer, and no wait for one past the call's own refusal.
    EXPECT_EQ(Appearance::portalColorScheme(*bus), std::nullopt);
    startPortal();
    const struct {
        const char* value;
        std::optional<ColorScheme> read;
    } rows[] = {
        {"1", ColorScheme::dark},
        {"2", ColorScheme::light},
        {"0", ColorScheme::noPreference},
        // A value of a later version of the setting is no preference.
        {"7", ColorScheme::noPreference},
        {"none", std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.value);
        setScheme(row.value);
        EXPECT_EQ(Appearance::portalColorScheme(*bus), row.read);
    }
    // A connection to no bus at all.
    EXPECT_EQ(Appearance::portalColorScheme(QDBusConnection("zelto-no-such-connection")),
              std::nullopt);
}

TEST(Appearance, ThePortalDecidesElseGtkTheme) {
    const struct {
        std::optional<ColorScheme> portal;
        const char* gtkTheme;
        bool dark;
    } rows[] = {
        {ColorScheme::dark, nullptr, true},
        {ColorScheme::dark, "Adwaita", true},
        {ColorScheme::light, "Adwaita:dark", false},
        {ColorScheme::noPreference, "Adwaita:dark", true},
        {ColorScheme::noPreference, nullptr, false},
        {std::nullopt, "Adwaita:dark", true},
        {std::nullopt, "Adwaita-dark", false},
        {std::nullopt, "", false},
        {std::nullopt, nullptr, false},
    };
    for (const auto& row : rows)
        EXPECT_EQ(Appearance::prefersDark(row.portal, row.gtkTheme), row.dark)
            << (row.gtkTheme ? row.gtkTheme : "(unset)") << " portal "
            << (row.portal ? static_cast<int>(*row.portal) : -1);
}

} // namespace
} // namespace zelto
