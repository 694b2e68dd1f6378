// zelto-sha256-rate FILE [RUNS]: how fast the host's own digest code (Sha256) hashes the bytes of
// FILE, for the file-transfer benchmark, whose host figures cannot exceed it: every byte a transfer
// moves is hashed on one thread. The file is read into memory first, then hashed in the pieces the
// host hashes (one 256 KiB file chunk at a time), RUNS times (3 unless given). Prints on one line
// the best rate in bytes per second of the thread's own CPU time, the best in wall-clock time, and
// the digest in hex. The first is the rate of a thread that has a core to itself, the bound of the
// host's digest thread; the second falls below it when other work shares the cores, as the host's
// own digest thread does beside it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "host/services/files/LocalFileTransfer.h"
#include "host/services/files/Sha256.h"

namespace {

double threadCpuSeconds() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

} // namespace

int main(int argc, char** argv) {
    const int runs = argc == 3 ? std::atoi(argv[2]) : 3;
    if ((argc != 2 && argc != 3) || runs < 1) {
        std::fprintf(stderr, "usage: zelto-sha256-rate FILE [RUNS]\n");
        return 2;
    }
    const int fd = ::open(argv[1], O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        std::perror(argv[1]);
        return 1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        std::perror(argv[1]);
        return 1;
    }
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
        if (n <= 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);
    ::close(fd);

    constexpr std::size_t kPiece = zelto::LocalFileTransfer::kChunkSize;
    double bestCpu = 0, bestWall = 0;
    zelto::Bytes digest;
    for (int run = 0; run < runs; ++run) {
        const double cpuStart = threadCpuSeconds();
        const auto start = std::chrono::steady_clock::now();
        zelto::Sha256 hasher;
        for (std::size_t at = 0; at < bytes.size(); at += kPiece)
            hasher.update(zelto::ByteView(bytes).subspan(at, std::min(kPiece, bytes.size() - at)));
        digest = hasher.finish();
        const double wall =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const double cpu = threadCpuSeconds() - cpuStart;
        const auto size = static_cast<double>(bytes.size());
        if (cpu > 0)
            bestCpu = std::max(bestCpu, size / cpu);
        if (wall > 0)
            bestWall = std::max(bestWall, size / wall);
    }
    std::printf("%.0f %.0f ", bestCpu, bestWall);
    for (const std::uint8_t b : digest)
        std::printf("%02x", b);
    std::printf("\n");
    return 0;
}
