/*
 * Checks the PortOwnership state machine against a table of transitions. Each row builds a fresh
 * machine with or without handoff and replays a list of events to reach the state under test,
 * dropping their actions. It then feeds one more event and compares the actions returned, in
 * order, plus the state and ownership left behind. feed turns the test's Event values into calls
 * on the machine's entry points, so rows drive the machine only through those calls. The rows
 * reach idle, binding, owning, waiting, stopped and failed, including runs with handoff off where
 * the console flag is ignored.
 */
#include "host/runtime/PortOwnership.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelto {
namespace {

using enum PortAction;
using State = PortOwnership::State;

// One value per machine input; console and notConsole both call evaluate and differ only in the
// flag saying whether this is the console session.
enum class Event { console, notConsole, bindFailed, ready, failed, stop };

// Returns the actions the call asked for, so one helper serves both the replayed events, whose
// results are dropped, and the event under test.
std::vector<PortAction> feed(PortOwnership& machine, Event event) {
    switch (event) {
    case Event::console:
        return machine.evaluate(true);
    case Event::notConsole:
        return machine.evaluate(false);
    case Event::bindFailed:
        return machine.bindFailed();
    case Event::ready:
        return machine.listenerReady();
    case Event::failed:
        return machine.listenerFailed();
    case Event::stop:
        return machine.stop();
    }
    // Reached only for a value outside the enumeration; it keeps the function from ending without
    // a return value.
    return {};
}

TEST(PortOwnershipTest, EveryEventFromEveryStateOfInterest) {
    using enum Event;
    // handoff is the constructor argument, event is the input under test, and actions, state and
    // owns are what must hold right after it.
    const struct {
        const char* what;
        bool handoff;
        std::vector<Event> before; // brings the machine to the state under test
        Event event;
        // Compared as a whole vector, so order counts: a lost owner gives reportLost before
        // dropListener, and a release cancels the retry before dropping the listener.
        std::vector<PortAction> actions;
        State state;
        // Checked apart from state because the two diverge: stop from owning leaves stopped with
        // owns true, stop from idle leaves stopped with owns false, and a failed owner without
        // handoff still owns.
        bool owns;
    } rows[] = {
        // Taking the port.
        {"console session binds", true, {}, console, {cancelRetry, bind}, State::binding, false},
        {"not the console session stays idle", true, {}, notConsole, {}, State::idle, false},
        {"ready owns and reports", true, {console}, ready, {reportOwned}, State::owning, true},
        {"console again while binding", true, {console}, console, {}, State::binding, false},
        {"console again while owning", true, {console, ready}, console, {}, State::owning, true},
        // Busy ports and failing listeners are retried.
        {"a socket that cannot be made waits",
         true,
         {console},
         bindFailed,
         {dropListener, cancelRetry, scheduleRetry},
         State::waiting,
         false},
        {"a bind that fails waits",
         true,
         {console},
         failed,
         {dropListener, cancelRetry, scheduleRetry},
         State::waiting,
         false},
        {"an owning listener that fails is reported lost and retried",
         true,
         {console, ready},
         failed,
         {reportLost, dropListener, cancelRetry, scheduleRetry},
         State::waiting,
         false},
        {"the retry binds again",
         true,
         {console, failed},
         console,
         {cancelRetry, bind},
         State::binding,
         false},
        {"a retry that finds another console session does nothing",
         true,
         {console, failed},
         notConsole,
         {},
         State::waiting,
         false},
        // Giving the port up.
        {"losing the console releases and closes the clients",
         true,
         {console, ready},
         notConsole,
         {cancelRetry, dropListener, reportReleased, closeClients},
         State::idle,
         false},
        {"losing the console while binding releases too",
         true,
         {console},
         notConsole,
         {cancelRetry, dropListener, reportReleased, closeClients},
         State::idle,
         false},
        {"a stale ready after a release does nothing",
         true,
         {console, notConsole},
         ready,
         {},
         State::idle,
         false},
        // Stopping.
        {"stop cancels and drops, keeping ownership",
         true,
         {console, ready},
         stop,
         {cancelRetry, dropListener},
         State::stopped,
         true},
        {"nothing binds after stop", true, {stop}, console, {}, State::stopped, false},
        {"a retry after stop does nothing",
         true,
         {console, failed, stop},
         console,
         {},
         State::stopped,
         false},
        {"a ready after stop does nothing",
         true,
         {console, stop},
         ready,
         {},
         State::stopped,
         false},
        {"a second stop does nothing", true, {stop}, stop, {}, State::stopped, false},
        // Without handoff the console does not matter and nothing retries.
        {"without handoff the start binds",
         false,
         {},
         notConsole,
         {cancelRetry, bind},
         State::binding,
         false},
        {"without handoff ready owns",
         false,
         {notConsole},
         ready,
         {reportOwned},
         State::owning,
         true},
        {"without handoff a socket that cannot be made fails the start",
         false,
         {notConsole},
         bindFailed,
         {},
         State::idle,
         false},
        {"without handoff a failed bind keeps the listener",
         false,
         {notConsole},
         failed,
         {},
         State::failed,
         false},
        {"without handoff a failed owner still owns",
         false,
         {notConsole, ready},
         failed,
         {},
         State::failed,
         true},
        {"without handoff a failed listener is not replaced",
         false,
         {notConsole, failed},
         console,
         {},
         State::failed,
         false},
    };
    // A new machine per row, so no row's history carries into the next.
    for (const auto& row : rows) {
        // Tags any failure in this iteration with the row's description.
        SCOPED_TRACE(row.what);
        PortOwnership machine(row.handoff);
        for (const auto event : row.before)
            feed(machine, event);
        EXPECT_EQ(feed(machine, row.event), row.actions);
        EXPECT_EQ(machine.state(), row.state);
        EXPECT_EQ(machine.owns(), row.owns);
    }
}

} // namespace
} // namespace zelto
