#pragma once
// A clipboard the test fills as a desktop user would copy: every copy replaces the content and
// moves the change count, and so does every write, each told to the change callback (on the
// copying thread) unless the copy is made quietly. Records "writeText(<t>)", "writePNG(<n>)";
// counts changeCount() calls and reads of the content.
#include <mutex>
#include <optional>
#include <string>

#include "host/platform/Pasteboard.h"
#include "tests/support/CallRecorder.h"

namespace zelto::test {

class FakePasteboard final : public Pasteboard {
public:
    struct Content {
        std::optional<std::string> text;
        std::optional<Bytes> png;
        std::optional<Bytes> tiff;
    };

    // A copy made on the desktop.
    void copy(Content content) {
        copyQuietly(std::move(content));
        changed();
    }
    // A copy whose change the pasteboard does not tell of: only a look at the count finds it.
    void copyQuietly(Content content) {
        std::lock_guard lock(mutex_);
        content_ = std::move(content);
        ++count_;
    }
    void copyText(const std::string& text) { copy({text, std::nullopt, std::nullopt}); }
    void copyPNG(Bytes png) { copy({std::nullopt, std::move(png), std::nullopt}); }

    std::int64_t changeCount() override {
        std::lock_guard lock(mutex_);
        ++countReads_;
        return count_;
    }
    std::size_t countReads() {
        std::lock_guard lock(mutex_);
        return countReads_;
    }
    // Reads of the text or an image.
    std::size_t contentReads() {
        std::lock_guard lock(mutex_);
        return contentReads_;
    }
    std::optional<std::string> text(std::size_t maxBytes) override {
        std::lock_guard lock(mutex_);
        ++contentReads_;
        if (!content_.text || content_.text->size() > maxBytes)
            return std::nullopt;
        return content_.text;
    }
    ImageData image(ImageType type, std::size_t maxBytes) override {
        std::lock_guard lock(mutex_);
        ++contentReads_;
        const auto& data = type == ImageType::png ? content_.png : content_.tiff;
        if (!data)
            return {};
        if (data->size() > maxBytes)
            return {ImageData::Status::tooLarge, {}};
        return {ImageData::Status::ok, *data};
    }
    std::int64_t writeText(const std::string& text) override {
        calls.record("writeText(" + text + ")");
        copy({text, std::nullopt, std::nullopt});
        std::lock_guard lock(mutex_);
        return count_;
    }
    std::int64_t writePNG(const Bytes& png) override {
        calls.record("writePNG(" + std::to_string(png.size()) + ")");
        copy({std::nullopt, png, std::nullopt});
        std::lock_guard lock(mutex_);
        return count_;
    }

    CallRecorder calls;

private:
    std::mutex mutex_;
    Content content_;
    std::int64_t count_ = 0;
    std::size_t countReads_ = 0;
    std::size_t contentReads_ = 0;
};

} // namespace zelto::test
