#pragma once
// Directory listings and file downloads for one client, confined to the browsable folders. Made on
// the connection's first browsing request, bound to the connection's FileTransfer. Both calls
// return at once and answer the client themselves.
//
// Threads: called on the connection's queue; an implementation does its work elsewhere and
// answers through the sink from there.
#include <memory>
#include <string>

#include "host/base/StreamOutputSink.h"

namespace zelto {

class FileBrowser {
public:
    virtual ~FileBrowser() = default;

    // Answers with a `directoryListing`; failures are reported inside the listing.
    virtual void requestDirectory(const std::string& path,
                                  std::weak_ptr<StreamOutputSink> sink) = 0;
    // Sends the file through the FileTransfer, or answers an unusable request with an `error`
    // ("file.denied", "file.notFound", "file.unreadable").
    virtual void requestFile(const std::string& path, std::weak_ptr<StreamOutputSink> sink) = 0;
};

} // namespace zelto
