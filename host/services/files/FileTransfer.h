#pragma once
// The file transfers of one client, in both directions. One per client connection, made when the
// connection is made; the connection's file browser shares it. Every call returns at once: incoming
// work runs on the engine's receive queue, outgoing transfers on its send queue, which paces itself
// on the client's backpressure.
//
// Threads: the calls come from the connection's queue (incoming frames) and the file browser's
// queue (approved downloads); an implementation hands each to its own queues at once.
#include <memory>
#include <string>

#include "host/base/StreamOutputSink.h"
#include "kit/models/Files.h"
#include "kit/protocol/FileChunk.h"

namespace zelto {

class FileTransfer {
public:
    virtual ~FileTransfer() = default;

    // Accepts an incoming file into the user's Downloads folder and answers `fileAccept`.
    virtual void handleOffer(const FileOffer& offer, std::weak_ptr<StreamOutputSink> sink) = 0;
    // Writes one received chunk at its offset after checking the range; never answers. Never
    // waits: while the chunks handed over wait too long to be written, it holds the reading of
    // `sink`, the client they came from (StreamOutputSink::holdReading).
    virtual void handleChunk(ReceivedFileChunk chunk, std::weak_ptr<StreamOutputSink> sink) = 0;
    // Closes the received file and answers `fileDone` with the host's digest.
    virtual void handleDone(const FileDone& done, std::weak_ptr<StreamOutputSink> sink) = 0;
    // Closes and deletes every partly received file.
    virtual void abortAll() = 0;
    // Sends a file the browser approved: `fileOffer`, file frames, `fileDone`; or "file.read".
    virtual void sendFile(const std::string& path, std::weak_ptr<StreamOutputSink> sink) = 0;
    // The same for a file the browser has already opened (`file`, owned from here on); `path` is
    // the path as the client asked for it, which names the file in the offer and in "file.read".
    virtual void sendOpenedFile(int file, const std::string& path,
                                std::weak_ptr<StreamOutputSink> sink) = 0;
};

} // namespace zelto
