// The end of a launcher's startup notification, said for a second start: the message as the
// protocol spells it, cut into its 20-byte client messages, and those messages as the root window
// of a real X server receives them.
#include "host/app/qt/StartupNotification.h"

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/host/app/qt/QtWidgetsFixture.h"

namespace zelto {
namespace {

TEST(StartupNotification, RemoveMessageAndItsPieces) {
    const struct {
        std::string id;
        std::string message;
    } cases[] = {
        {"zelto-host-2345-box-_TIME9876", "remove: ID=zelto-host-2345-box-_TIME9876"},
        {"a\"b\\c", "remove: ID=\"a\\\"b\\\\c\""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(StartupNotification::removeMessage(c.id), c.message);

    // 19 characters and the NUL fill one piece; one more character takes a second.
    const std::string nineteen(19, 'x');
    ASSERT_EQ(StartupNotification::pieces(nineteen).size(), 1u);
    EXPECT_EQ(StartupNotification::pieces(nineteen)[0][19], '\0');
    const auto two = StartupNotification::pieces(nineteen + "y");
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[0][19], 'y');
    EXPECT_EQ(two[1][0], '\0');
}

// The launcher listens on the root window: the pieces arrive there in order, the first as
// _NET_STARTUP_INFO_BEGIN, and put together they are the remove message.
TEST(StartupNotification, TheRootWindowHearsTheRemoveMessage) {
    qtfixture::application();
    if (QGuiApplication::platformName() != "xcb")
        GTEST_SKIP() << "needs an X server";
    xcb_connection_t* launcher = xcb_connect(nullptr, nullptr);
    ASSERT_EQ(xcb_connection_has_error(launcher), 0);
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(launcher)).data->root;
    const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_change_window_attributes(launcher, root, XCB_CW_EVENT_MASK, &mask);
    const auto atomNamed = [&](const char* name) {
        auto* reply = xcb_intern_atom_reply(
            launcher, xcb_intern_atom(launcher, 0, static_cast<std::uint16_t>(std::strlen(name)), name),
            nullptr);
        const xcb_atom_t found = reply->atom;
        std::free(reply);
        return found;
    };
    const xcb_atom_t begin = atomNamed("_NET_STARTUP_INFO_BEGIN");
    const xcb_atom_t more = atomNamed("_NET_STARTUP_INFO");
    xcb_flush(launcher);

    const std::string id = "zelto-host-2345-box-_TIME9876";
    StartupNotification::complete(id);
    std::string heard;
    int messages = 0;
    const bool whole = qtfixture::waitFor([&] {
        while (xcb_generic_event_t* event = xcb_poll_for_event(launcher)) {
            if ((event->response_type & 0x7f) == XCB_CLIENT_MESSAGE) {
                const auto* message = reinterpret_cast<xcb_client_message_event_t*>(event);
                EXPECT_EQ(message->type, messages == 0 ? begin : more);
                heard.append(reinterpret_cast<const char*>(message->data.data8), 20);
                ++messages;
            }
            std::free(event);
        }
        return heard.find('\0') != std::string::npos;
    });
    xcb_disconnect(launcher);
    ASSERT_TRUE(whole) << heard;
    EXPECT_EQ(heard.substr(0, heard.find('\0')), "remove: ID=" + id);
    EXPECT_EQ(messages, 3) << "41 bytes with the NUL";
}

} // namespace
} // namespace zelto
