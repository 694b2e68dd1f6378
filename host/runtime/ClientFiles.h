#pragma once
// The files one client moves: its transfer engine (offers, chunks and ends of uploads, files sent
// to it) and its browser of the host's folders, made on first use and kept, sharing the engine.
// Everything in flight is aborted when the client goes.
//
// Threads: made, called and destroyed on its connection's queue, by the dispatcher that owns it.
#include <memory>
#include <string>

#include "host/runtime/ClientLink.h"
#include "kit/models/Files.h"
#include "kit/protocol/FileChunk.h"

namespace zelto {

class FileBrowser;
class FileTransfer;
class HostServices;

class ClientFiles {
public:
    ClientFiles(ClientLink& link, std::shared_ptr<HostServices> services);
    ~ClientFiles();

    ClientFiles(const ClientFiles&) = delete;
    ClientFiles& operator=(const ClientFiles&) = delete;

    void offer(const FileOffer& offer);
    void chunk(ReceivedFileChunk chunk);
    void done(const FileDone& done);
    void requestDirectory(const std::string& path);
    void requestFile(const std::string& path);
    // The client is going: every transfer in flight is aborted.
    void abortAll();

private:
    FileBrowser& browser();

    ClientLink& link_;
    const std::shared_ptr<HostServices> services_;
    const std::shared_ptr<FileTransfer> transfer_;
    std::shared_ptr<FileBrowser> browser_;
};

} // namespace zelto
