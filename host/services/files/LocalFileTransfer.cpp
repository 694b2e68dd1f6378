#include "host/services/files/LocalFileTransfer.h"

#include <fcntl.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "host/base/Log.h"
#include "host/services/files/DigestPipeline.h"
#include "host/services/files/DownloadParking.h"
#include "host/services/files/FileChunkBuffers.h"
#include "host/services/files/OfferedFile.h"
#include "host/services/files/ReadAheadAllowance.h"
#include "kit/protocol/ControlMessage.h"
#include "kit/protocol/Frame.h"

namespace zelto {

namespace fs = std::filesystem;

namespace {

void answer(const std::weak_ptr<StreamOutputSink>& sink, const ControlMessage& message) {
    if (auto client = sink.lock())
        client->send(message);
}

// Read-ahead is shared by every download of the host (see ReadAheadAllowance).
ReadAheadAllowance& downloadAllowance() {
    static ReadAheadAllowance allowance(LocalFileTransfer::kDownloadBase,
                                        LocalFileTransfer::kDownloadDepth,
                                        LocalFileTransfer::kSharedReadAhead);
    return allowance;
}

} // namespace

std::size_t LocalFileTransfer::borrowedReadAhead() {
    return downloadAllowance().borrowed();
}

std::size_t LocalFileTransfer::chunkSizeFor(std::int64_t window) {
    return DownloadPace::chunkSizeFor(window);
}

struct LocalFileTransfer::Download {
    Download(OfferedFile file, std::string path, std::weak_ptr<StreamOutputSink> sink,
             std::shared_ptr<SinkChannel> channel)
        : file(std::move(file)), path(std::move(path)), sink(std::move(sink)),
          channel(std::move(channel)) {}

    Uuid transferID = Uuid::random();
    OfferedFile file;
    std::string path; // as the client asked for it
    // The client, and this download's own channel to it: its chunks and its end go through the
    // channel, in order, and take their turns with everything else the client is sent.
    std::weak_ptr<StreamOutputSink> sink;
    const std::shared_ptr<SinkChannel> channel;
    // Its chunks read and not yet handed to the channel.
    ChunksInHand inHand;
    DigestPipeline digest{kDownloadDepth};
    // Its chunks read and not yet handed over, with their shares of the read-ahead.
    DownloadParking parking{downloadAllowance()};
    bool finished = false; // send queue: the end is on its way
    // Digest thread only: chunks hashed and not yet handed to the client, with their share of
    // the read-ahead, which they hold until then.
    std::vector<Bytes> hashed;
    std::vector<ReadAheadAllowance::Chunk> hashedShares;
};

LocalFileTransfer::LocalFileTransfer() : LocalFileTransfer(userDownloadFolder) {}

LocalFileTransfer::LocalFileTransfer(FolderSource downloadFolder,
                                     std::shared_ptr<UploadSlots> slots, UploadFileForm form)
    : uploads_(std::move(downloadFolder), std::move(slots), form) {}

LocalFileTransfer::~LocalFileTransfer() = default;

SerialQueue& LocalFileTransfer::sendQueue() {
    LockGuard lock(queueMutex_);
    if (!sendQueue_)
        sendQueue_ = std::make_unique<SerialQueue>("zelto.files.send");
    return *sendQueue_;
}

// ---- uploads: FileUploads -------------------------------------------------------------------

void LocalFileTransfer::handleOffer(const FileOffer& offer, std::weak_ptr<StreamOutputSink> sink) {
    uploads_.handleOffer(offer, std::move(sink));
}

void LocalFileTransfer::handleChunk(ReceivedFileChunk chunk, std::weak_ptr<StreamOutputSink> sink) {
    uploads_.handleChunk(std::move(chunk), std::move(sink));
}

void LocalFileTransfer::handleDone(const FileDone& done, std::weak_ptr<StreamOutputSink> sink) {
    uploads_.handleDone(done, std::move(sink));
}

void LocalFileTransfer::abortAll() {
    uploads_.abortAll();
}

// ---- downloads ------------------------------------------------------------------------------

void LocalFileTransfer::sendFile(const std::string& path, std::weak_ptr<StreamOutputSink> sink) {
    // Not blocking: a named pipe must not hold the queue until someone writes to it.
    sendOpenedFile(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK), path, std::move(sink));
}

void LocalFileTransfer::sendOpenedFile(int file, const std::string& path,
                                       std::weak_ptr<StreamOutputSink> sink) {
    sendQueue().async([weak = weak_from_this(), file, path, sink = std::move(sink)] {
        auto offered = OfferedFile::open(file);
        if (!offered) {
            answer(sink, ControlMessage::Error{WireError("file.read", "cannot read " + path)});
            return;
        }
        auto client = sink.lock();
        if (!client)
            return;
        auto download = std::make_shared<Download>(std::move(*offered), path, sink,
                                                   client->openChannel(SinkChannel::Kind::bulk));
        client.reset(); // held weakly: a client that goes ends the download
        answer(sink, ControlMessage::FileOffer{FileOffer{download->transferID,
                                                         fs::path(path).filename().string(),
                                                         download->file.size()}});
        pump(weak, download);
    });
}

void LocalFileTransfer::repump(const std::weak_ptr<LocalFileTransfer>& weak,
                               const std::shared_ptr<Download>& download) {
    if (auto engine = weak.lock())
        engine->sendQueue().async([weak, download] { pump(weak, download); });
}

void LocalFileTransfer::sendHashed(const std::shared_ptr<Download>& download) {
    if (download->hashed.empty())
        return;
    std::int64_t bytes = 0;
    for (const auto& chunk : download->hashed)
        bytes += static_cast<std::int64_t>(chunk.size());
    // The client is held while its channel is used: a sink's channel does not outlive it.
    if (auto client = download->sink.lock())
        download->channel->sendFrames(FrameType::file, std::move(download->hashed), false);
    download->hashed.clear();
    // Counted by the channel now, they no longer count as the download's own, nor as read
    // ahead: a step that waited for them looks again.
    download->inHand.handedOver(bytes);
    download->parking.handedOver(std::exchange(download->hashedShares, {}));
}

void LocalFileTransfer::finish(const std::weak_ptr<LocalFileTransfer>& weak,
                               const std::shared_ptr<Download>& download,
                               std::optional<std::string> changed) {
    download->finished = true;
    if (changed)
        Log::file.error("download of %s stopped: %s", Log::escape(download->path).c_str(),
                        changed->c_str());
    download->digest.finishThen([weak, download, changed = std::move(changed)](Bytes digest) {
        sendHashed(download);
        const auto client = download->sink.lock();
        if (!client)
            return;
        // Through the channel: after its last chunk.
        if (changed)
            download->channel->send(ControlMessage::Error{
                WireError("file.read", "cannot read " + download->path + ": " + *changed +
                                           "; the download was stopped")});
        else
            download->channel->send(
                ControlMessage::FileDone{FileDone{download->transferID, std::move(digest)}});
    });
}

void LocalFileTransfer::pump(const std::weak_ptr<LocalFileTransfer>& weak,
                             const std::shared_ptr<Download>& download) {
    auto engine = weak.lock();
    auto sink = download->sink.lock();
    if (!engine || !sink || download->finished)
        return; // nobody is left to receive the rest
    ZELTO_ASSERT_ON_QUEUE(engine->sendQueue());
    if (sink->isBackpressured()) {
        // The client's queue resumes this download as soon as its backlog has drained; a client
        // that goes first drops the resume, and with it the download.
        sink->whenDrained([weak, download] { repump(weak, download); });
        return;
    }
    auto& channel = *download->channel;
    const auto step =
        DownloadPace::next(channel.window(), channel.queuedBytes(), download->inHand.bytes());
    switch (step.wait) {
    case DownloadPace::Wait::forRoom:
        channel.whenRoom(step.room, [weak, download] { repump(weak, download); });
        return;
    case DownloadPace::Wait::forHandOver:
        // With nothing in hand any more, the next look finds out what to wait for.
        if (!download->inHand.waitForHandOver([weak, download] { repump(weak, download); }))
            repump(weak, download);
        return;
    case DownloadPace::Wait::none:
        break;
    }
    const auto share = download->parking.take([weak, download] { repump(weak, download); });
    if (!share)
        return; // the hand-over of one of its chunks resumes it
    // The bytes are read in place behind the chunk's header: one copy from the file, into a
    // buffer an earlier chunk was sent from (not zero-filled first).
    auto payload =
        std::make_shared<Bytes>(fileChunkBuffers().take(FileChunk::kHeaderSize + step.chunkSize));
    const std::uint64_t offset = download->file.position();
    const auto read = download->file.next(payload->data() + FileChunk::kHeaderSize, step.chunkSize);
    if (read.bytes == 0) {
        // The offered end, or a file that is no longer as offered: the digest of what was sent,
        // or the error, goes out after the last chunk.
        download->parking.giveBack(*share);
        finish(weak, download, read.changed);
        return;
    }
    payload->resize(FileChunk::kHeaderSize + read.bytes);
    const Bytes header = FileChunk{download->transferID, offset, {}}.encoded();
    std::copy(header.begin(), header.end(), payload->begin());
    // The digest thread hashes the chunk, then sends it, its only holder by then, while this
    // queue reads the next one; chunks and the end leave in file order from that one thread.
    // While more chunks wait to be hashed, the hashed ones go to the client together, up to
    // kSendBatch at a time: handing a chunk to the connection costs the digest thread a wake of
    // another thread, which one per chunk took a fifth of its time.
    download->inHand.add(static_cast<std::int64_t>(payload->size()));
    download->digest.add(
        std::move(payload), FileChunk::kHeaderSize,
        // The chunk holds its download: a pump parked for it has nothing else that does.
        [weak, download, share = *share](const DigestPipeline::Buffer& frame) {
            download->hashed.push_back(std::move(*frame));
            download->hashedShares.push_back(share);
            if (download->hashed.size() < kSendBatch && download->digest.queued())
                return; // the next follow-up (or the closing one) sends it
            sendHashed(download);
        });
    // Queued, not looped: other downloads of this connection take their turns in between.
    repump(weak, download);
}

} // namespace zelto
