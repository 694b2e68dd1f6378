#pragma once
// A ScreenContent for logic tests: the content (or the failure) it answers is set by the test,
// completions run at once or are held until released, icons come from a table, and display
// window and application captures are scripted pictures of one colour.
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/platform/ScreenContent.h"
#include "tests/support/CallRecorder.h"

namespace zelto::test {

// Pictures of one colour (B, G, R, X) of a fixed size; "changes" come from the test.
class FakeCaptureStream final : public CaptureStream {
public:
    struct Script {
        std::mutex mutex;
        int width = 64;
        int height = 48;
        std::uint8_t blue = 0, green = 0, red = 0;
        bool changed = true;
        std::optional<std::string> failure; // thrown by the next nextFrame
        std::uint64_t pts = 1000;
        int grabs = 0;
        int polls = 0; // every nextFrame, with or without a new picture
        // The captured area as the stream reports it; absent: the area it was opened on.
        std::optional<Rect> source;
        // Whether streams opened from now on tell when a picture arrives (setPictureReady).
        bool wakes = false;
        // Whether such streams say they tell of their end too (a scripted failure is never told:
        // set only where none comes).
        bool tellsOfItsEnd = false;

        // A new picture, announced as a capture that pushes its pictures would (from the calling
        // thread, which plays the capture's own).
        void signal() {
            {
                std::lock_guard lock(mutex);
                changed = true;
            }
            std::lock_guard lock(readyMutex);
            if (ready)
                ready();
        }
        std::mutex readyMutex;
        std::function<void()> ready; // guarded by readyMutex
    };

    explicit FakeCaptureStream(std::shared_ptr<Script> script, Rect rect)
        : script_(std::move(script)), rect_(rect) {}

    std::optional<CapturedImage> nextFrame(bool force) override {
        std::lock_guard lock(script_->mutex);
        ++script_->polls;
        if (script_->failure)
            throw CaptureError(*script_->failure);
        if (!script_->changed && !force)
            return std::nullopt;
        script_->changed = false;
        ++script_->grabs;
        const auto bytes = static_cast<std::size_t>(script_->width) * script_->height * 4;
        pixels_.assign(bytes + kCapturedImageSlack, 0);
        for (std::size_t i = 0; i < bytes; i += 4) {
            pixels_[i] = script_->blue;
            pixels_[i + 1] = script_->green;
            pixels_[i + 2] = script_->red;
        }
        script_->pts += 33'000;
        return CapturedImage{pixels_.data(), script_->width, script_->height, script_->width * 4,
                             script_->pts};
    }
    void setShowsCursor(bool) override {}
    bool setPictureReady(std::function<void()> ready) override {
        {
            std::lock_guard lock(script_->mutex);
            if (!script_->wakes)
                return false;
        }
        std::lock_guard lock(script_->readyMutex);
        script_->ready = std::move(ready);
        return true;
    }
    bool tellsOfItsEnd() const override {
        std::lock_guard lock(script_->mutex);
        return script_->tellsOfItsEnd;
    }
    Rect sourceRect() const override {
        std::lock_guard lock(script_->mutex);
        return script_->source.value_or(rect_);
    }

private:
    std::shared_ptr<Script> script_;
    Rect rect_;
    std::vector<std::uint8_t> pixels_;
};

class FakeScreenContent final : public ScreenContent {
public:
    void requestContent(ContentCompletion completion) override {
        calls.record("requestContent");
        std::unique_lock lock(mutex_);
        if (holdContent_) {
            held_.push_back(std::move(completion));
            return;
        }
        auto result = result_;
        lock.unlock();
        completion(std::move(result));
    }
    std::vector<ContentDisplay> knownDisplays() override {
        std::lock_guard lock(mutex_);
        return known_;
    }
    void requestIconPNG(const ContentApplication& app, int pixels,
                        IconCompletion completion) override {
        calls.record("icon:" + app.bundleID + ":" + std::to_string(pixels));
        std::optional<Bytes> png;
        {
            std::lock_guard lock(mutex_);
            if (auto it = icons_.find(app.bundleID); it != icons_.end())
                png = it->second;
        }
        completion(std::move(png));
    }
    std::unique_ptr<CaptureStream> openDisplayCapture(std::uint32_t displayID,
                                                      const CaptureOptions&) override {
        calls.record("openDisplayCapture:" + std::to_string(displayID));
        std::lock_guard lock(mutex_);
        if (openFailure_)
            throw CaptureError(*openFailure_);
        Rect rect;
        if (result_.content)
            for (const auto& d : result_.content->displays)
                if (d.id == displayID)
                    rect = d.bounds;
        return std::make_unique<FakeCaptureStream>(script, rect);
    }

    std::unique_ptr<CaptureStream> openWindowCapture(std::uint32_t windowID,
                                                     const CaptureOptions&) override {
        calls.record("openWindowCapture:" + std::to_string(windowID));
        std::lock_guard lock(mutex_);
        if (openFailure_)
            throw CaptureError(*openFailure_);
        Rect rect;
        if (result_.content)
            for (const auto& w : result_.content->windows)
                if (w.windowID == windowID)
                    rect = w.frame;
        return std::make_unique<FakeCaptureStream>(script, rect);
    }
    std::unique_ptr<CaptureStream> openApplicationCapture(const std::vector<std::int32_t>& pids,
                                                          const CaptureOptions&) override {
        std::string call = "openApplicationCapture:";
        for (std::size_t i = 0; i < pids.size(); ++i) {
            call += (i ? "," : "");
            call += std::to_string(pids[i]);
        }
        calls.record(call);
        std::lock_guard lock(mutex_);
        if (openFailure_)
            throw CaptureError(*openFailure_);
        return std::make_unique<FakeCaptureStream>(script, Rect{});
    }

    void setContent(ShareableContent content) {
        std::lock_guard lock(mutex_);
        known_ = content.displays;
        result_ = ContentResult{std::move(content), {}};
    }
    void setFailure(std::string error) {
        std::lock_guard lock(mutex_);
        result_ = ContentResult{std::nullopt, std::move(error)};
    }
    void setKnownDisplays(std::vector<ContentDisplay> displays) {
        std::lock_guard lock(mutex_);
        known_ = std::move(displays);
    }
    void setIcon(const std::string& bundleID, Bytes png) {
        std::lock_guard lock(mutex_);
        icons_[bundleID] = std::move(png);
    }
    void setOpenFailure(std::optional<std::string> failure) {
        std::lock_guard lock(mutex_);
        openFailure_ = std::move(failure);
    }
    // Content requests wait until releaseContent() (false: answer at once again).
    void holdContent(bool hold) {
        std::lock_guard lock(mutex_);
        holdContent_ = hold;
    }
    // Answers every held request with the current result.
    void releaseContent() {
        std::deque<ContentCompletion> held;
        ContentResult result;
        {
            std::lock_guard lock(mutex_);
            held.swap(held_);
            result = result_;
        }
        for (auto& completion : held)
            completion(result);
    }

    const std::shared_ptr<FakeCaptureStream::Script> script =
        std::make_shared<FakeCaptureStream::Script>();
    CallRecorder calls;

private:
    std::mutex mutex_;
    ContentResult result_;
    std::vector<ContentDisplay> known_;
    std::map<std::string, Bytes> icons_;
    std::optional<std::string> openFailure_;
    bool holdContent_ = false;
    std::deque<ContentCompletion> held_;
};

} // namespace zelto::test
