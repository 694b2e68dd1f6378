/*
 * Handles one client's file traffic: uploads and downloads go to a transfer engine made with this
 * object, and folder browsing goes to a browser built on first request from that same engine.
 * Every call passes the engine or browser the link's current sink.
 */
#include "host/runtime/ClientFiles.h"

#include "host/runtime/HostServices.h"

namespace zelto {

ClientFiles::ClientFiles(ClientLink& link, std::shared_ptr<HostServices> services)
    : link_(link), services_(std::move(services)), transfer_(services_->makeFileTransfer()) {}

ClientFiles::~ClientFiles() = default;

FileBrowser& ClientFiles::browser() {
    if (!browser_)
        browser_ = services_->makeFileBrowser(transfer_);
    return *browser_;
}

void ClientFiles::offer(const FileOffer& offer) {
    transfer_->handleOffer(offer, link_.sink());
}

void ClientFiles::chunk(ReceivedFileChunk chunk) {
    transfer_->handleChunk(std::move(chunk), link_.sink());
}

void ClientFiles::done(const FileDone& done) {
    transfer_->handleDone(done, link_.sink());
}

void ClientFiles::requestDirectory(const std::string& path) {
    browser().requestDirectory(path, link_.sink());
}

void ClientFiles::requestFile(const std::string& path) {
    browser().requestFile(path, link_.sink());
}

void ClientFiles::abortAll() {
    // Only the engine is aborted; a browser, once made, is kept.
    transfer_->abortAll();
}

} // namespace zelto
