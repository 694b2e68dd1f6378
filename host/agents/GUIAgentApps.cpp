/*
 * Lists the GUI agent applications currently running by asking the screen content provider for its
 * applications and filtering them. `runningApplications` turns the provider's callback into a
 * future and waits at most `kApplicationsTimeout`. `refresh` keeps apps whose bundle id is a known
 * agent, is in the user's extras list, or contains either of two fixed substrings once lowercased.
 * Each kept bundle gets a random id that stays in ids_ for the object's life.
 */
#include "host/agents/GUIAgentApps.h"

#include <algorithm>
#include <future>
#include <set>

#include "kit/base/TextHelpers.h"

namespace zelto {

namespace {

// Desktop applications that are always GUI agents, by their bundle ids and by the window classes
// (WM_CLASS) their Linux builds give their windows, which is how a running application is known
// on an X desktop.
struct KnownGUIAgent {
    // Both fields are matched against the one reported id, so an app is recognized whichever of
    // the two forms the provider reports.
    std::string_view bundleID;
    std::string_view windowClass;
};
constexpr KnownGUIAgent kKnownGUIAgents[] = {
    {"com.anthropic.claudefordesktop", "Claude"},
    {"com.openai.chat", "ChatGPT"},
};

bool isKnownGUIAgent(std::string_view id) {
    return std::any_of(std::begin(kKnownGUIAgents), std::end(kKnownGUIAgents),
                       [id](const KnownGUIAgent& known) {
                           return id == known.bundleID || id == known.windowClass;
                       });
}

} // namespace

std::vector<GUIAgentApps::AppSnapshot> GUIAgentApps::runningApplications() {
    std::vector<AppSnapshot> apps;
    if (!screen_)
        return apps;
    // The provider answers on its own thread; it never waits on the registry.
    auto answer = std::make_shared<std::promise<ContentResult>>();
    auto result = answer->get_future();
    screen_->requestContent([answer](ContentResult r) { answer->set_value(std::move(r)); });
    // No screen, a timeout or missing content all give an empty list, and the refresh then lists
    // nothing.
    if (result.wait_for(kApplicationsTimeout) != std::future_status::ready)
        return apps;
    auto content = result.get();
    if (!content.content)
        return apps;
    for (const auto& app : content.content->applications) {
        AppSnapshot snapshot;
        if (!app.bundleID.empty())
            snapshot.bundleID = app.bundleID;
        // The name falls back to the bundle id, then to "app".
        snapshot.name = !app.applicationName.empty() ? app.applicationName
                        : !app.bundleID.empty()      ? app.bundleID
                                                     : "app";
        snapshot.pid = app.processID;
        apps.push_back(std::move(snapshot));
    }
    return apps;
}

void GUIAgentApps::refresh() {
    const auto apps = runningApplications();
    const auto userBundles = extras_->guiAgentBundles();
    const std::set<std::string> userSet(userBundles.begin(), userBundles.end());
    std::vector<AgentDescriptor> list;
    for (const auto& app : apps) {
        // Apps without a bundle id are skipped: they can be neither matched nor keyed in ids_.
        if (!app.bundleID)
            continue;
        const std::string& bundle = *app.bundleID;
        const std::string lower = lowercased(bundle);
        // The known and user matches are exact and case-sensitive; only the two substring tests
        // use the lowercased id.
        const bool agent = isKnownGUIAgent(bundle) || userSet.contains(bundle) ||
                           lower.find("lmstudio") != std::string::npos ||
                           lower.find("ollama") != std::string::npos;
        if (!agent)
            continue;
        // `try_emplace` inserts only for a new bundle, which then gets a random id. A bundle seen
        // earlier keeps its id, even after refreshes in which it was absent.
        auto [it, added] = ids_.try_emplace(bundle, Uuid());
        if (added)
            it->second = Uuid::random();
        list.push_back(AgentDescriptor{.id = it->second,
                                       .kind = AgentKind::guiApp,
                                       .name = app.name,
                                       .detail = bundle,
                                       .status = AgentStatus::running,
                                       .pid = app.pid,
                                       .bundleID = bundle});
    }
    // The list is replaced whole, so an app that quit drops out on the next refresh.
    list_ = std::move(list);
}

} // namespace zelto
