#pragma once
// How many uploads may be open at once across the whole host. Every open upload holds a file
// descriptor and a file in the download folder until it ends; without a bound, one client that
// offers files and never finishes them takes every descriptor the host has.
//
// Threads: any thread; the engines of all connections share one instance. The count is one
// atomic, and a slot is taken by compare-and-swap, so the bound holds without a lock.
#include <atomic>
#include <cstddef>
#include <memory>

namespace zelto {

class UploadSlots : public std::enable_shared_from_this<UploadSlots> {
public:
    // One taken slot; gives it back when it goes. Move-only.
    class Slot {
    public:
        Slot() = default;
        Slot(Slot&& other) noexcept : owner_(std::move(other.owner_)) { other.owner_.reset(); }
        Slot& operator=(Slot&& other) noexcept;
        Slot(const Slot&) = delete;
        Slot& operator=(const Slot&) = delete;
        ~Slot() { release(); }

        explicit operator bool() const { return owner_ != nullptr; }
        void release();

    private:
        friend class UploadSlots;
        explicit Slot(std::shared_ptr<UploadSlots> owner) : owner_(std::move(owner)) {}
        std::shared_ptr<UploadSlots> owner_;
    };

    // Open uploads the host keeps at once, and each connection.
    static constexpr std::size_t kPerHost = 64;
    static constexpr std::size_t kPerConnection = 8;

    explicit UploadSlots(std::size_t limit) : limit_(limit) {}

    // The instance every connection of this process shares.
    static std::shared_ptr<UploadSlots> host();

    // A slot, or an empty one when all are taken.
    Slot take();
    std::size_t limit() const { return limit_; }
    std::size_t inUse() const { return used_.load(); }

private:
    const std::size_t limit_;
    std::atomic<std::size_t> used_{0};
};

} // namespace zelto
