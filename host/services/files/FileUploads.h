#pragma once
// The uploads of one client connection: offers answered, chunks written at their offsets and
// hashed in file order, ends checked and named. LocalFileTransfer says what an upload does; this
// is its half of the engine.
//
// Threads: every call returns at once and never waits. Uploads and their table run on the
// receive queue ("zelto.files"), made at the first offer, reading back included (abortAll and the
// engine's end stop it from their own thread through a counter). Chunks are counted in the
// UploadBacklog on the caller's thread (the connection's queue) as they are handed over, and
// counted off on the receive queue once written.
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>

#include "host/base/Guarded.h"
#include "host/base/SerialQueue.h"
#include "host/base/StreamOutputSink.h"
#include "host/services/files/DownloadNames.h"
#include "host/services/files/UploadBacklog.h"
#include "host/services/files/UploadSlots.h"
#include "kit/models/Files.h"
#include "kit/protocol/FileChunk.h"

namespace zelto {

class FileUploads {
public:
    using FolderSource = std::function<std::filesystem::path()>;

    // Bytes of received chunks that may wait to be written before the client's reading is held.
    static constexpr std::size_t kMaxBacklog = 4 << 20;
    // Bytes read back from the file per step when out-of-order chunks join the hashed prefix.
    static constexpr std::size_t kReadBackBlock = 1 << 20;
    // Separate out-of-order pieces one upload may hold before it is stopped: each costs memory.
    static constexpr std::size_t kMaxPieces = 16384;

    FileUploads(FolderSource downloadFolder, std::shared_ptr<UploadSlots> slots,
                UploadFileForm form);
    // Work handed over and not yet done stops; what is open is deleted.
    ~FileUploads();
    FileUploads(const FileUploads&) = delete;
    FileUploads& operator=(const FileUploads&) = delete;

    void handleOffer(const FileOffer& offer, std::weak_ptr<StreamOutputSink> sink);
    void handleChunk(ReceivedFileChunk chunk, std::weak_ptr<StreamOutputSink> sink);
    void handleDone(const FileDone& done, std::weak_ptr<StreamOutputSink> sink);
    void abortAll();

    // Bytes of chunks handed over and not yet written; whether the client's reading is held.
    const UploadBacklog& backlog() const { return *backlog_; }

private:
    struct Table;

    // The queue, made now when `create`; nullptr when it does not exist yet and `create` is false.
    SerialQueue* queue(bool create);

    const FolderSource downloadFolder_;
    const std::shared_ptr<UploadSlots> slots_;
    const UploadFileForm form_;
    const std::shared_ptr<Table> table_;
    const std::shared_ptr<UploadBacklog> backlog_;
    Mutex queueMutex_;
    std::unique_ptr<SerialQueue> queue_ ZELTO_GUARDED_BY(queueMutex_);
};

} // namespace zelto
