#include "host/base/WriteAll.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <thread>
#include <unistd.h>

namespace zelto {
namespace {

TEST(WriteAll, DeliversEveryByteOfALargeBuffer) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    // Far more than a pipe holds: the writer waits on the reader many times over.
    std::string data(1 << 20, '\0');
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(i * 7);
    std::string received;
    std::thread reader([&] {
        char buf[4096];
        for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) != 0;)
            if (n > 0)
                received.append(buf, static_cast<std::size_t>(n));
            else if (errno != EINTR)
                break;
    });
    EXPECT_TRUE(writeAll(fds[1], data));
    ::close(fds[1]);
    reader.join();
    ::close(fds[0]);
    EXPECT_EQ(received, data);
}

TEST(WriteAll, ReportsAFailureWithErrno) {
    errno = 0;
    EXPECT_FALSE(writeAll(-1, "x"));
    EXPECT_EQ(errno, EBADF);
    EXPECT_TRUE(writeAll(-1, "")); // nothing to write is no failure
}

} // namespace
} // namespace zelto
