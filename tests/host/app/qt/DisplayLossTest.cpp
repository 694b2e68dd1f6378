// Which of Qt's messages mean that the display connection broke and the process is about to be
// ended from inside Qt: the ones the host must answer with an orderly end, and no other.
#include <gtest/gtest.h>

#include "host/app/qt/DisplayLoss.h"

namespace zelto {
namespace {

TEST(DisplayLoss, OnlyABrokenDisplayConnectionIsACause) {
    const struct {
        QtMsgType type;
        const char* message;
        const char* cause; // nullptr: not a display loss
    } cases[] = {
        {QtWarningMsg, "The Wayland connection broke. Did the Wayland compositor die?",
         "the Wayland compositor went away"},
        {QtWarningMsg, "The Wayland connection experienced a fatal error: Protocol error",
         "the Wayland compositor went away"},
        {QtWarningMsg, "The X11 connection broke (error 1). Did the X11 server die?",
         "the X server went away"},
        {QtCriticalMsg, "The X11 connection broke: I/O error (code 1)", "the X server went away"},
        // The same words at a level Qt never ends the process for, and near misses.
        {QtDebugMsg, "The Wayland connection broke. Did the Wayland compositor die?", nullptr},
        {QtInfoMsg, "The X11 connection broke (error 1). Did the X11 server die?", nullptr},
        {QtWarningMsg, "Failed to create wl_display (No such file or directory)", nullptr},
        {QtWarningMsg, "qt.qpa.wayland: Wayland does not support QWindow::requestActivate()",
         nullptr},
        {QtWarningMsg, "", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        const auto got = DisplayLoss::cause(c.type, QString::fromUtf8(c.message));
        if (c.cause)
            EXPECT_EQ(got, std::optional<std::string>(c.cause));
        else
            EXPECT_EQ(got, std::nullopt);
    }
}

} // namespace
} // namespace zelto
