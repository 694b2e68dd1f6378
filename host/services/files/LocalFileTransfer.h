#pragma once
// The file engine of one client connection: uploads land in the user's download folder under a
// free name, downloads approved by the file browser stream to the client in chunks of 4 to
// 256 KiB (a quarter of the download's window, DownloadPace).
//
//   upload:   fileOffer -> room checked, a file without a name created, fileAccept -> chunks
//             written at their offsets, each checked against the offered size, the digest fed as
//             the bytes reach it in file order -> fileDone -> every byte there and the digests
//             equal: the file is linked to its free name and closed, fileDone answered
//   download: fileOffer -> chunks in file order, paced on the client's link -> fileDone
//
// A file gets its name in the download folder only once all its offered bytes arrived and its
// digest matched the client's: the link is the confirmation, so nothing under a final name is
// ever partial, not even after a crash (where the file system has no unnamed files, a hidden
// temporary name stands in, removed at the next start; see DownloadNames). Every other end
// deletes the file: an offer larger than the folder's
// free space is refused at once (`fileAccept` false and `error` "file.write" naming the sizes);
// an out-of-range chunk, a failed write, a `fileDone` before every byte arrived end the upload
// with `error` "file.write" saying why; a mismatched digest is answered with the host's digest
// and keeps nothing; a new offer under the same id, abortAll and the engine going away end it
// silently. Work handed over before an abort (queued chunks, reading back) stops there.
//
// Chunks may come in any order. The digest is fed the chunk that extends the contiguous prefix
// of the file, then whatever earlier out-of-order chunks that prefix now reaches, read back from
// the file once; bytes of the prefix are never written again. So finishing costs no pass over the
// file, and a sparse upload costs only what was sent.
//
// At most UploadSlots::kPerConnection uploads are open per engine, and no more than the shared
// UploadSlots allow in the whole host; an offer beyond either is answered `fileAccept` false and
// `error` "file.busy".
//
// A client that sends faster than the file takes the bytes is held back: while more than
// kMaxUploadBacklog bytes of its chunks wait to be written, its connection stops reading
// (StreamOutputSink::holdReading) and TCP slows the client, instead of the host keeping the file
// in memory. handleChunk itself never waits: the thread that reads the client is shared.
//
// A download sends exactly the bytes it offered (OfferedFile): a file that ends early, grows,
// shrinks or is written while it is sent ends its download with `error` "file.read" naming the
// file and saying what changed, after the chunks already sent and never with `fileDone`; nothing
// past the offered size is read.
//
// Threads: every call returns at once. Uploads run on the receive queue ("zelto.files", see
// FileUploads); downloads on the send queue ("zelto.files.send"); both are made on first use, so
// a connection that never moves a file costs no thread. Each transfer hashes on a digest thread
// of its own (DigestPipeline) while its queue writes or reads the next chunk; an upload's end
// waits for that thread; a download's chunks and its end are sent from that digest thread, in
// file order. A download step reads its channel's counts and, when the client is behind, leaves
// the channel (whenRoom), the hand-over of its chunks already read (ChunksInHand) or of its own
// chunks (DownloadParking) to resume it; neither side ever waits on the other.
//
// Pace (DownloadPace): each download opens a `bulk` channel of its own on the client's sink
// (SinkChannel) and sends its chunks and then its `fileDone` or `error` through it, so the end
// never overtakes a chunk, and the connection gives the channel its turns beside everything else
// the client is sent: a pong, a terminal's output or a picture does not wait for the download's
// queue. A download keeps no more than its channel's window queued and read ahead (its share of
// what the link drains in a tenth of a second); chunks are a quarter of that window. The
// droppable threshold (12 MiB, isBackpressured) still holds beside it.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "host/base/Guarded.h"
#include "host/base/SerialQueue.h"
#include "host/services/files/ChunksInHand.h"
#include "host/services/files/DownloadNames.h"
#include "host/services/files/DownloadPace.h"
#include "host/services/files/FileTransfer.h"
#include "host/services/files/FileUploads.h"
#include "host/services/files/UploadSlots.h"

namespace zelto {

class LocalFileTransfer final : public FileTransfer,
                                public std::enable_shared_from_this<LocalFileTransfer> {
public:
    using FolderSource = std::function<std::filesystem::path()>;

    // Uploads go to the user's download folder, looked up at every offer, within the host's
    // shared upload slots.
    LocalFileTransfer();
    // Uploads go to the folder the source names at each offer (created 0700 when missing), in
    // files of the given form (tests receive under temporary names where unnamed files exist).
    explicit LocalFileTransfer(FolderSource downloadFolder,
                               std::shared_ptr<UploadSlots> slots = UploadSlots::host(),
                               UploadFileForm form = UploadFileForm::unnamedWhereOffered);
    ~LocalFileTransfer() override;

    void handleOffer(const FileOffer& offer, std::weak_ptr<StreamOutputSink> sink) override;
    void handleChunk(ReceivedFileChunk chunk, std::weak_ptr<StreamOutputSink> sink) override;
    void handleDone(const FileDone& done, std::weak_ptr<StreamOutputSink> sink) override;
    void abortAll() override;
    void sendFile(const std::string& path, std::weak_ptr<StreamOutputSink> sink) override;
    void sendOpenedFile(int file, const std::string& path,
                        std::weak_ptr<StreamOutputSink> sink) override;

    // Bytes read from the file per download chunk at most; where the download's window
    // (SinkChannel::window) is small, a quarter of that window, at least kMinChunkSize.
    static constexpr std::size_t kChunkSize = DownloadPace::kChunkSize;
    static constexpr std::size_t kMinChunkSize = DownloadPace::kMinChunkSize;
    static std::size_t chunkSizeFor(std::int64_t window);
    // Chunks a download reads ahead of its client's write queue: the pump stops reading while the
    // client is backpressured, and at most this many chunks read before that are still on their
    // way to the queue, so the file is read about as fast as the socket takes it. The digest is
    // the slowest step and must never wait for the disk or the socket: it hands its chunks to
    // the client kSendBatch at a time, and this many (4 MiB) keep it busy while a batch waits
    // for its last chunk and across the reader's wakes on a busy machine.
    static constexpr std::size_t kDownloadDepth = 16;
    // Hashed chunks handed to the client together while more wait for the digest.
    static constexpr std::size_t kSendBatch = 4;
    // Of those, each download may always have one; the rest it borrows from a host-wide pool of
    // kSharedReadAhead, so one download alone reads kDownloadDepth ahead while downloads nobody
    // reads hold one chunk each beyond their client's queue, and the pool between them.
    static constexpr std::size_t kDownloadBase = 1;
    static constexpr std::size_t kSharedReadAhead = 15;
    // How many chunks the downloads of this host hold from that pool now: none once every
    // download has ended.
    static std::size_t borrowedReadAhead();
    // Bytes of received chunks that may wait to be written before the client's reading is held.
    static constexpr std::size_t kMaxUploadBacklog = FileUploads::kMaxBacklog;
    // Separate out-of-order pieces one upload may hold before it is stopped: each costs memory.
    static constexpr std::size_t kMaxUploadPieces = FileUploads::kMaxPieces;
    // The uploads' backlog: bytes handed over and not yet written, and the hold it keeps.
    const UploadBacklog& uploadBacklog() const { return uploads_.backlog(); }

private:
    struct Download;

    SerialQueue& sendQueue();
    static void pump(const std::weak_ptr<LocalFileTransfer>& weak,
                     const std::shared_ptr<Download>& download);
    // Send queue: pumps `download` again.
    static void repump(const std::weak_ptr<LocalFileTransfer>& weak,
                       const std::shared_ptr<Download>& download);
    // Send queue: the download ends; its hashed chunks and then `fileDone`, or `error` when the
    // file changed, go out from the digest thread after the last chunk.
    static void finish(const std::weak_ptr<LocalFileTransfer>& weak,
                       const std::shared_ptr<Download>& download,
                       std::optional<std::string> changed);
    // Digest thread: hands the hashed chunks of `download` to its client.
    static void sendHashed(const std::shared_ptr<Download>& download);

    FileUploads uploads_;
    Mutex queueMutex_;
    std::unique_ptr<SerialQueue> sendQueue_ ZELTO_GUARDED_BY(queueMutex_);
};

} // namespace zelto
