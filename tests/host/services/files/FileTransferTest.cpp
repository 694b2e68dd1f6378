// Uploads into a real folder and downloads of real files, through the engine a connection uses.
#include "host/services/files/LocalFileTransfer.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <thread>

#include "host/services/files/DownloadNames.h"
#include "host/services/files/FileChunkBuffers.h"
#include "host/services/files/Sha256.h"
#include "kit/base/AsciiText.h"
#include "tests/host/services/files/FileTestSink.h"
#include "tests/support/Eventually.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"

namespace zelto {
namespace {

namespace fs = std::filesystem;
using M = ControlMessage;

// The lowercase hex digest expected when the uploaded content is zero bytes.
const char* kEmptyDigestHex = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Two lowercase hex digits per byte, so a 32-byte digest gives 64 characters to compare with
// kEmptyDigestHex.
std::string hex(const Bytes& b) {
    std::string out;
    for (auto c : b)
        appendHexByte(out, c, HexCase::lower);
    return out;
}

// Fills byte i with seed + 7*i, wrapping at 256: seed 1 gives 1, 8, 15, 22, and so on. A different
// seed gives different content of the same length.
Bytes bytesOf(std::size_t n, std::uint8_t seed = 1) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i)
        b[i] = static_cast<std::uint8_t>(seed + i * 7);
    return b;
}

// A chunk as it arrives from a client, in the payload of its frame.
ReceivedFileChunk chunk(const Uuid& id, std::uint64_t offset, Bytes data) {
    // The data is packed into a chunk frame's payload, so the engine receives a buffer it can
    // later give back to the chunk pool.
    return ReceivedFileChunk::of(FileChunk{id, offset, std::move(data)});
}

// The host's chunk pool with nothing kept.
BufferPool& emptiedChunkBuffers() {
    // Each take(0) hands out one kept buffer, which is then dropped, until the pool keeps no
    // bytes. The next buffer given back is then the only one kept, and a test can tell that its
    // own buffer returned.
    BufferPool& pool = fileChunkBuffers();
    while (pool.keptBytes() > 0)
        (void)pool.take(0);
    return pool;
}

// One engine uploading into `downloads` of a fresh temporary folder.
class UploadTest : public ::testing::Test {
protected:
    // Each test gets its own temporary folder; Downloads inside it is not made here.
    test::TempDir dir{"zelto-upload"};
    fs::path downloads = dir.path() / "Downloads";
    std::shared_ptr<test::FileTestSink> sink = std::make_shared<test::FileTestSink>();
    // The engine asks the lambda for the folder each time, through this. A test can therefore
    // point downloads elsewhere before its first offer, as AFolderThatCannotBeMadeRefusesTheOffer
    // does.
    std::shared_ptr<LocalFileTransfer> engine =
        std::make_shared<LocalFileTransfer>([this] { return downloads; });

    // Offers and waits for the answer.
    bool offer(const Uuid& id, const std::string& name, std::uint64_t size) {
        // Counting the accepts already there tells this offer's answer apart from earlier ones,
        // including an earlier offer under the same id.
        const auto before = sink->all<M::FileAccept>().size();
        engine->handleOffer(FileOffer{id, name, size}, sink);
        auto accepts = sink->all<M::FileAccept>();
        // Polls for up to about 5 s, one millisecond at a time, until one more FileAccept appears;
        // a refusal is also a FileAccept.
        for (int i = 0; i < 5000 && accepts.size() == before; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            accepts = sink->all<M::FileAccept>();
        }
        EXPECT_EQ(accepts.size(), before + 1);
        // True only if the newest accept names this id and says accepted, so a refused offer
        // returns false after its answer arrived.
        return !accepts.empty() && accepts.back().transferID == id && accepts.back().accepted;
    }
    // Everything handed to the engine before this call has been handled once it returns: a
    // whole empty upload, answered to a sink of its own, under a name downloadNames leaves out.
    void settle() {
        // A sink of its own keeps the settle upload's fileDone out of the test's counts. The name
        // ".settle" is skipped by downloadNames, and an empty upload with the empty digest always
        // ends in fileDone.
        auto quiet = std::make_shared<test::FileTestSink>();
        const Uuid id = Uuid::random();
        engine->handleOffer(FileOffer{id, ".settle", 0}, quiet);
        engine->handleDone(FileDone{id, Sha256::of({})}, quiet);
        ASSERT_TRUE(quiet->calls.waitFor("fileDone"));
    }
    // Ends an upload whose `content` was sent with the right digest and waits for the answer.
    void finish(const Uuid& id, const std::string& content) {
        // Errors count as answers too, so a refused end stops the wait early and then fails the
        // assertion below with "no fileDone".
        const auto answers = [&] {
            return sink->all<M::FileDone>().size() + sink->all<M::Error>().size();
        };
        const auto done = sink->all<M::FileDone>().size();
        const auto before = answers();
        engine->handleDone(FileDone{id, Sha256::of(bytesFrom(content))}, sink);
        // Waits up to about 30 s, longer than offer, since the end can include hashing and naming.
        for (int i = 0; i < 30000 && answers() == before; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_EQ(sink->all<M::FileDone>().size(), done + 1) << "no fileDone";
    }
    // A whole upload of `content` in one chunk.
    void upload(const std::string& name, const std::string& content) {
        const Uuid id = Uuid::random();
        ASSERT_TRUE(offer(id, name, content.size()));
        // An empty upload sends no chunk, because the offered size of 0 is already complete.
        if (!content.empty())
            engine->handleChunk(chunk(id, 0, bytesFrom(content)), sink);
        finish(id, content);
    }

    // The files under final names; with `temporaries`, the hidden names of open uploads instead.
    std::vector<std::string> downloadNames(bool temporaries = false) {
        // Lists Downloads directly, so the folder must exist by the time it is called.
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(downloads)) {
            const std::string name = e.path().filename().string();
            // Files from settle() start with ".settle" and belong to neither list.
            if (name.rfind(".settle", 0) == 0)
                continue;
            // Comparing the prefix test with temporaries picks the hidden upload names when it is
            // true and every other name when it is false.
            if ((name.rfind(".zelto-upload-", 0) == 0) == temporaries)
                names.push_back(name);
        }
        // Sorted, so the comparisons do not depend on the folder's order.
        std::sort(names.begin(), names.end());
        return names;
    }
};

// The extension is what follows the last dot. A name whose only dot leads it, a name ending in a
// dot, the empty name and ".." have none, so the base is the whole name.
TEST(DownloadNamesTest, ExtensionsFollowThePathExtensionRule) {
    const struct {
        const char* name;
        const char* base;
        const char* extension;
    } rows[] = {
        {"report.pdf", "report", "pdf"},
        {"archive.tar.gz", "archive.tar", "gz"},
        {".profile", ".profile", ""},
        {"Makefile", "Makefile", ""},
        {"a b.txt", "a b", "txt"},
        {"trailing.", "trailing.", ""},
        {"", "", ""},
        {"..", "..", ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        const auto parts = splitExtension(r.name);
        EXPECT_EQ(parts.base, r.base);
        EXPECT_EQ(parts.extension, r.extension);
    }
}

// The folder is XDG_DOWNLOAD_DIR from the given user-dirs text, with a "$HOME/" prefix replaced by
// home or an absolute path taken as it is. A missing file, a commented line, a relative path or a
// variable that merely starts with HOME gives home/Downloads.
TEST(DownloadNamesTest, DownloadFolderComesFromUserDirsOrDefaultsToDownloads) {
    const fs::path home = "/home/ann";
    const struct {
        const char* what;
        std::optional<std::string> userDirs;
        fs::path expected;
    } rows[] = {
        {"no user-dirs.dirs", std::nullopt, "/home/ann/Downloads"},
        {"under home",
         "# comment\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
         "XDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n",
         "/home/ann/Fetched"},
        {"absolute", "XDG_DOWNLOAD_DIR=\"/srv/inbox\"\n", "/srv/inbox"},
        {"home itself", "XDG_DOWNLOAD_DIR=\"$HOME/\"\n", "/home/ann"},
        {"relative is ignored", "XDG_DOWNLOAD_DIR=\"inbox\"\n", "/home/ann/Downloads"},
        {"another variable", "XDG_DOWNLOAD_DIR=\"$HOMEDIR/x\"\n", "/home/ann/Downloads"},
        {"commented out", "#XDG_DOWNLOAD_DIR=\"/srv/inbox\"\n", "/home/ann/Downloads"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        // With no user-dirs text, the result is home/Downloads.
        EXPECT_EQ(downloadFolderFrom(home, r.userDirs), r.expected);
    }
}

// "/" becomes "_", so a name never reaches another folder. A taken name gets " 2", " 3" and so on
// before its extension, and a folder also counts as taken. "", "." and ".." become names of their
// own with " 2". Only the host's exact temporary form loses its leading dot.
TEST_F(UploadTest, OffersLandUnderTheFirstFreeName) {
    const struct {
        const char* offered;
        std::vector<std::string> existing; // files; a trailing "/" makes a folder
        const char* expected;
    } rows[] = {
        {"report.pdf", {"report.pdf", "report 2.pdf"}, "report 3.pdf"},
        {"a/b.txt", {}, "a_b.txt"},
        {"Makefile", {"Makefile"}, "Makefile 2"},
        {"a b.txt", {"a b.txt"}, "a b 2.txt"},
        {"archive.tar.gz", {"archive.tar.gz"}, "archive.tar 2.gz"},
        {".profile", {".profile"}, ".profile 2"},
        {"docs", {"docs/"}, "docs 2"},
        {"", {}, " 2"},
        {".", {}, ". 2"},
        {"..", {}, ".. 2"},
        {"../../escape.txt", {}, ".._.._escape.txt"},
        // A received file never looks like an unfinished one, which the next start removes; a
        // name only near the host's own form is left as it was offered.
        {".zelto-upload-0F3C0A3E-8E55-4D2B-9C7A-6B1D2E3F4A5B.part",
         {},
         "_zelto-upload-0F3C0A3E-8E55-4D2B-9C7A-6B1D2E3F4A5B.part"},
        {".zelto-upload-1.part", {}, ".zelto-upload-1.part"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string("offered \"") + r.offered + "\"");
        // Each row starts from an empty Downloads, so only its own existing names are taken.
        fs::remove_all(downloads);
        fs::create_directories(downloads);
        for (const auto& e : r.existing) {
            if (e.back() == '/')
                fs::create_directory(downloads / e.substr(0, e.size() - 1));
            else
                test::writeFile(downloads / e, "old");
        }
        // An empty upload is enough to show which name the file received.
        upload(r.offered, "");
        EXPECT_TRUE(fs::is_regular_file(downloads / r.expected));
        EXPECT_EQ(fs::file_size(downloads / r.expected), 0u);
        // Existing files still read "old", so no name was taken over.
        for (const auto& e : r.existing) {
            if (e.back() != '/') {
                EXPECT_EQ(test::readFile(downloads / e), "old");
            }
        }
    }
}

// A dangling link already at link.txt makes that name taken, and nothing is written through it, so
// its target stays absent. An embedded NUL and a right-to-left override are each replaced by "_".
TEST_F(UploadTest, ControlCharactersInANameAreReplacedAndNoLinkIsFollowed) {
    fs::create_directories(downloads);
    const fs::path target = dir.path() / "target.txt";
    fs::create_symlink(target, downloads / "link.txt"); // dangling
    upload("link.txt", "linked");
    // The length 7 keeps the NUL inside the name, where a plain C string would end at it.
    upload(std::string("x\0y.txt", 7), "nul");
    upload("bidi-\xE2\x80\xAEtxt.exe", "rlo");
    EXPECT_FALSE(fs::exists(target));
    EXPECT_EQ(test::readFile(downloads / "link 2.txt"), "linked");
    EXPECT_EQ(test::readFile(downloads / "x_y.txt"), "nul");
    EXPECT_EQ(test::readFile(downloads / "bidi-_txt.exe"), "rlo");
}

// Each control character becomes one "_", whatever its byte length in UTF-8: a byte below 0x20,
// DEL, a two-byte C1 control, or a three-byte bidirectional control. Characters next to those
// ranges stay, and a truncated UTF-8 sequence is kept byte for byte.
TEST(DownloadNamesTest, ControlAndBidirectionalControlCharactersAreReplaced) {
    const struct {
        std::string offered;
        std::string safe;
    } rows[] = {
        {"plain name.txt", "plain name.txt"},
        {"a/b", "a_b"},
        {std::string("nul\0.txt", 8), "nul_.txt"},
        {"line\r\nbreak.txt", "line__break.txt"},
        {"tab\tesc\x1B[31m.txt", "tab_esc_[31m.txt"},
        {"del\x7F.txt", "del_.txt"},
        {"c1\xC2\x85\xC2\x9B.txt", "c1__.txt"},        // NEL, CSI
        {"bidi-\xE2\x80\xAEtxt.exe", "bidi-_txt.exe"}, // right-to-left override
        {"\xE2\x80\xAA\xE2\x80\xAB\xE2\x80\xAC\xE2\x80\xAD.txt", "____.txt"},
        {"\xE2\x81\xA6\xE2\x81\xA7\xE2\x81\xA8\xE2\x81\xA9.txt", "____.txt"},
        // Neighbours that are not controls stay: U+00A0, U+2029, U+202F, U+2065, U+206A, é, 日.
        {"\xC2\xA0\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA\xC3\xA9\xE6\x97\xA5",
         "\xC2\xA0\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA\xC3\xA9\xE6\x97\xA5"},
        // A cut-off sequence is not a control.
        {"end\xE2\x80", "end\xE2\x80"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.offered);
        EXPECT_EQ(safeFileName(r.offered), r.safe);
    }
}

// Only a regular file named exactly like the host's temporary form is removed: ".zelto-upload-",
// then upper-case 8-4-4-4-12 hex, then ".part". A folder or a link with that name is kept, and so
// is the link's target. The removed paths are returned, and a folder that does not exist gives an
// empty list.
TEST(DownloadNamesTest, OnlyLeftoverUploadFilesOfTheHostsExactFormAreRemoved) {
    test::TempDir dir("zelto-leftovers");
    const fs::path folder = dir.path();
    // The only file of the exact form here, and the only one expected to be removed.
    const std::string leftover = ".zelto-upload-11111111-2222-4333-8444-555555555555.part";
    test::writeFile(folder / leftover, "partial");
    // Near the host's form, but not it: a user's files, kept.
    const std::vector<std::string> kept = {
        ".zelto-upload-my notes.part",
        ".zelto-upload-other.part",
        ".zelto-upload-11111111-2222-4333-8444-55555555555.part",   // a digit short
        ".zelto-upload-11111111-2222-4333-8444-5555555555555.part", // a digit more
        ".zelto-upload-aaaaaaaa-2222-4333-8444-555555555555.part",  // lower case
        ".zelto-upload-11111111x2222-4333-8444-555555555555.part",  // no dash
        ".zelto-upload-11111111-2222-4333-8444-555555555555.part.txt",
        "zelto-upload-11111111-2222-4333-8444-555555555555.part",
        "report.pdf",
    };
    for (const auto& name : kept)
        test::writeFile(folder / name, "kept");
    const std::string folderName = ".zelto-upload-22222222-2222-4333-8444-555555555555.part";
    fs::create_directory(folder / folderName);
    const std::string linkName = ".zelto-upload-33333333-2222-4333-8444-555555555555.part";
    const fs::path outside = dir.path() / "outside.txt";
    test::writeFile(outside, "kept");
    fs::create_symlink(outside, folder / linkName);

    // Exactly one path comes back, the leftover's.
    EXPECT_EQ(removeLeftoverUploads(folder), (std::vector<fs::path>{folder / leftover}));
    std::vector<std::string> expected = kept;
    // The fixture's folder is dir itself, so its listing also holds the kept folder, the kept link
    // and the link's target.
    expected.insert(expected.end(), {folderName, linkName, "outside.txt"});
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(dir.entries(), expected);
    for (const auto& name : kept)
        EXPECT_EQ(test::readFile(folder / name), "kept") << name;
    EXPECT_EQ(test::readFile(outside), "kept");
    // A folder that does not exist gives nothing to remove and no failure.
    EXPECT_TRUE(removeLeftoverUploads(dir.path() / "missing").empty());
}

// Another program of the user may put anything at the temporary name of an upload in progress;
// the upload is still the file the host wrote, and what was put there is left alone.
TEST(DownloadNamesTest, WhatIsPlantedAtTheTemporaryNameNeverBecomesTheSavedFile) {
    // Each row plants a different kind of entry at the temporary name after the upload's file has
    // been moved away. claimFreeName must still name the file the host wrote, and the planted
    // entry and outside.txt must stay untouched.
    const struct {
        const char* what;
        // Puts something at `temporary` (the file already moved away from it); `outside` exists.
        std::function<void(const fs::path& temporary, const fs::path& outside)> plant;
    } rows[] = {
        {"a link to another file",
         [](const fs::path& t, const fs::path& o) { fs::create_symlink(o, t); }},
        {"a dangling link",
         [](const fs::path& t, const fs::path& o) { fs::create_symlink(o.string() + ".no", t); }},
        {"a file of its own",
         [](const fs::path& t, const fs::path&) { test::writeFile(t, "planted"); }},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        test::TempDir dir("zelto-planted");
        const fs::path folder = dir.path() / "Downloads";
        fs::create_directory(folder);
        const fs::path outside = dir.path() / "outside.txt";
        test::writeFile(outside, "outside");

        // The named form gives both an open descriptor and a hidden temporary path.
        CreatedFile file = createUploadFile(folder, UploadFileForm::named);
        ASSERT_FALSE(file.path.empty());
        ASSERT_TRUE(isUploadTemporaryName(file.path.filename().string()));
        ASSERT_EQ(::write(file.fd, "upload", 6), 6);
        // Renaming moves the written file away, so the path is free for the plant, while file.fd
        // still refers to the file holding "upload".
        fs::rename(file.path, dir.path() / "moved away");
        r.plant(file.path, outside);

        // The saved file must be the one behind file.fd: its content is "upload", not the plant's,
        // and it is not a link.
        const fs::path saved = claimFreeName(folder, file, "saved.txt");
        EXPECT_EQ(saved, folder / "saved.txt");
        EXPECT_FALSE(fs::is_symlink(saved));
        EXPECT_EQ(test::readFile(saved), "upload");
        EXPECT_EQ(test::readFile(outside), "outside");
        // What was planted is not the host's to remove.
        EXPECT_TRUE(fs::is_symlink(file.path) || fs::is_regular_file(file.path));
        // Discarding the upload still leaves the planted entry in place.
        discardUploadFile(file);
        EXPECT_TRUE(fs::is_symlink(file.path) || fs::is_regular_file(file.path));
    }
}

// By default a file is created with no name, so the folder stays empty until claimFreeName gives
// it one. A second claim takes the next free name and keeps the first. The named form's temporary
// name goes once the file is claimed or discarded.
TEST(DownloadNamesTest, FilesAreUnnamedWhereOfferedAndTheirTemporaryNameGoesWithThem) {
    test::TempDir dir("zelto-forms");
    CreatedFile unnamed = createUploadFile(dir.path());
    EXPECT_TRUE(unnamed.path.empty());
    EXPECT_EQ(dir.entries(), std::vector<std::string>{});
    ASSERT_EQ(::write(unnamed.fd, "abc", 3), 3);
    // The 3 bytes written through the descriptor appear under the claimed name.
    EXPECT_EQ(claimFreeName(dir.path(), unnamed, "a.txt"), dir.path() / "a.txt");
    // A second name for the same file is never given over an existing one.
    EXPECT_EQ(claimFreeName(dir.path(), unnamed, "a.txt"), dir.path() / "a 2.txt");
    // Discarding after a claim leaves both claimed names in place.
    discardUploadFile(unnamed);
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"a 2.txt", "a.txt"}));
    EXPECT_EQ(test::readFile(dir.path() / "a.txt"), "abc");

    CreatedFile named = createUploadFile(dir.path(), UploadFileForm::named);
    // Three entries: a.txt, a 2.txt and the new file's hidden temporary name.
    EXPECT_EQ(dir.entries().size(), 3u);
    EXPECT_EQ(claimFreeName(dir.path(), named, "b.txt"), dir.path() / "b.txt");
    discardUploadFile(named);
    // After the claim and the discard only b.txt was added; the temporary name is gone.
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"a 2.txt", "a.txt", "b.txt"}));

    CreatedFile dropped = createUploadFile(dir.path(), UploadFileForm::named);
    // A named file discarded without a claim leaves nothing behind.
    discardUploadFile(dropped);
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"a 2.txt", "a.txt", "b.txt"}));
}

TEST_F(UploadTest, AMissingDownloadFolderIsCreatedOwnerOnly) {
    ASSERT_FALSE(fs::exists(downloads));
    upload("new.txt", "");
    EXPECT_TRUE(fs::is_regular_file(downloads / "new.txt"));
    // A missing download folder is created with mode 0700, owner only.
    EXPECT_EQ(test::modeOf(downloads), 0700u);
}

// "plain" is a regular file, so a folder beneath it cannot be made. The offer is refused and the
// failure is logged once.
TEST_F(UploadTest, AFolderThatCannotBeMadeRefusesTheOffer) {
    test::LogCapture log;
    test::writeFile(dir.path() / "plain", "x");
    downloads = dir.path() / "plain" / "Downloads";
    EXPECT_FALSE(offer(Uuid::random(), "a.txt", 3));
    EXPECT_EQ(log.matching("file offer failed: ").size(), 1u);
}

// Chunks arrive out of order and overlapping, and an empty chunk at the offered size is accepted.
// The saved file matches, the digests agree, and no temporary name is left.
TEST_F(UploadTest, ChunksInAnyOrderMakeTheFileAndTheDigestsAgree) {
    // The true argument gives the capture whose standardError() is read below.
    test::LogCapture log(true);
    const Uuid id = Uuid::random();
    const Bytes content = bytesOf(1000);
    ASSERT_TRUE(offer(id, "report.pdf", content.size()));
    auto piece = [&](std::size_t from, std::size_t to) {
        return chunk(id, from, Bytes(content.begin() + from, content.begin() + to));
    };
    engine->handleChunk(piece(600, 1000), sink);
    engine->handleChunk(piece(0, 400), sink);
    // The range 300 to 700 overlaps both the first chunk (600 to 1000) and the second (0 to 400).
    engine->handleChunk(piece(300, 700), sink); // overlaps both
    // Zero bytes at offset 1000, the offered size itself, lie inside the range.
    engine->handleChunk(chunk(id, 1000, {}), sink);
    engine->handleDone(FileDone{id, Sha256::of(content)}, sink);
    ASSERT_TRUE(sink->calls.waitFor("fileDone"));
    const auto done = sink->all<M::FileDone>();
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].transferID, id);
    EXPECT_EQ(done[0].sha256, Sha256::of(content));
    EXPECT_EQ(test::readFile(downloads / "report.pdf"),
              std::string(content.begin(), content.end()));
    EXPECT_EQ(log.matching("hash mismatch").size(), 0u);
    const auto err = log.standardError();
    // Received without a name, saved under the offered one.
    EXPECT_NE(err.find("[zelto] accepting report.pdf (1000 bytes) -> " + downloads.string() +
                       " (unnamed until whole)"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("[zelto] received report.pdf OK\n[zelto] saved report.pdf as " +
                       (downloads / "report.pdf").string() + "\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(downloadNames(true), std::vector<std::string>{});
}

// Bytes already hashed are never written again; bytes beyond the hashed prefix may be, and are
// hashed as they stand when the prefix reaches them. The file is always what was hashed.
TEST_F(UploadTest, TheDigestIsOfTheBytesAsFinallyWritten) {
    // Traced for "the filling chunk overlaps": "a" makes the hashed prefix 1; "XYZ" lands at 3 to
    // 5, beyond the prefix. "bcde" writes 1 to 4 over X and Y, so the prefix reaches 6 with Z
    // still at 5, giving "abcdeZ". In "a piece rewritten", EF replaces ef because offset 4 was not
    // yet hashed.
    const struct {
        const char* what;
        std::vector<std::pair<std::uint64_t, std::string>> chunks;
        std::string file;
    } rows[] = {
        {"in order", {{0, "abc"}, {3, "def"}, {6, ""}}, "abcdef"},
        {"a hashed byte sent again is not written", {{0, "abc"}, {1, "X"}, {3, "def"}}, "abcdef"},
        {"a chunk reaching past the prefix keeps only its new bytes",
         {{0, "abc"}, {1, "XYZd"}, {5, "f"}},
         "abcZdf"},
        {"a gap filled later", {{0, "ab"}, {4, "ef"}, {2, "cd"}}, "abcdef"},
        {"a piece rewritten before the prefix reaches it",
         {{0, "ab"}, {4, "ef"}, {4, "EF"}, {2, "cd"}},
         "abcdEF"},
        {"the filling chunk overlaps the piece after it",
         {{0, "a"}, {3, "XYZ"}, {1, "bcde"}},
         "abcdeZ"},
        {"pieces first, the start last", {{4, "ef"}, {2, "cd"}, {0, "ab"}}, "abcdef"},
        {"the same bytes twice", {{0, "abc"}, {0, "abc"}, {3, "def"}}, "abcdef"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        // The folder and the sink are replaced for each row, so w.txt is always free and back() is
        // this row's answer.
        fs::remove_all(downloads);
        sink = std::make_shared<test::FileTestSink>();
        const Uuid id = Uuid::random();
        ASSERT_TRUE(offer(id, "w.txt", r.file.size()));
        for (const auto& [offset, text] : r.chunks)
            engine->handleChunk(chunk(id, offset, bytesFrom(text)), sink);
        finish(id, r.file);
        EXPECT_EQ(test::readFile(downloads / "w.txt"), r.file);
        // The host's digest is of what ended up in the file, which equals the expected file in
        // every row.
        EXPECT_EQ(sink->all<M::FileDone>().back().sha256, Sha256::of(bytesFrom(r.file)));
    }
}

// Each row sends bytes 0 to 4, then the probe chunk, then bytes 4 to 10 and the end. A probe
// outside 0 to 10 ends the upload, so the rest is ignored and no file remains. In "last byte",
// byte 9 is rewritten by the third chunk before the hash reaches it, so the digest of whole still
// matches.
TEST_F(UploadTest, ChunksOutsideTheOfferedSizeEndTheUploadWithAnError) {
    const auto max = std::numeric_limits<std::uint64_t>::max();
    const struct {
        const char* what;
        std::uint64_t offset;
        std::size_t length;
        const char* log; // the error line when refused
        const char* message;
    } rows[] = {
        {"ends past the size", 8, 5,
         "rejecting out-of-range chunk for f.bin (offset 8, len 5, expected 10)",
         "cannot save f.bin: a chunk of 5 bytes at offset 8 lies outside its offered size of 10 "
         "bytes; the upload was stopped"},
        {"starts past the size", 11, 0,
         "rejecting out-of-range chunk for f.bin (offset 11, len 0, expected 10)",
         "cannot save f.bin: a chunk of 0 bytes at offset 11 lies outside its offered size of 10 "
         "bytes; the upload was stopped"},
        {"offset plus length overflows", max, 1,
         "rejecting out-of-range chunk for f.bin (offset 18446744073709551615, len 1, "
         "expected 10)",
         "cannot save f.bin: a chunk of 1 bytes at offset 18446744073709551615 lies outside its "
         "offered size of 10 bytes; the upload was stopped"},
        {"empty at the very end", 10, 0, nullptr, nullptr},
        {"last byte", 9, 1, nullptr, nullptr},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        test::LogCapture log;
        fs::remove_all(downloads);
        sink = std::make_shared<test::FileTestSink>();
        const Uuid id = Uuid::random();
        const Bytes whole = bytesOf(10);
        ASSERT_TRUE(offer(id, "f.bin", 10));
        engine->handleChunk(chunk(id, 0, Bytes(whole.begin(), whole.begin() + 4)), sink);
        engine->handleChunk(chunk(id, r.offset, bytesOf(r.length)), sink);
        engine->handleChunk(chunk(id, 4, Bytes(whole.begin() + 4, whole.end())), sink);
        engine->handleDone(FileDone{id, Sha256::of(whole)}, sink);
        // settle() makes sure the end has been handled before the counts are taken.
        settle();
        // A row's log field doubles as the flag that says whether it is refused.
        EXPECT_EQ(sink->calls.count("fileDone"), r.log ? 0u : 1u);
        EXPECT_EQ(fs::exists(downloads / "f.bin"), !r.log);
        // A refused upload leaves no partial file under a temporary name either.
        EXPECT_EQ(downloadNames(true), std::vector<std::string>{}); // no partial file either
        if (r.log) {
            const auto lines = log.matching("rejecting");
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0].message, r.log);
            EXPECT_EQ(lines[0].level, LogLevel::error);
            EXPECT_EQ(lines[0].category, "file");
            const auto errors = sink->all<M::Error>();
            ASSERT_EQ(errors.size(), 1u);
            EXPECT_EQ(errors[0].code, "file.write");
            EXPECT_EQ(errors[0].message, r.message);
        } else {
            EXPECT_EQ(sink->calls.count("error"), 0u);
        }
    }
}

// The count reported is the contiguous prefix from offset 0, not all bytes received. A single byte
// at 999 reports 0, and 0 to 400 plus 500 to 1000 report 400, not 900. Nothing is saved in either
// case.
TEST_F(UploadTest, ADoneBeforeEveryByteArrivedKeepsNothing) {
    const struct {
        const char* what;
        std::vector<std::pair<std::uint64_t, std::size_t>> chunks; // offset, length
        const char* message;
    } rows[] = {
        {"nothing sent",
         {},
         "cannot save s.bin: only 0 of its 1000 bytes arrived; nothing was kept"},
        {"only the last byte (a sparse file)",
         {{999, 1}},
         "cannot save s.bin: only 0 of its 1000 bytes arrived; nothing was kept"},
        {"a gap in the middle",
         {{0, 400}, {500, 500}},
         "cannot save s.bin: only 400 of its 1000 bytes arrived; nothing was kept"},
        {"all but the last byte",
         {{0, 999}},
         "cannot save s.bin: only 999 of its 1000 bytes arrived; nothing was kept"},
    };
    const Bytes content = bytesOf(1000);
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        test::LogCapture log;
        sink = std::make_shared<test::FileTestSink>();
        const Uuid id = Uuid::random();
        ASSERT_TRUE(offer(id, "s.bin", content.size()));
        // The offsets are cast to the iterator's difference type to cut the slices from content.
        for (const auto& [offset, length] : r.chunks)
            engine->handleChunk(chunk(id, offset,
                                      Bytes(content.begin() + static_cast<long>(offset),
                                            content.begin() + static_cast<long>(offset + length))),
                                sink);
        // The client's digest is that of the file it meant: only the missing bytes refuse it.
        engine->handleDone(FileDone{id, Sha256::of(content)}, sink);
        ASSERT_TRUE(sink->calls.waitFor("error"));
        const auto errors = sink->all<M::Error>();
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].code, "file.write");
        EXPECT_EQ(errors[0].message, r.message);
        // settle() makes sure nothing more came of the refused end before the counts below are
        // taken.
        settle();
        EXPECT_EQ(sink->calls.count("fileDone"), 0u);
        EXPECT_EQ(downloadNames(), std::vector<std::string>{});
        EXPECT_EQ(downloadNames(true), std::vector<std::string>{});
        EXPECT_EQ(log.matching("incomplete upload of s.bin: ").size(), 1u);
    }
}

// 1 << 62 bytes is 4611686018427387904, shown as 4.0 EiB. The accept comes first, with accepted
// false, then an error that names the need and the free space, and no temporary file is made.
TEST_F(UploadTest, AnOfferLargerThanTheFreeSpaceIsRefusedAtOnce) {
    test::LogCapture log;
    const std::uint64_t huge = std::uint64_t{1} << 62; // 4 EiB: more than any disk here
    const Uuid id = Uuid::random();
    EXPECT_FALSE(offer(id, "huge.bin", huge));
    ASSERT_TRUE(sink->calls.waitFor("error"));
    EXPECT_EQ(sink->calls.calls(), (std::vector<std::string>{"fileAccept", "error"}));
    const auto error = sink->all<M::Error>().at(0);
    EXPECT_EQ(error.code, "file.write");
    const std::string start = "not enough space for huge.bin: it needs 4.0 EiB (" +
                              std::to_string(huge) + " bytes), the download folder " +
                              downloads.string() + " has ";
    EXPECT_EQ(error.message.rfind(start, 0), 0u) << error.message;
    // The free amount can be written in either form, so both endings are allowed.
    EXPECT_TRUE(error.message.ends_with(" bytes) free") || error.message.ends_with(" bytes free"))
        << error.message;
    EXPECT_EQ(log.matching("file offer refused: huge.bin needs 4611686018427387904 bytes, ").size(),
              1u);
    EXPECT_EQ(downloadNames(true), std::vector<std::string>{});
    // What fits is taken.
    upload("fits.bin", "abc");
    EXPECT_EQ(test::readFile(downloads / "fits.bin"), "abc");
}

// Single bytes at the odd offsets 1, 3, 5 and so on touch neither each other nor offset 0, so each
// stays a separate piece. kMaxUploadPieces + 1 such pieces end the upload with an error.
TEST_F(UploadTest, ChunksInSoManyPiecesThatTheirBookkeepingWouldGrowEndTheUpload) {
    test::LogCapture log;
    const Uuid id = Uuid::random();
    const std::uint64_t pieces = LocalFileTransfer::kMaxUploadPieces + 1;
    // A size of 2 * pieces + 1 places the last byte, at 2 * pieces - 1, inside the offered range.
    ASSERT_TRUE(offer(id, "holes.bin", 2 * pieces + 1));
    // Every other byte, from the second on: each a piece of its own.
    for (std::uint64_t i = 0; i < pieces; ++i)
        engine->handleChunk(chunk(id, 2 * i + 1, bytesOf(1)), sink);
    ASSERT_TRUE(sink->calls.waitFor("error"));
    EXPECT_EQ(sink->all<M::Error>().at(0).message,
              "cannot save holes.bin: its chunks arrived in more than " +
                  std::to_string(LocalFileTransfer::kMaxUploadPieces) +
                  " separate pieces; the upload was stopped");
    settle();
    EXPECT_EQ(downloadNames(true), std::vector<std::string>{});
}

// A second offer under an open id drops the first upload's "old!" and its file. The result is one
// f.bin holding "new", not f 2.bin, and no temporary name.
TEST_F(UploadTest, ANewOfferUnderTheSameIdStartsAfresh) {
    const Uuid id = Uuid::random();
    ASSERT_TRUE(offer(id, "f.bin", 4));
    engine->handleChunk(chunk(id, 0, bytesFrom("old!")), sink);
    ASSERT_TRUE(offer(id, "f.bin", 3));
    engine->handleChunk(chunk(id, 0, bytesFrom("new")), sink);
    engine->handleDone(FileDone{id, Sha256::of(bytesFrom("new"))}, sink);
    ASSERT_TRUE(sink->calls.waitFor("fileDone"));
    EXPECT_EQ(downloadNames(), (std::vector<std::string>{"f.bin"}));
    EXPECT_EQ(test::readFile(downloads / "f.bin"), "new");
    EXPECT_EQ(downloadNames(true), std::vector<std::string>{});
}

// The host always answers fileDone with the digest of what it received. An empty client digest
// counts as a mismatch even for zero bytes, and a mismatched file is not kept under any name.
TEST_F(UploadTest, EmptyFilesAndMismatchedDigests) {
    const struct {
        const char* what;
        std::string content;
        Bytes clientDigest;
        bool mismatch;
    } rows[] = {
        {"zero bytes, right digest", "", Sha256::of({}), false},
        {"zero bytes, empty digest", "", {}, true},
        {"wrong digest", "abc", Sha256::of(bytesFrom("abd")), true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        test::LogCapture log;
        fs::remove_all(downloads);
        // The sink is shared across rows; clearing its calls makes waitFor see this row's
        // fileDone, and back() picks the newest.
        sink->calls.clear();
        const Uuid id = Uuid::random();
        ASSERT_TRUE(offer(id, "up.txt", r.content.size()));
        if (!r.content.empty())
            engine->handleChunk(chunk(id, 0, bytesFrom(r.content)), sink);
        engine->handleDone(FileDone{id, r.clientDigest}, sink);
        ASSERT_TRUE(sink->calls.waitFor("fileDone"));
        const auto done = sink->all<M::FileDone>().back();
        EXPECT_EQ(done.sha256, Sha256::of(bytesFrom(r.content)));
        if (r.content.empty()) {
            EXPECT_EQ(hex(done.sha256), kEmptyDigestHex);
        }
        // Only a file that matched gets a name; nothing of a mismatched one stays.
        EXPECT_EQ(fs::exists(downloads / "up.txt"), !r.mismatch);
        if (!r.mismatch) {
            EXPECT_EQ(test::readFile(downloads / "up.txt"), r.content);
        }
        EXPECT_EQ(downloadNames(true), std::vector<std::string>{});
        EXPECT_EQ(log.matching("hash mismatch for up.txt").size(), r.mismatch ? 1u : 0u);
    }
}

// Two chunks of a 2 MiB upload are sent under a 1 MiB file size limit: bytes 0 to 100 fit, but the
// chunk at 1 MiB fails with EFBIG. The upload then ends with one file.write error, its file is
// removed, and the next upload still succeeds.
TEST_F(UploadTest, AFailedWriteRemovesThePartialFileAndTellsTheClient) {
    test::LogCapture log;
    // Past the file size limit every write fails (EFBIG), as a full disk's would (ENOSPC): the
    // same path.
    struct FileSizeLimit {
        // The limits in force before, put back by the destructor.
        rlimit before{};
        void (*signalBefore)(int) = nullptr;
        FileSizeLimit() {
            ::getrlimit(RLIMIT_FSIZE, &before);
            // With SIGXFSZ ignored, a write past the limit fails with EFBIG instead of ending the
            // test process.
            signalBefore = std::signal(SIGXFSZ, SIG_IGN);
            rlimit limited = before;
            // 1 << 20 bytes is 1 MiB, below the chunk at offset 1 << 20.
            limited.rlim_cur = 1 << 20;
            ::setrlimit(RLIMIT_FSIZE, &limited);
        }
        ~FileSizeLimit() {
            ::setrlimit(RLIMIT_FSIZE, &before);
            std::signal(SIGXFSZ, signalBefore);
        }
    };
    const Uuid id = Uuid::random();
    ASSERT_TRUE(offer(id, "huge.bin", 2 << 20));
    {
        FileSizeLimit limit;
        engine->handleChunk(chunk(id, 0, bytesOf(100)), sink);
        engine->handleChunk(chunk(id, 1 << 20, bytesOf(10)), sink);
        // The wait happens inside the scope, so the write is attempted while the limit still
        // applies.
        ASSERT_TRUE(sink->calls.waitFor("error"));
    }
    const auto errors = sink->all<M::Error>();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].code, "file.write");
    EXPECT_EQ(errors[0].message, std::string("cannot write huge.bin: ") + std::strerror(EFBIG));
    EXPECT_EQ(log.matching("chunk write failed: ").size(), 1u);
    // Later chunks and the end of that upload find nothing; the file is gone.
    engine->handleChunk(chunk(id, 100, bytesOf(10)), sink);
    // The upload is already gone, so this end, with an empty digest, gets no answer.
    engine->handleDone(FileDone{id, {}}, sink);
    settle();
    EXPECT_EQ(sink->calls.count("fileDone"), 0u);
    EXPECT_EQ(downloadNames(), std::vector<std::string>{});
    EXPECT_EQ(downloadNames(true), std::vector<std::string>{});

    // The next upload goes through.
    const Uuid next = Uuid::random();
    ASSERT_TRUE(offer(next, "next.txt", 3));
    engine->handleChunk(chunk(next, 0, bytesFrom("abc")), sink);
    engine->handleDone(FileDone{next, Sha256::of(bytesFrom("abc"))}, sink);
    ASSERT_TRUE(sink->calls.waitFor("fileDone"));
    EXPECT_EQ(test::readFile(downloads / "next.txt"), "abc");
}

// The shared slots allow 12 open uploads per host and each connection allows kPerConnection, which
// is 8 per the message. A restart under an open id needs no new slot, and ending an upload frees
// one. The first engine ends with 8 in use, the second engine can open the remaining 4, and only
// once the first engine is gone can the second open more.
TEST_F(UploadTest, OpenUploadsAreBoundedPerConnectionAndPerHost) {
    const auto shared = std::make_shared<UploadSlots>(12);
    engine = std::make_shared<LocalFileTransfer>([this] { return downloads; }, shared);
    std::vector<Uuid> open;
    for (std::size_t i = 0; i < UploadSlots::kPerConnection; ++i) {
        open.push_back(Uuid::random());
        ASSERT_TRUE(offer(open.back(), "f" + std::to_string(i), 1));
    }
    const Uuid ninth = Uuid::random();
    // The ninth open upload is over the per-connection bound.
    EXPECT_FALSE(offer(ninth, "ninth", 1));
    // The refusal is sent before the error that explains it.
    ASSERT_TRUE(sink->calls.waitFor("error"));
    auto errors = sink->all<M::Error>();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].code, "file.busy");
    EXPECT_EQ(errors[0].message, "too many uploads at once: at most 8 per connection; finish one "
                                 "first");
    EXPECT_FALSE(fs::exists(downloads / "ninth"));
    // A restart under an open id needs no new slot; a finished upload frees one.
    EXPECT_TRUE(offer(open[0], "f0", 1));
    // Ending open[1], even with no bytes and an empty digest, frees its slot.
    engine->handleDone(FileDone{open[1], {}}, sink);
    EXPECT_TRUE(offer(ninth, "ninth", 1));
    // Eight uploads are open: f0 (restarted), f2 to f7, and ninth.
    EXPECT_EQ(shared->inUse(), 8u);

    // A second connection gets what the host has left.
    auto other = std::make_shared<LocalFileTransfer>([this] { return downloads; }, shared);
    auto otherSink = std::make_shared<test::FileTestSink>();
    // The swaps let offer() act on the second engine and its sink, while `other` now holds the
    // first engine.
    std::swap(engine, other);
    std::swap(sink, otherSink);
    for (int i = 0; i < 4; ++i)
        EXPECT_TRUE(offer(Uuid::random(), "g" + std::to_string(i), 1));
    // 8 + 4 = 12 fills the host's slots, so the fifth upload of this connection is refused with
    // the host-wide message.
    EXPECT_FALSE(offer(Uuid::random(), "g4", 1));
    ASSERT_TRUE(sink->calls.waitFor("error"));
    errors = sink->all<M::Error>();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].code, "file.busy");
    EXPECT_EQ(errors[0].message,
              "the host is receiving too many uploads (at most 12 at once); try again later");
    // The first connection going gives its slots back.
    other->abortAll();
    other.reset();
    // The slots may come back only after the engine is gone, so the test waits for them.
    EXPECT_TRUE(test::eventually([&] { return shared->inUse() <= 4; }));
    EXPECT_EQ(shared->inUse(), 4u);
    EXPECT_TRUE(offer(Uuid::random(), "g5", 1));
}

// Once written and hashed, a chunk's buffer goes back to the pool for a later read.
TEST_F(UploadTest, AWrittenAndHashedChunkGivesItsBufferBack) {
    // With the pool emptied first, the buffer the chunk arrived in is the only one kept once the
    // upload is done.
    BufferPool& pool = emptiedChunkBuffers();
    const Uuid id = Uuid::random();
    const Bytes content = bytesOf(100000);
    ASSERT_TRUE(offer(id, "pooled.bin", content.size()));
    ReceivedFileChunk c = chunk(id, 0, content);
    const std::uint8_t* start = c.payload.data();
    engine->handleChunk(std::move(c), sink);
    engine->handleDone(FileDone{id, Sha256::of(content)}, sink);
    ASSERT_TRUE(sink->calls.waitFor("fileDone"));
    EXPECT_EQ(sink->all<M::FileDone>().at(0).sha256, Sha256::of(content));
    // A take of the frame's size, header plus payload, returns that very buffer.
    EXPECT_EQ(pool.take(FileChunk::kHeaderSize + content.size()).data(), start);
}

// Chunks and ends for an id never offered are ignored, and so is a second end of a finished
// upload. The empty upload's single end gives the one fileDone.
TEST_F(UploadTest, UnknownTransfersAreIgnored) {
    const Uuid stranger = Uuid::random();
    engine->handleChunk(chunk(stranger, 0, bytesFrom("x")), sink);
    engine->handleDone(FileDone{stranger, {}}, sink);
    const Uuid id = Uuid::random();
    ASSERT_TRUE(offer(id, "f.txt", 0));
    engine->handleDone(FileDone{id, {}}, sink);
    engine->handleDone(FileDone{id, {}}, sink); // already finished
    settle();
    EXPECT_EQ(sink->calls.count("fileDone"), 1u);
}

// Where unnamed files exist an upload in progress has no name at all; under the forced fallback
// it has one hidden temporary name. Either way only saved files stay.
TEST_F(UploadTest, AbortAndTheEngineGoingAwayDeletePartialFiles) {
    // Each form runs the same checks. The unnamed form shows no temporary name even while an
    // upload is open; the named form shows one. In both, abortAll and the engine's destruction
    // remove partial files and keep saved ones.
    for (const auto form : {UploadFileForm::unnamedWhereOffered, UploadFileForm::named}) {
        const bool named = form == UploadFileForm::named;
        SCOPED_TRACE(named ? "named" : "unnamed");
        fs::remove_all(downloads);
        // A fresh engine for each form, on the host's shared upload slots.
        engine = std::make_shared<LocalFileTransfer>([this] { return downloads; },
                                                     UploadSlots::host(), form);
        const Uuid first = Uuid::random();
        ASSERT_TRUE(offer(first, "first.bin", 100));
        engine->handleChunk(chunk(first, 0, bytesOf(50)), sink);
        // A whole upload completes while first.bin is still open, so the two are handled side by
        // side.
        upload("kept.bin", "k");
        EXPECT_EQ(downloadNames(true).size(), named ? 1u : 0u);
        EXPECT_EQ(downloadNames(), (std::vector<std::string>{"kept.bin"}));
        EXPECT_EQ(test::readFile(downloads / "kept.bin"), "k");
        engine->abortAll();
        settle();
        EXPECT_EQ(downloadNames(), (std::vector<std::string>{"kept.bin"}));
        EXPECT_EQ(downloadNames(true), std::vector<std::string>{});

        // A connection may go before its abort has run: the engine's end cleans up as well.
        ASSERT_TRUE(offer(Uuid::random(), "second.bin", 100));
        EXPECT_EQ(downloadNames(true).size(), named ? 1u : 0u);
        // Dropping the last reference to the engine removes second.bin's partial file without
        // abortAll.
        engine.reset();
        EXPECT_EQ(downloadNames(), (std::vector<std::string>{"kept.bin"}));
        EXPECT_EQ(downloadNames(true), std::vector<std::string>{});
    }
}

// ---- downloads ------------------------------------------------------------------------------

class DownloadTest : public ::testing::Test {
protected:
    // Downloads are read from files written into dir.
    test::TempDir dir{"zelto-download"};
    std::shared_ptr<test::FileTestSink> sink = std::make_shared<test::FileTestSink>();
    std::shared_ptr<LocalFileTransfer> engine =
        std::make_shared<LocalFileTransfer>([this] { return dir.path(); });
};

// Chunks are 262144 bytes (256 KiB). An empty file gives only an offer and a digest, 262145 bytes
// give two chunks, and 3 * 262144 + 5 bytes give four. The calls are always the offer, one record
// per chunk, then fileDone.
TEST_F(DownloadTest, FilesGoOutIn256KiBChunksThenTheDigest) {
    const struct {
        std::size_t size;
        std::vector<std::uint64_t> offsets;
    } rows[] = {
        {0, {}},
        {1, {0}},
        {262144, {0}},
        {262145, {0, 262144}},
        {3 * 262144 + 5, {0, 262144, 524288, 786432}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.size);
        sink = std::make_shared<test::FileTestSink>();
        // The seed is derived from the size, so each file's content differs.
        const Bytes content = bytesOf(r.size, static_cast<std::uint8_t>(r.size));
        const fs::path file = dir.path() / ("file-" + std::to_string(r.size) + ".bin");
        test::writeFile(file, std::string(content.begin(), content.end()));
        engine->sendFile(file.string(), sink);
        ASSERT_TRUE(sink->calls.waitFor("fileDone"));

        const auto offers = sink->all<M::FileOffer>();
        ASSERT_EQ(offers.size(), 1u);
        EXPECT_EQ(offers[0].fileName, file.filename().string());
        EXPECT_EQ(offers[0].byteCount, r.size);
        std::vector<std::uint64_t> offsets;
        Bytes received;
        for (const auto& c : sink->chunks()) {
            EXPECT_EQ(c.transferID, offers[0].transferID);
            offsets.push_back(c.offset);
            received.insert(received.end(), c.data.begin(), c.data.end());
        }
        EXPECT_EQ(offsets, r.offsets);
        EXPECT_EQ(received, content);
        const auto done = sink->all<M::FileDone>();
        ASSERT_EQ(done.size(), 1u);
        EXPECT_EQ(done[0].transferID, offers[0].transferID);
        EXPECT_EQ(done[0].sha256, Sha256::of(content));
        // Offer first, chunks never droppable, done last.
        const auto calls = sink->calls.calls();
        EXPECT_EQ(calls.front(), "fileOffer");
        EXPECT_EQ(calls.back(), "fileDone");
        // One call per chunk plus the offer and fileDone.
        EXPECT_EQ(calls.size(), r.offsets.size() + 2);
    }
}

// A chunk is read into a buffer an earlier chunk was sent from, without zero-filling it first:
// none of the bytes it held may show through, least of all past the end of a short last chunk.
TEST_F(DownloadTest, ChunksAreReadIntoRecycledBuffersWithNoneOfTheirOldBytes) {
    // The pool holds only one buffer, filled with 0xEE and sized for a full chunk's frame. 2 *
    // kChunkSize + 3 bytes give three chunks, and the first is read into that buffer. Receiving
    // exactly the content shows that no 0xEE byte survives, even past the 3-byte last chunk.
    BufferPool& pool = emptiedChunkBuffers();
    Bytes stale(FileChunk::kHeaderSize + LocalFileTransfer::kChunkSize, 0xEE);
    const std::uint8_t* staleStart = stale.data();
    pool.give(std::move(stale));
    const Bytes content = bytesOf(2 * LocalFileTransfer::kChunkSize + 3, 9);
    const fs::path file = dir.path() / "recycled.bin";
    test::writeFile(file, std::string(content.begin(), content.end()));
    engine->sendFile(file.string(), sink);
    ASSERT_TRUE(sink->calls.waitFor("fileDone"));

    ASSERT_EQ(sink->buffers().size(), 3u);
    // The first chunk's payload sits in the stale buffer given to the pool.
    EXPECT_EQ(sink->buffers()[0], staleStart);
    Bytes received;
    for (const auto& c : sink->chunks())
        received.insert(received.end(), c.data.begin(), c.data.end());
    EXPECT_TRUE(received == content);
    EXPECT_EQ(sink->all<M::FileDone>().at(0).sha256, Sha256::of(content));
}

// 600000 bytes make three chunks. A backpressured sink must be asked once and then given one drain
// waiter, with no chunk sent and no further asking until drain() resumes the sender.
TEST_F(DownloadTest, ABackpressuredClientGetsNothingUntilItCatchesUp) {
    const fs::path file = dir.path() / "big.bin";
    test::writeFile(file, std::string(600000, 'z'));
    sink->backpressured = true;
    engine->sendFile(file.string(), sink);
    ASSERT_TRUE(sink->calls.waitFor("fileOffer"));
    // It asked, held back and left the sink to resume it: no polling in between.
    ASSERT_TRUE(test::eventually([&] { return sink->drainWaiters() != 0; }));
    ASSERT_EQ(sink->drainWaiters(), 1u);
    EXPECT_TRUE(
        test::staysFalse([&] { return sink->asked.load() != 1 || !sink->chunks().empty(); }));
    EXPECT_EQ(sink->asked.load(), 1);
    EXPECT_TRUE(sink->chunks().empty());
    sink->drain();
    ASSERT_TRUE(sink->calls.waitFor("fileDone"));
    EXPECT_EQ(sink->chunks().size(), 3u);
}

// A missing file, a FIFO and a folder each give one file.read error, "cannot read" with the path,
// and no offer is sent before it.
TEST_F(DownloadTest, UnreadableFilesAreReportedAsFileRead) {
    const fs::path fifo = dir.path() / "pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string missing = (dir.path() / "missing.txt").string();
    const std::string rows[] = {missing, fifo.string(), dir.path().string()};
    for (const auto& path : rows) {
        SCOPED_TRACE(path);
        sink = std::make_shared<test::FileTestSink>();
        engine->sendFile(path, sink);
        ASSERT_TRUE(sink->calls.waitFor("error"));
        const auto errors = sink->all<M::Error>();
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].code, "file.read");
        EXPECT_EQ(errors[0].message, "cannot read " + path);
        // The error is the only call, so no fileOffer preceded it.
        EXPECT_EQ(sink->calls.count(), 1u);
    }
}

// Files of 4 * 262144 + 1 and 3 * 262144 bytes give 5 and 3 chunks. 2 offers, 8 chunks and 2
// digests make 12 calls. Chunks of the two may interleave, but each transfer's offsets run on
// without a gap and carry only its own byte.
TEST_F(DownloadTest, TwoDownloadsAtOnceEachArriveWhole) {
    const fs::path a = dir.path() / "a.bin";
    const fs::path b = dir.path() / "b.bin";
    test::writeFile(a, std::string(4 * 262144 + 1, 'a'));
    test::writeFile(b, std::string(3 * 262144, 'b'));
    engine->sendFile(a.string(), sink);
    engine->sendFile(b.string(), sink);
    ASSERT_TRUE(sink->calls.waitForCount(2 + 5 + 3 + 2));
    std::map<Uuid, std::pair<std::uint64_t, char>> next; // expected offset and byte per transfer
    for (const auto& o : sink->all<M::FileOffer>())
        next[o.transferID] = {0, o.fileName == "a.bin" ? 'a' : 'b'};
    ASSERT_EQ(next.size(), 2u);
    for (const auto& c : sink->chunks()) {
        // next.at fails on a chunk whose transfer no offer named.
        auto& [offset, byte] = next.at(c.transferID);
        EXPECT_EQ(c.offset, offset);
        EXPECT_EQ(std::count(c.data.begin(), c.data.end(), byte),
                  static_cast<std::ptrdiff_t>(c.data.size()));
        offset += c.data.size();
    }
    for (const auto& o : sink->all<M::FileOffer>())
        EXPECT_EQ(next[o.transferID].first, o.byteCount);
    EXPECT_EQ(sink->all<M::FileDone>().size(), 2u);
}

// With many chunks in flight between the reader and the digest, the hashed chunks go to the client
// in hand-overs of a few at a time, still in file order; a client that falls behind in the middle
// holds the rest back until it has caught up, and the digest still covers exactly the file.
TEST_F(DownloadTest, ManyChunksInFlightLeaveInOrderInSmallHandOversAndResumeAfterAStall) {
    // 40 * kChunkSize + 5 bytes give 41 chunks of position-dependent bytes. The sink becomes
    // backpressured at its 10th chunk. Between 10 and 10 + kDownloadDepth chunks arrive before the
    // stall, since chunks already read still go out. After drain() the rest follow in order, in
    // hand-overs of 1 to kSendBatch, and the digest comes last.
    Bytes content(40 * LocalFileTransfer::kChunkSize + 5);
    for (std::size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<std::uint8_t>((i * 2654435761u) >> 13);
    const fs::path file = dir.path() / "many.bin";
    test::writeFile(file, std::string(content.begin(), content.end()));
    // The sink turns backpressured once it holds 10 chunks.
    sink->backpressureAt = 10;
    engine->sendFile(file.string(), sink);
    ASSERT_TRUE(test::eventually([&] { return sink->drainWaiters() == 1; }));
    // What was read before the client fell behind still arrives; nothing more is read.
    const auto held = sink->chunks().size();
    EXPECT_GE(held, 10u);
    EXPECT_LE(held, 10u + LocalFileTransfer::kDownloadDepth);
    EXPECT_TRUE(sink->all<M::FileDone>().empty());
    sink->drain();
    ASSERT_TRUE(sink->calls.waitFor("fileDone"));

    Bytes received;
    std::uint64_t offset = 0;
    for (const auto& c : sink->chunks()) {
        EXPECT_EQ(c.offset, offset);
        offset += c.data.size();
        received.insert(received.end(), c.data.begin(), c.data.end());
    }
    EXPECT_TRUE(received == content);
    EXPECT_EQ(sink->all<M::FileDone>().at(0).sha256, Sha256::of(content));
    // Every chunk went in a hand-over of at most kSendBatch, the last before the digest.
    std::size_t handedOver = 0;
    for (const auto n : sink->handOvers()) {
        EXPECT_GE(n, 1u);
        EXPECT_LE(n, LocalFileTransfer::kSendBatch);
        handedOver += n;
    }
    // The hand-over sizes add up to every chunk, so no chunk went out by itself.
    EXPECT_EQ(handedOver, sink->chunks().size());
    EXPECT_EQ(sink->calls.calls().back(), "fileDone");
}

// Downloads whose client has yet to take their chunks read ahead on the host-wide pool; every
// chunk borrowed goes back once it has been handed on, whether the download ran to its end or its
// client went away halfway. A pool that lost chunks would leave every later download of the host
// reading one chunk at a time.
TEST_F(DownloadTest, ReadAheadBorrowedFromTheHostsPoolIsAllGivenBackOnceDownloadsEnd) {
    // Downloads from earlier tests may still be giving chunks back, so the test waits for none to
    // be lent. The files give 12, 4 and 3 chunks. Holding frames stops each download at its first
    // chunk, until the host pool is fully lent. Whether the frames are then released or the sink
    // is dropped, every borrowed chunk must come back.
    ASSERT_TRUE(test::eventually([] { return LocalFileTransfer::borrowedReadAhead() == 0; }))
        << LocalFileTransfer::borrowedReadAhead();
    const std::size_t sizes[] = {12 * LocalFileTransfer::kChunkSize,
                                 3 * LocalFileTransfer::kChunkSize + 5,
                                 3 * LocalFileTransfer::kChunkSize};
    std::vector<fs::path> files;
    for (const auto size : sizes) {
        files.push_back(dir.path() / ("pooled-" + std::to_string(files.size()) + ".bin"));
        test::writeFile(files.back(), std::string(size, 'p'));
    }
    for (const bool clientStays : {true, false}) {
        SCOPED_TRACE(clientStays ? "read to the end" : "the client went away halfway");
        sink = std::make_shared<test::FileTestSink>();
        // Each download's first sendFrame now waits, so reading ahead piles up on the shared pool.
        sink->holdFrames();
        for (const auto& file : files)
            engine->sendFile(file.string(), sink);
        // Each download's first chunk waits in the client's hands; the rest of the pool is lent.
        ASSERT_TRUE(test::eventually([&] {
            return LocalFileTransfer::borrowedReadAhead() == LocalFileTransfer::kSharedReadAhead &&
                   sink->framesHeld() == files.size();
        })) << LocalFileTransfer::borrowedReadAhead()
            << " borrowed, " << sink->framesHeld() << " held";
        if (clientStays) {
            sink->releaseFrames();
            // 3 offers, 3 digests and 12 + 4 + 3 chunks.
            ASSERT_TRUE(sink->calls.waitForCount(2 * files.size() + 12 + 4 + 3));
            EXPECT_EQ(sink->all<M::FileDone>().size(), files.size());
        } else {
            // The client's connection goes: the senders finish the chunks in their hands and
            // the downloads stop reading.
            const std::weak_ptr<test::FileTestSink> leaving = sink;
            // Dropping the test's reference leaves the engine's senders as the sink's only owners.
            sink.reset();
            if (auto held = leaving.lock())
                held->releaseFrames();
            // The sink is destroyed once the downloads let it go, which shows they stopped.
            ASSERT_TRUE(test::eventually([&] { return leaving.expired(); }));
        }
        EXPECT_TRUE(test::eventually([] { return LocalFileTransfer::borrowedReadAhead() == 0; }))
            << LocalFileTransfer::borrowedReadAhead() << " chunks never given back";
    }
}

// Many more chunks than the digest thread holds at once, each one different (a repeating
// pattern would hide chunks hashed out of order), in upload chunks of another size than the
// download's: both digests must equal the one-shot digest of the whole content.
TEST_F(UploadTest, ALargeFileGoesBothWaysWithTheOneShotDigest) {
    // 41 * kChunkSize + 7 bytes, filled by a shift-and-xor sequence so that chunks differ. The
    // upload uses 100003-byte pieces, unlike the download's chunk size. Both the upload's and the
    // download's digests must equal one digest of the whole content.
    Bytes content(41 * LocalFileTransfer::kChunkSize + 7);
    std::uint64_t x = 0x9e3779b97f4a7c15ull;
    for (auto& b : content) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        b = static_cast<std::uint8_t>(x >> 56);
    }
    const Bytes expected = Sha256::of(content);

    const Uuid id = Uuid::random();
    ASSERT_TRUE(offer(id, "large.bin", content.size()));
    constexpr std::size_t kPiece = 100003;
    // The last piece is cut at the content's end by std::min.
    for (std::size_t from = 0; from < content.size(); from += kPiece) {
        const std::size_t to = std::min(content.size(), from + kPiece);
        engine->handleChunk(chunk(id, from, Bytes(content.begin() + from, content.begin() + to)),
                            sink);
    }
    engine->handleDone(FileDone{id, expected}, sink);
    ASSERT_TRUE(sink->calls.waitFor("fileDone"));
    ASSERT_EQ(sink->all<M::FileDone>().size(), 1u);
    EXPECT_EQ(sink->all<M::FileDone>()[0].sha256, expected);

    auto reader = std::make_shared<test::FileTestSink>();
    // The saved file is read back through the same engine.
    engine->sendFile((downloads / "large.bin").string(), reader);
    ASSERT_TRUE(reader->calls.waitFor("fileDone"));
    Bytes received;
    for (const auto& c : reader->chunks()) {
        EXPECT_EQ(c.offset, received.size());
        received.insert(received.end(), c.data.begin(), c.data.end());
    }
    // 41 full chunks plus a last chunk of 7 bytes make 42.
    EXPECT_EQ(reader->chunks().size(), 42u);
    EXPECT_TRUE(received == content);
    const auto done = reader->all<M::FileDone>();
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].sha256, expected);
    EXPECT_EQ(reader->calls.calls().back(), "fileDone");
}

} // namespace
} // namespace zelto
