#pragma once
// Directory listings and downloads for one client, confined to its BrowsableArea. Each request is
// resolved once; the resolved path is what is judged, and it is opened below its root with no link
// on the way, so what is listed or handed (open) to the FileTransfer is what was judged. Answers
// name the path as it was asked for: a folder or file reached through a link inside the area keeps
// the link's path and name.
//
// A listing holds at most kMaxEntries entries, folders first, then by name compared
// case-insensitively under the user's locale; hidden entries included. A larger folder lists the
// first kMaxEntries in that order (FirstEntries: no more than those are kept while it is read)
// and the cut is logged with the count of entries it had.
// Failures are answers: the listing's error text, or an `error` message for a file request.
//
// Threads: both calls return at once; the work runs on the browser's own queue
// ("zelto.browser"), so a slow folder never holds up the connection. Answers go through the sink;
// an approved download continues on the FileTransfer's send queue.
#include <memory>
#include <string>

#include "host/base/SerialQueue.h"
#include "host/services/files/BrowsableArea.h"
#include "host/services/files/FileBrowser.h"
#include "host/services/files/FileTransfer.h"
#include "kit/models/Files.h"

namespace zelto {

class LocalFileBrowser final : public FileBrowser {
public:
    static constexpr std::size_t kMaxEntries = 2000;

    // The current user's area.
    explicit LocalFileBrowser(std::shared_ptr<FileTransfer> transfer);
    LocalFileBrowser(std::shared_ptr<FileTransfer> transfer, BrowsableArea area);

    void requestDirectory(const std::string& path, std::weak_ptr<StreamOutputSink> sink) override;
    void requestFile(const std::string& path, std::weak_ptr<StreamOutputSink> sink) override;

    // The answer to a directory request for `requested`; any thread.
    static DirectoryListing listing(const std::string& requested, const BrowsableArea& area);

private:
    // On the queue only (each asserts it): a listing's answer, and a file's refusal or hand-over.
    void answerDirectory(const std::string& path, const std::weak_ptr<StreamOutputSink>& sink);
    void answerFile(const std::string& path, const std::weak_ptr<StreamOutputSink>& sink);

    const std::shared_ptr<FileTransfer> transfer_;
    const BrowsableArea area_;
    SerialQueue queue_;
};

} // namespace zelto
