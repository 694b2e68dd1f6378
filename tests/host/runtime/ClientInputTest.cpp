// One client's input on its own, against a recording injector and fake streams: what counts as
// held when the client goes, and which stream a key raises.
#include "host/runtime/ClientInput.h"

#include <gtest/gtest.h>

#include <limits>
#include <map>

#include "tests/support/FakeMediaServices.h"

namespace zelto {
namespace {

using test::CallRecorder;
using test::FakeInputInjector;
using test::FakeStreamSession;
using P = PointerPhase;
using B = PointerButton;

// The link input needs: the message it sends when it may not post.
class RecordingLink final : public ClientLink {
public:
    void send(const ControlMessage& message) override { sent.emplace_back(message.name()); }
    std::weak_ptr<StreamOutputSink> sink() override { return {}; }
    void after(SerialQueue::Duration, std::function<void()>) override {}
    void end() override {}
    void noteProbe() override {}
    void setVideoUDPPort(std::uint16_t) override {}

    std::vector<std::string> sent;
};

class ClientInputTest : public ::testing::Test {
protected:
    void startStream(std::uint32_t id) {
        streams[id] = std::make_shared<FakeStreamSession>(StartStream{id, {}, {}},
                                                          std::weak_ptr<StreamOutputSink>(),
                                                          Rect{0, 0, 100, 100}, streamCalls);
    }

    ClientInput::FindStream findStream() {
        return [this](std::uint32_t id) -> StreamSession* {
            auto it = streams.find(id);
            return it == streams.end() ? nullptr : it->second.get();
        };
    }

    RecordingLink link;
    std::shared_ptr<FakeInputInjector> injector = std::make_shared<FakeInputInjector>();
    std::shared_ptr<CallRecorder> streamCalls = std::make_shared<CallRecorder>();
    std::map<std::uint32_t, std::shared_ptr<FakeStreamSession>> streams;
};

// What is let go of is what the client's last word left down: a repeated down is one hold, an up
// ends it, and an event that was dropped holds nothing.
TEST_F(ClientInputTest, WhatIsReleasedIsWhatTheLastPostedEventsLeftDown) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Row {
        const char* name;
        std::vector<InputEvent> events;
        std::vector<std::string> released; // the injector's release calls when the client goes
    };
    const std::vector<Row> rows = {
        {"a button pressed twice, let go once",
         {InputEvent::Pointer{1, P::down, B::left, 0.5f, 0.5f, 1, 0, {}},
          InputEvent::Pointer{1, P::down, B::left, 0.5f, 0.5f, 2, 0, {}},
          InputEvent::Pointer{1, P::up, B::left, 0.5f, 0.5f, 2, 0, {}}},
         {"release(buttons=,keys=)"}},
        {"a key repeating, then a second key",
         {InputEvent::Key{56, true, {}}, InputEvent::Key{56, true, {}},
          InputEvent::Key{0, true, {}}},
         {"release(buttons=,keys=0 56)"}},
        {"an up without a down",
         {InputEvent::Pointer{1, P::up, B::right, 0.5f, 0.5f, 1, 0, {}},
          InputEvent::Key{12, false, {}}},
         {"release(buttons=,keys=)"}},
        {"downs that were dropped",
         {InputEvent::Pointer{2, P::down, B::left, 0.5f, 0.5f, 1, 0, {}},
          InputEvent::Pointer{1, P::down, B::right, nan, 0.5f, 1, 0, {}}},
         {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        injector = std::make_shared<FakeInputInjector>();
        ClientInput input{link, injector, findStream()};
        startStream(1);
        for (const auto& event : row.events)
            input.handle(event);
        const auto posted = injector->calls.count();
        input.releaseHeld();
        const auto calls = injector->calls.calls();
        EXPECT_EQ(std::vector<std::string>(calls.begin() + static_cast<long>(posted), calls.end()),
                  row.released);
    }
}

// A key-down raises the stream the client last pointed at, as long as that stream runs; an event
// that was dropped does not change which stream that is.
TEST_F(ClientInputTest, AKeyRaisesTheStreamLastPointedAtWhileItRuns) {
    ClientInput input{link, injector, findStream()};
    startStream(1);
    startStream(2);
    input.handle(InputEvent::Pointer{1, P::moved, B::left, 0.5f, 0.5f, 0, 0, {}});
    input.handle(InputEvent::Pointer{3, P::moved, B::left, 0.5f, 0.5f, 0, 0, {}}); // no stream 3
    input.handle(InputEvent::Scroll{
        2, 0.5f, 0.5f, std::numeric_limits<float>::infinity(), 1, false, 0, {}}); // dropped
    input.handle(InputEvent::Key{36, true, {}});
    EXPECT_EQ(streamCalls->calls(), std::vector<std::string>{"stream1.raiseForInput"});

    streams.erase(1); // the stream stops: the key is still posted, and nothing is raised
    streamCalls->clear();
    input.handle(InputEvent::Key{36, true, {}});
    EXPECT_TRUE(streamCalls->calls().empty());
    EXPECT_EQ(injector->calls.count("key(36,down,mods=0)"), 2u);
    EXPECT_TRUE(link.sent.empty());
}

} // namespace
} // namespace zelto
