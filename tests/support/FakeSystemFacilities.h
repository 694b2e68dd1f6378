/*
 * Four fakes that tests configure through public fields and check through each one's CallRecorder.
 * The login-session fake throws LoginSessionError when a failure text is set, and tracks
 * inhibitions through a shared atomic counter that each Lock raises on creation and lowers on
 * destruction. The password checker answers from two maps after an optional hook, the display
 * control records requests and reports a grab flag, and the transcoder reads sizes from picture
 * text and writes PNGs that name only the requested size.
 */
#pragma once
// Fakes of the login manager, the display control, the password checker and the picture
// transcoder, each recording its calls as text lines. Thread-safe.
#include <atomic>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "host/platform/DisplayControl.h"
#include "host/platform/ImageTranscoder.h"
#include "host/platform/LoginSessions.h"
#include "host/platform/PasswordChecker.h"
#include "tests/support/CallRecorder.h"

namespace zelto::test {

class FakeLoginSessions final : public LoginSessions {
public:
    // Counts the inhibitions alive.
    class Lock final : public InhibitLock {
    public:
        // Holding the shared_ptr keeps the counter alive even if a Lock outlives the
        // FakeLoginSessions that made it.
        explicit Lock(std::shared_ptr<std::atomic<int>> live) : live_(std::move(live)) { ++*live_; }
        ~Lock() override { --*live_; }

    private:
        std::shared_ptr<std::atomic<int>> live_;
    };

    std::unique_ptr<InhibitLock> inhibitIdle(const std::string& who,
                                             const std::string& why) override {
        calls.record("inhibit(" + who + "," + why + ")");
        // The call is already recorded when this throws, and no Lock is made, so a failing inhibit
        // leaves liveInhibitions unchanged.
        if (failWith)
            throw LoginSessionError(*failWith);
        return std::make_unique<Lock>(live);
    }
    std::vector<Session> sessions() override {
        if (failWith)
            throw LoginSessionError(*failWith);
        std::lock_guard lock(mutex);
        return list;
    }
    bool isLocked(const std::string& id) override {
        std::lock_guard lock(mutex);
        // count() is checked first so operator[] never inserts an entry for an unknown id; unknown
        // ids read as unlocked.
        return locked.count(id) > 0 && locked[id];
    }
    void lock(const std::string& id) override { act("lock", id); }
    void unlock(const std::string& id) override { act("unlock", id); }
    void activate(const std::string& id) override { act("activate", id); }

    // Example: three inhibitIdle calls whose locks are kept, then one of them destroyed, leaves 2.
    int liveInhibitions() const { return live->load(); }

    CallRecorder calls;
    std::mutex mutex;
    std::vector<Session> list;
    std::map<std::string, bool> locked;
    std::optional<std::string> failWith;       // every call throws this text
    std::optional<std::string> actionFailWith; // lock/unlock/activate throw this text
    std::shared_ptr<std::atomic<int>> live = std::make_shared<std::atomic<int>>(0);

private:
    void act(const std::string& what, const std::string& id) {
        calls.record(what + "(" + id + ")");
        // failWith is checked before actionFailWith, so with both set its text is the one thrown;
        // in every case the call was recorded first.
        if (failWith)
            throw LoginSessionError(*failWith);
        if (actionFailWith)
            throw LoginSessionError(*actionFailWith);
    }
};

class FakeDisplayControl final : public DisplayControl {
public:
    void suspendScreenSaver(bool suspend) override {
        calls.record(suspend ? "suspend(on)" : "suspend(off)");
    }
    void sleepDisplays() override { calls.record("sleep"); }
    void wakeDisplays() override { calls.record("wake"); }
    bool keyboardGrabbedElsewhere() override { return grabbed.load(); }

    CallRecorder calls;
    std::atomic<bool> grabbed{false};
};

// Knows one password per user; users it has no password for fail as unknown.
class FakePasswordChecker final : public PasswordChecker {
public:
    Verdict check(const std::string& username, const std::string& password) override {
        calls.record("check(" + username + ")");
        // The hook runs before the mutex is taken, so it may block or change passwords and
        // unavailable under that mutex without deadlocking.
        if (onCheck)
            onCheck();
        std::lock_guard lock(mutex);
        // Only presence counts, not the bool: unavailable["bob"] = false still makes every check
        // for bob return unavailable, ahead of any password.
        if (unavailable.count(username))
            return Verdict::unavailable;
        const auto it = passwords.find(username);
        // A user with no password entry gets invalid, the same verdict as a wrong password.
        return it != passwords.end() && it->second == password ? Verdict::valid : Verdict::invalid;
    }

    CallRecorder calls;
    std::mutex mutex;
    std::map<std::string, std::string> passwords;
    std::map<std::string, bool> unavailable;
    std::function<void()> onCheck; // runs at the start of every check
};

// Pictures are texts "WxH" (e.g. "1024x512"); the PNG is the text "png:WxH" padded with
// `pngPadding` bytes.
class FakeImageTranscoder final : public ImageTranscoder {
public:
    std::optional<Size> size(ByteView image) override {
        const std::string text(image.begin(), image.end());
        int w = 0, h = 0;
        // Both numbers must parse: "1024x512" gives 1024 by 512, while "1024" or text without
        // digits gives nullopt; anything after the height is ignored.
        if (std::sscanf(text.c_str(), "%dx%d", &w, &h) != 2)
            return std::nullopt;
        return Size{w, h};
    }
    std::optional<Bytes> png(ByteView image, Size size) override {
        const std::string text(image.begin(), image.end());
        calls.record("png(" + text + "->" + std::to_string(size.width) + "x" +
                     std::to_string(size.height) + ")");
        // The result depends only on the requested size: a PNG of "1024x512" at 256x128 is the 11
        // bytes "png:256x128".
        std::string out = "png:" + std::to_string(size.width) + "x" + std::to_string(size.height);
        Bytes bytes(out.begin(), out.end());
        // Padding is keyed by the whole source text; padding["1024x512"] = 5 turns that result
        // into 16 bytes, the last five zero.
        if (auto it = padding.find(text); it != padding.end())
            bytes.resize(bytes.size() + it->second, 0);
        return bytes;
    }

    CallRecorder calls;
    std::map<std::string, std::size_t> padding; // extra PNG bytes per source picture
};

} // namespace zelto::test
