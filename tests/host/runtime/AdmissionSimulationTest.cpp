// The admission rules of both ports against crowds, in virtual time: each row is a crowd (who
// connects, how often, from which addresses, how long each connection stays unless closed), and
// devices with round trips of 1, 20 and 100 ms try to get in while it runs. A device returning with
// its token must authenticate within 5 s of its first try; a new device must keep one connection
// from the PIN prompt until its PIN, typed 15 s after the prompt, arrives. Refused or closed
// before its proof, a device tries again a second later (a PIN device only until its prompt).
// Where the rules promise nothing (a new address inside the crowd's own network, a PIN while
// thousands connect every second) the outcome is not asserted, only run.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <queue>
#include <random>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "host/base/WaitingRoom.h"
#include "host/runtime/ConnectionServer.h"
#include "host/services/relay/LoopbackHTTPRelay.h"

namespace zelto::admission_simulation {
namespace {

using Clock = WaitingRoom::Clock;
using std::chrono::milliseconds;
using Source = WaitingRoom::Source;

constexpr milliseconds kDevicesStart{5000};
constexpr milliseconds kTokenWithin{5000};
constexpr milliseconds kPinTypedAfter{15000};
constexpr milliseconds kRetryAfter{1000};
constexpr milliseconds kHorizon{25000};

struct Crowd {
    // The address of the i-th of `addresses` (reused round robin). One that is a device's proven
    // address counts as proven for the crowd too: before a proof nobody can tell them apart.
    std::function<Source(std::size_t)> address;
    std::size_t addresses = 1;
    std::size_t prefill = 0;       // connections made in the first second
    double perSecond = 0;          // then this many attempts a second
    milliseconds lifetime{120000}; // unless closed for room first; then it ends unproven
    // Connections kept open at once, made in the first second: each that ends (its lifetime,
    // closed for room, refused) is opened again `reopenAfter` later.
    std::size_t hold = 0;
    milliseconds reopenAfter{10};
};

enum class Kind { token, pin };

struct Device {
    const char* name;
    Kind kind;
    bool proven; // returns from an address it proved itself from
    Source address;
    std::optional<bool> expected; // nothing: the rules promise nothing here
};

struct Row {
    const char* name;
    WaitingRoom::Limits limits;
    Crowd crowd;
    std::vector<Device> devices;
};

std::int64_t micros(milliseconds ms) {
    return std::chrono::duration_cast<std::chrono::microseconds>(ms).count();
}

Source v4(std::size_t i, const char* prefix) {
    return {std::string(prefix) + std::to_string(i / 65536 % 256) + "." +
                std::to_string(i / 256 % 256) + "." + std::to_string(i % 256),
            ""};
}
Source v6(const std::string& network, const std::string& host) {
    return {network + host, network + "/64"};
}

// One run: the crowd and the devices, each device once at every round trip.
class Simulation {
public:
    explicit Simulation(const Row& row) : row_(row), room_(row.limits) {
        for (const auto& device : row.devices)
            if (device.proven)
                provenAddresses_.insert(device.address.address);
    }

    // Per device and round trip: whether it got in as its kind requires.
    std::vector<bool> run(const std::vector<milliseconds>& roundTrips) {
        for (std::size_t i = 0; i < row_.crowd.prefill; ++i)
            push(milliseconds(1000) * i / std::max<std::size_t>(row_.crowd.prefill, 1),
                 Event::crowdAttempt, 0);
        for (std::size_t i = 0; i < row_.crowd.hold; ++i)
            push(milliseconds(1000) * i / row_.crowd.hold, Event::crowdHeld, 0);
        if (row_.crowd.perSecond > 0)
            push(milliseconds(1000), Event::crowdStream, 0);
        for (const auto& device : row_.devices)
            for (const auto rtt : roundTrips) {
                tries_.push_back({&device, rtt});
                const auto first = micros(kDevicesStart) +
                                   std::uniform_int_distribution<std::int64_t>(0, 1000000)(random_);
                tries_.back().deadline = first + micros(kTokenWithin);
                pushMicros(first, Event::deviceAttempt, tries_.size() - 1);
            }
        while (!events_.empty()) {
            const auto event = events_.top();
            events_.pop();
            if (event.at > kHorizon)
                break;
            handle(event);
        }
        std::vector<bool> outcomes;
        for (const auto& t : tries_)
            outcomes.push_back(t.succeeded);
        return outcomes;
    }

private:
    enum class Event {
        crowdAttempt,
        crowdHeld,
        crowdStream,
        crowdEnds,
        deviceAttempt,
        deviceProof
    };
    struct Scheduled {
        milliseconds::rep atTicks;
        std::uint64_t order;
        Event event;
        std::size_t id;
        milliseconds at;
        bool operator>(const Scheduled& o) const {
            return atTicks != o.atTicks ? atTicks > o.atTicks : order > o.order;
        }
    };
    struct Try {
        const Device* device;
        milliseconds rtt;
        std::uint64_t key = 0;     // its connection in the room, 0 when none
        std::int64_t deadline = 0; // a token's, from its first try
        bool prompted = false;
        bool succeeded = false;
        bool done = false;
    };
    struct Connection {
        std::optional<std::size_t> device; // the try it belongs to, or the crowd's
        bool held = false;                 // the crowd opens it again when it ends
    };

    void push(milliseconds at, Event event, std::size_t id) {
        events_.push({at.count() * 1000, order_++, event, id, at});
    }
    void pushMicros(std::int64_t micros, Event event, std::size_t id) {
        events_.push({micros, order_++, event, id,
                      std::chrono::duration_cast<milliseconds>(std::chrono::microseconds(micros))});
    }
    Clock::time_point time(std::int64_t micros) const {
        return Clock::time_point(std::chrono::seconds(1000) + std::chrono::microseconds(micros));
    }

    // Admits a newcomer; closes what the room says to close. The new key, or 0 when refused.
    std::uint64_t connect(const Source& source, bool proven, std::int64_t now,
                          std::optional<std::size_t> device, bool held = false) {
        const auto admission = room_.admit(source, proven, time(now));
        if (admission.evicted)
            closedForRoom(reinterpret_cast<std::uintptr_t>(*admission.evicted));
        if (!admission.admitted)
            return 0;
        const std::uint64_t key = nextKey_++;
        room_.enter(reinterpret_cast<WaitingRoom::Key>(key), source, proven, time(now));
        connections_.emplace(key, Connection{device, held});
        return key;
    }

    void closedForRoom(std::uint64_t key) {
        auto it = connections_.find(key);
        if (it == connections_.end())
            return;
        if (it->second.device) {
            auto& t = tries_[*it->second.device];
            t.key = 0;
            if (t.prompted)
                t.done = true; // the prompt is gone with its connection
            else
                retryLater(*it->second.device);
        }
        if (it->second.held)
            reopenLater();
        connections_.erase(it);
    }

    void reopenLater() { pushMicros(now_ + micros(row_.crowd.reopenAfter), Event::crowdHeld, 0); }

    void retryLater(std::size_t id) {
        const auto& t = tries_[id];
        const auto next = now_ + micros(kRetryAfter) +
                          std::uniform_int_distribution<std::int64_t>(0, 100000)(random_);
        if (t.device->kind == Kind::token && next > t.deadline) {
            tries_[id].done = true;
            return;
        }
        pushMicros(next, Event::deviceAttempt, id);
    }

    void crowdAttempt(bool held) {
        const auto& crowd = row_.crowd;
        const auto source = crowd.address(nextAddress_++ % crowd.addresses);
        const bool proven = provenAddresses_.contains(source.address);
        if (const auto key = connect(source, proven, now_, std::nullopt, held))
            pushMicros(now_ + micros(crowd.lifetime), Event::crowdEnds, key);
        else if (held)
            reopenLater();
    }

    void handle(const Scheduled& event) {
        now_ = event.atTicks;
        const auto& crowd = row_.crowd;
        switch (event.event) {
        case Event::crowdStream:
            // Arrivals at random, as independent peers make them: nothing lines up with the
            // devices' tries by accident.
            pushMicros(
                now_ + 1 +
                    static_cast<std::int64_t>(
                        std::exponential_distribution<double>(crowd.perSecond)(random_) * 1e6),
                Event::crowdStream, 0);
            crowdAttempt(false);
            return;
        case Event::crowdAttempt:
            crowdAttempt(false);
            return;
        case Event::crowdHeld:
            crowdAttempt(true);
            return;
        case Event::crowdEnds: {
            const auto it = connections_.find(event.id);
            if (it == connections_.end())
                return;
            room_.ended(reinterpret_cast<WaitingRoom::Key>(event.id), false, time(now_));
            if (it->second.held)
                reopenLater();
            connections_.erase(it);
            return;
        }
        case Event::deviceAttempt: {
            auto& t = tries_[event.id];
            if (t.done)
                return;
            // The accept comes one round trip after the device's connect.
            t.key = connect(t.device->address, t.device->proven, now_, event.id);
            if (!t.key) {
                retryLater(event.id);
                return;
            }
            const auto rtt = micros(t.rtt);
            // Token: hello, its nonce, the proof: two round trips. PIN: the prompt after one,
            // the PIN typed 15 s later, then one more.
            const auto proofAt = t.device->kind == Kind::token
                                     ? now_ + 2 * rtt
                                     : now_ + 2 * rtt + micros(kPinTypedAfter);
            t.prompted = t.device->kind == Kind::pin;
            pushMicros(proofAt, Event::deviceProof, event.id);
            return;
        }
        case Event::deviceProof: {
            auto& t = tries_[event.id];
            if (t.done || !t.key)
                return;
            room_.proven(reinterpret_cast<WaitingRoom::Key>(t.key));
            connections_.erase(t.key);
            t.key = 0;
            t.done = true;
            t.succeeded = t.device->kind == Kind::pin || now_ <= t.deadline;
            return;
        }
        }
    }

    const Row& row_;
    WaitingRoom room_;
    std::priority_queue<Scheduled, std::vector<Scheduled>, std::greater<>> events_;
    std::uint64_t order_ = 0;
    std::int64_t now_ = 0; // microseconds
    std::uint64_t nextKey_ = 1;
    std::size_t nextAddress_ = 0;
    std::mt19937_64 random_{7};
    std::vector<Try> tries_;
    std::unordered_map<std::uint64_t, Connection> connections_;
    std::unordered_set<std::string> provenAddresses_;
};

// The session room as the server sizes it under a descriptor limit of 20,000 (this machine's; a
// desktop's is often far higher): half of it, unless the server caps it lower. The rows below
// that fill the whole room run it at 4,096, which is all they need.
WaitingRoom::Limits sessionRoomUnder(std::size_t descriptorLimit) {
    auto limits = ConnectionServer::Options{}.admission;
    limits.total = std::min(limits.total, descriptorLimit / ConnectionServer::kDescriptorShare);
    return limits;
}
const WaitingRoom::Limits kLargeSessionRoom = sessionRoomUnder(20000);
const WaitingRoom::Limits kSessionRoom = [] {
    auto limits = kLargeSessionRoom;
    limits.total = 4096;
    return limits;
}();
const WaitingRoom::Limits kRelayRoom = LoopbackHTTPRelay::kAdmission;

// The device's own /64 and a crowd's.
const std::string kHome = "2001:db8:1:1::";
const std::string kElsewhere = "fd00:0:0:7::";

std::vector<Device> devicesAt(const Source& provenAddress, const Source& newAddress,
                              std::optional<bool> newToken, std::optional<bool> newPin) {
    return {
        {"token, proven address", Kind::token, true, provenAddress, true},
        {"token, new address", Kind::token, false, newAddress, newToken},
        {"PIN, new address", Kind::pin, false, newAddress, newPin},
    };
}

const Source kProven4{"192.168.1.20", ""};
const Source kNew4{"192.168.1.77", ""};

std::vector<Row> rows() {
    return {
        {"a thousand addresses of the device's own /64 reconnecting at once",
         kSessionRoom,
         {[](std::size_t i) { return v6(kHome, "a:" + std::to_string(i)); }, 1000, 0, 10000},
         devicesAt(v6(kHome, "5"), v6(kHome, "77"), std::nullopt, std::nullopt)},
        {"one machine of the device's /64 holding eight and turning one every 20 s",
         kSessionRoom,
         {[](std::size_t) { return v6(kHome, "bad"); }, 1, 8, 0.05, milliseconds(160000)},
         devicesAt(v6(kHome, "5"), v6(kHome, "77"), true, true)},
        {"one address keeping eight hellos naming the device in flight",
         kSessionRoom,
         {[](std::size_t) {
              return Source{"198.51.100.7", ""};
          },
          1, 0, 1250, milliseconds(6)},
         devicesAt(kProven4, kNew4, true, true)},
        {"sixty thousand /64s: the room filled, then 600 newcomers a second",
         kSessionRoom,
         {[](std::size_t i) { return v6("2001:db8:4:" + std::to_string(i) + "::", "1"); }, 60000,
          kSessionRoom.total, 600},
         devicesAt(kProven4, kNew4, true, std::nullopt)},
        {"sixty thousand loopback addresses: the room filled, then 600 newcomers a second",
         kSessionRoom,
         {[](std::size_t i) { return v4(i, "127."); }, 60000, kSessionRoom.total, 600},
         devicesAt(Source{"127.255.0.1", ""}, Source{"127.254.0.1", ""}, true, std::nullopt)},
        {"the relay: the room filled, then 600 newcomers a second",
         kRelayRoom,
         {[](std::size_t i) { return v4(i, "127."); }, 60000, kRelayRoom.total, 600,
          milliseconds(15000)},
         // A request in two pieces a second apart needs its connection as long as a PIN does
         // not; the proven one is asserted, the new one only run.
         devicesAt(Source{"127.255.0.1", ""}, Source{"127.254.0.1", ""}, std::nullopt,
                   std::nullopt)},
        {"256 IPv4 addresses reconnecting at once",
         kSessionRoom,
         {[](std::size_t i) { return v4(i, "10."); }, 256, 0, 10000},
         devicesAt(kProven4, kNew4, true, true)},
        {"a thousand addresses of another /64 reconnecting at once",
         kSessionRoom,
         {[](std::size_t i) { return v6(kElsewhere, "a:" + std::to_string(i)); }, 1000, 0, 10000},
         devicesAt(kProven4, v6(kHome, "77"), true, true)},
        {"a quiet crowd holding the room with silent connections until their hello deadline",
         kSessionRoom,
         {[](std::size_t i) { return v4(i, "172."); }, 60000, kSessionRoom.total, 900,
          milliseconds(10000)},
         devicesAt(kProven4, kNew4, true, std::nullopt)},
        {"eight connections from the device's own proven address, each living a second and "
         "opened again at once",
         kSessionRoom,
         {[](std::size_t) { return kProven4; }, 1, 0, 0, milliseconds(1000), 8},
         devicesAt(kProven4, kNew4, true, true)},
        {"nine of them",
         kSessionRoom,
         {[](std::size_t) { return kProven4; }, 1, 0, 0, milliseconds(1000), 9},
         devicesAt(kProven4, kNew4, true, true)},
        {"the room: 4,800 silent connections held, each opened again at its hello deadline",
         kLargeSessionRoom,
         {[](std::size_t i) { return v4(i, "172."); }, 600, 0, 0, milliseconds(10000), 4800},
         devicesAt(kProven4, kNew4, true, true)},
        {"the room: 8,192 connections from 1,024 addresses, each opened again at once when closed",
         kLargeSessionRoom,
         {[](std::size_t i) { return v4(i, "172."); }, 1024, 0, 0, milliseconds(120000), 8192},
         devicesAt(kProven4, kNew4, true, true)},
    };
}

TEST(AdmissionSimulation, EveryDeviceGetsInAsPromisedWhateverTheCrowd) {
    const std::vector<milliseconds> roundTrips{milliseconds(1), milliseconds(20),
                                               milliseconds(100)};
    for (const auto& row : rows()) {
        SCOPED_TRACE(row.name);
        Simulation simulation(row);
        const auto outcomes = simulation.run(roundTrips);
        for (std::size_t d = 0; d < row.devices.size(); ++d)
            for (std::size_t r = 0; r < roundTrips.size(); ++r) {
                const auto& device = row.devices[d];
                if (device.expected) {
                    EXPECT_EQ(outcomes[d * roundTrips.size() + r], *device.expected)
                        << device.name << ", round trip " << roundTrips[r].count() << " ms";
                }
            }
    }
}

// The relay's devices send their request in two pieces a second apart: one from a proven
// address keeps its connection through the flood.
TEST(AdmissionSimulation, TheRelayKeepsARequestFromAProvenAddressThroughTheFlood) {
    Row row{"relay",
            kRelayRoom,
            {[](std::size_t i) { return v4(i, "127."); }, 60000, kRelayRoom.total, 600,
             milliseconds(15000)},
            {{"two pieces, proven", Kind::pin, true, Source{"127.255.0.1", ""}, true}}};
    // A "PIN" typed after 15 s outlasts two pieces a second apart by far.
    Simulation simulation(row);
    const auto outcomes = simulation.run({milliseconds(1), milliseconds(20), milliseconds(100)});
    for (const bool got : outcomes)
        EXPECT_TRUE(got);
}

} // namespace
} // namespace zelto::admission_simulation
