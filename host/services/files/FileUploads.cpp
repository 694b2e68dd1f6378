#include "host/services/files/FileUploads.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "host/base/HostSupportPaths.h"
#include "host/base/Log.h"
#include "host/services/files/DigestPipeline.h"
#include "host/services/files/FileChunkBuffers.h"
#include "host/services/files/ReceivedRanges.h"
#include "kit/protocol/ControlMessage.h"

namespace zelto {

namespace fs = std::filesystem;

namespace {

void closeQuietly(int& fd) {
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

// Writes all of `data` at `offset`; false with errno set when the file refuses.
bool writeAt(int fd, ByteView data, std::uint64_t offset) {
    std::size_t done = 0;
    while (done < data.size()) {
        if (offset + done > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
            errno = EFBIG;
            return false;
        }
        ssize_t n =
            ::pwrite(fd, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = EIO;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

void answer(const std::weak_ptr<StreamOutputSink>& sink, const ControlMessage& message) {
    if (auto client = sink.lock())
        client->send(message);
}

void refuseBusy(const std::weak_ptr<StreamOutputSink>& sink, const Uuid& id,
                const std::string& why) {
    answer(sink, ControlMessage::FileAccept{FileAccept{id, false}});
    answer(sink, ControlMessage::Error{WireError("file.busy", why)});
}

// "16.0 TiB (17592186044416 bytes)": a size a person can read, and the exact count.
std::string sizeText(std::uint64_t bytes) {
    static const char* const units[] = {"bytes", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    double value = static_cast<double>(bytes);
    std::size_t unit = 0;
    while (value >= 1024 && unit + 1 < std::size(units)) {
        value /= 1024;
        ++unit;
    }
    if (unit == 0)
        return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
    char text[32];
    std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
    return std::string(text) + " (" + std::to_string(bytes) + " bytes)";
}

// The bytes the folder's file system still gives this user; nothing when it cannot be asked.
std::optional<std::uint64_t> freeSpace(const fs::path& folder) {
    struct statvfs vfs {};
    if (::statvfs(folder.c_str(), &vfs) != 0)
        return std::nullopt;
    const std::uint64_t blocks = vfs.f_bavail;
    const std::uint64_t size = vfs.f_frsize ? vfs.f_frsize : vfs.f_bsize;
    if (size != 0 && blocks > std::numeric_limits<std::uint64_t>::max() / size)
        return std::numeric_limits<std::uint64_t>::max();
    return blocks * size;
}

} // namespace

// The uploads in progress. Whatever is still here when the engine goes (its connection closed
// before abortAll ran) is deleted like an aborted upload.
struct FileUploads::Table {
    struct Transfer {
        fs::path folder;
        // Without a name (or under a hidden temporary one) until the digest matched.
        CreatedFile file;
        // What arrived; the digest covers exactly its prefix.
        ReceivedRanges ranges{0};
        std::string fileName; // as offered, for log lines and the client's messages
        // Fed in file order as the prefix grows: the chunk that extends it, then what it joins,
        // read back from the file. So the end of the upload needs no pass over the file.
        std::unique_ptr<DigestPipeline> digest = std::make_unique<DigestPipeline>();
        std::weak_ptr<StreamOutputSink> sink; // told when the upload fails
        UploadSlots::Slot slot;
    };

    std::unordered_map<Uuid, Transfer> table;
    // Changed by every abort: work handed over before it (chunks, reading back) stops, so a
    // connection that is gone costs nothing more.
    std::atomic<std::uint64_t> generation{0};

    ~Table() { discardAll(); }

    void discard(Transfer& t) {
        discardUploadFile(t.file);
        t.slot.release();
    }
    // The upload ends unsaved: its partial file goes and the client hears `why`.
    void end(std::unordered_map<Uuid, Transfer>::iterator it, const std::string& why) {
        Transfer t = std::move(it->second);
        table.erase(it);
        discard(t);
        answer(t.sink, ControlMessage::Error{WireError("file.write", why)});
    }
    // The upload cannot go on because the file refused: logged as `step` failing.
    void fail(std::unordered_map<Uuid, Transfer>::iterator it, const char* step, int error) {
        Log::file.error("%s failed: %s", step, std::strerror(error));
        const std::string name = it->second.fileName;
        end(it, "cannot write " + name + ": " + std::strerror(error));
    }
    void discardAll() {
        for (auto& [id, t] : table)
            discard(t);
        table.clear();
    }

    // Hashes `range` of the file, already written, in file order after what the digest has.
    // False with errno set when the file cannot be read; true without finishing when an abort
    // came meanwhile.
    bool hashFromFile(Transfer& t, ReceivedRanges::Range range, std::uint64_t since) {
        while (range.from < range.to) {
            if (generation.load() != since)
                return true;
            const std::size_t n = static_cast<std::size_t>(
                std::min<std::uint64_t>(kReadBackBlock, range.to - range.from));
            auto buffer = fileChunkBuffers().share(fileChunkBuffers().take(n));
            std::size_t done = 0;
            while (done < n) {
                const ssize_t got = ::pread(t.file.fd, buffer->data() + done, n - done,
                                            static_cast<off_t>(range.from + done));
                if (got < 0 && errno == EINTR)
                    continue;
                if (got <= 0) {
                    if (got == 0)
                        errno = EIO;
                    return false;
                }
                done += static_cast<std::size_t>(got);
            }
            t.digest->add(std::move(buffer));
            range.from += n;
        }
        return true;
    }
};

FileUploads::FileUploads(FolderSource downloadFolder, std::shared_ptr<UploadSlots> slots,
                         UploadFileForm form)
    : downloadFolder_(std::move(downloadFolder)), slots_(std::move(slots)), form_(form),
      table_(std::make_shared<Table>()), backlog_(std::make_shared<UploadBacklog>(kMaxBacklog)) {}

FileUploads::~FileUploads() {
    table_->generation.fetch_add(1);
}

SerialQueue* FileUploads::queue(bool create) {
    LockGuard lock(queueMutex_);
    if (!queue_ && create)
        queue_ = std::make_unique<SerialQueue>("zelto.files");
    return queue_.get();
}

void FileUploads::handleOffer(const FileOffer& offer, std::weak_ptr<StreamOutputSink> sink) {
    queue(true)->async([uploads = table_, folderOf = downloadFolder_, slots = slots_, form = form_,
                        offer, sink = std::move(sink)] {
        auto& table = uploads->table;
        // A restart under the same id takes over the slot of the upload it replaces.
        UploadSlots::Slot slot;
        if (auto old = table.find(offer.transferID); old != table.end()) {
            slot = std::move(old->second.slot);
        } else if (table.size() >= UploadSlots::kPerConnection) {
            Log::file.error("file offer refused: %zu uploads open on this connection",
                            table.size());
            return refuseBusy(sink, offer.transferID,
                              "too many uploads at once: at most " +
                                  std::to_string(UploadSlots::kPerConnection) +
                                  " per connection; finish one first");
        } else if (!(slot = slots->take())) {
            Log::file.error("file offer refused: %zu uploads open on this host", slots->limit());
            return refuseBusy(sink, offer.transferID,
                              "the host is receiving too many uploads (at most " +
                                  std::to_string(slots->limit()) + " at once); try again later");
        }
        // An earlier upload under the same id goes first, so its space counts as free.
        if (auto old = table.find(offer.transferID); old != table.end()) {
            uploads->discard(old->second);
            table.erase(old);
        }
        fs::path folder;
        CreatedFile created;
        std::optional<std::string> failure;
        std::optional<std::uint64_t> available;
        try {
            folder = folderOf();
            HostSupportPaths::ensure(folder);
            // A file that cannot fit is refused now, not after the client has sent what fits.
            available = freeSpace(folder);
            if (!available || offer.byteCount <= *available)
                created = createUploadFile(folder, form);
        } catch (const std::exception& e) {
            failure = e.what();
        }
        if (failure) {
            Log::file.error("file offer failed: %s", Log::escape(*failure).c_str());
            answer(sink, ControlMessage::FileAccept{FileAccept{offer.transferID, false}});
            return;
        }
        if (available && offer.byteCount > *available) {
            Log::file.error("file offer refused: %s needs %llu bytes, %llu free in the download "
                            "folder",
                            Log::escape(offer.fileName).c_str(),
                            static_cast<unsigned long long>(offer.byteCount),
                            static_cast<unsigned long long>(*available));
            answer(sink, ControlMessage::FileAccept{FileAccept{offer.transferID, false}});
            answer(sink, ControlMessage::Error{WireError(
                             "file.write", "not enough space for " + offer.fileName +
                                               ": it needs " + sizeText(offer.byteCount) +
                                               ", the download folder " + folder.string() +
                                               " has " + sizeText(*available) + " free")});
            return;
        }
        Table::Transfer transfer;
        transfer.folder = folder;
        transfer.file = created;
        transfer.ranges = ReceivedRanges(offer.byteCount);
        transfer.fileName = offer.fileName;
        transfer.sink = sink;
        transfer.slot = std::move(slot);
        table[offer.transferID] = std::move(transfer);
        answer(sink, ControlMessage::FileAccept{FileAccept{offer.transferID, true}});
        Log::file.v("accepting " + Log::escape(offer.fileName) + " (" +
                    std::to_string(offer.byteCount) + " bytes) -> " +
                    Log::escape(created.path.empty() ? folder.string() + " (unnamed until whole)"
                                                     : created.path.string()));
    });
}

void FileUploads::handleChunk(ReceivedFileChunk chunk, std::weak_ptr<StreamOutputSink> sink) {
    // Without a queue there has been no offer, so no chunk can belong anywhere.
    SerialQueue* queue = this->queue(false);
    if (!queue)
        return;
    // The frame's payload moves with the chunk: an upload's data is not copied on its way to the
    // file, nor on its way to the digest thread, which hashes it while it is written. Nothing
    // waits here: a backlog over its bound holds the client's reading instead.
    const std::size_t size = chunk.payload.size();
    backlog_->add(size, sink);
    const std::uint64_t generation = table_->generation.load();
    queue->async([uploads = table_, backlog = backlog_, size, generation,
                  chunk = std::move(chunk)]() mutable {
        struct Written {
            UploadBacklog& backlog;
            std::size_t size;
            ~Written() { backlog.remove(size); }
        } written{*backlog, size};
        if (uploads->generation.load() != generation)
            return; // its connection is gone, and its upload with it
        auto& table = uploads->table;
        auto it = table.find(chunk.transferID);
        if (it == table.end())
            return;
        auto& t = it->second;
        const std::uint64_t length = chunk.data().size();
        const std::uint64_t expected = t.ranges.size();
        const bool overflows = chunk.offset > std::numeric_limits<std::uint64_t>::max() - length;
        if (overflows || chunk.offset > expected || chunk.offset + length > expected) {
            Log::file.error("rejecting out-of-range chunk for %s (offset %llu, len %ld, "
                            "expected %llu)",
                            Log::escape(t.fileName).c_str(),
                            static_cast<unsigned long long>(chunk.offset),
                            static_cast<long>(length), static_cast<unsigned long long>(expected));
            const std::string name = t.fileName;
            return uploads->end(
                it, "cannot save " + name + ": a chunk of " + std::to_string(length) +
                        " bytes at offset " + std::to_string(chunk.offset) +
                        " lies outside its offered size of " + std::to_string(expected) +
                        " bytes; the upload was "
                        "stopped");
        }
        // Bytes already hashed stay as they were hashed: only the rest of the chunk is written.
        const auto part = t.ranges.unconfirmedPart(chunk.offset, chunk.offset + length);
        if (!part || part->to == part->from)
            return;
        // Written and hashed, the buffer takes a later chunk of some connection's reads.
        auto payload = fileChunkBuffers().share(std::move(chunk.payload));
        const std::size_t from =
            FileChunk::kHeaderSize + static_cast<std::size_t>(part->from - chunk.offset);
        // The digest takes the chunk before the file does, so it hashes while the bytes are
        // written and never waits for the disk; a write that fails ends the upload, digest and
        // all.
        if (part->from == t.ranges.prefix())
            t.digest->add(payload, from);
        if (!writeAt(t.file.fd, ByteView(*payload).subspan(from), part->from))
            return uploads->fail(it, "chunk write", errno);
        if (const auto readBack = t.ranges.add(*part)) {
            if (!uploads->hashFromFile(t, *readBack, generation))
                return uploads->fail(it, "reading back an upload", errno);
        }
        if (t.ranges.pieces() > kMaxPieces) {
            Log::file.error("upload of %s stopped: more than %zu separate pieces",
                            Log::escape(t.fileName).c_str(), kMaxPieces);
            const std::string name = t.fileName;
            return uploads->end(it, "cannot save " + name + ": its chunks arrived in more than " +
                                        std::to_string(kMaxPieces) +
                                        " separate pieces; the upload was stopped");
        }
    });
}

void FileUploads::handleDone(const FileDone& done, std::weak_ptr<StreamOutputSink> sink) {
    SerialQueue* queue = this->queue(false);
    if (!queue)
        return;
    queue->async([uploads = table_, done, sink = std::move(sink)] {
        auto& table = uploads->table;
        auto it = table.find(done.transferID);
        if (it == table.end())
            return;
        auto& open = it->second;
        if (!open.ranges.complete()) {
            Log::file.error("incomplete upload of %s: %llu of %llu bytes arrived in order",
                            Log::escape(open.fileName).c_str(),
                            static_cast<unsigned long long>(open.ranges.prefix()),
                            static_cast<unsigned long long>(open.ranges.size()));
            const std::string why = "cannot save " + open.fileName + ": only " +
                                    std::to_string(open.ranges.prefix()) + " of its " +
                                    std::to_string(open.ranges.size()) +
                                    " bytes arrived; nothing was kept";
            return uploads->end(it, why);
        }
        const Bytes digest = open.digest->finish();
        if (digest != done.sha256) {
            // A file that does not match what the client sent never gets a name of its own.
            Log::file.error("hash mismatch for %s", Log::escape(open.fileName).c_str());
            Table::Transfer t = std::move(open);
            table.erase(it);
            uploads->discard(t);
            answer(sink, ControlMessage::FileDone{FileDone{done.transferID, digest}});
            return;
        }
        // Some file systems report a lost write only when a descriptor of the file is closed:
        // a second one is, as the first must stay open to give the file its name. (No sync: the
        // page cache outlives a crash of the host, and a sync of every upload halves its speed.)
        const int flushed = ::dup(open.file.fd);
        if (flushed < 0 || (::close(flushed) != 0 && errno != EINTR))
            return uploads->fail(it, "closing the upload", errno);
        fs::path saved;
        try {
            saved = claimFreeName(open.folder, open.file, open.fileName);
        } catch (const std::system_error& e) {
            return uploads->fail(it, "naming the upload", e.code().value());
        }
        Table::Transfer t = std::move(open);
        table.erase(it);
        closeQuietly(t.file.fd);
        t.slot.release();
        Log::file.v("received " + Log::escape(t.fileName) + " OK");
        Log::file.v("saved " + Log::escape(t.fileName) + " as " + Log::escape(saved.string()));
        answer(sink, ControlMessage::FileDone{FileDone{done.transferID, digest}});
    });
}

void FileUploads::abortAll() {
    SerialQueue* queue = this->queue(false);
    if (!queue)
        return;
    table_->generation.fetch_add(1);
    queue->async([uploads = table_] { uploads->discardAll(); });
}

} // namespace zelto
