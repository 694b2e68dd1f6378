#pragma once
// Sample records shared by the benchmarks, so that the codec layer and the control coder are
// measured on the very same values: a host snapshot of a busy desktop and agents as a host with
// many coding sessions lists them. Icons and texts are fixed (seeded), so runs compare; agent ids
// are random, which does not change the encoded size.
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "kit/models/Models.h"
#include "kit/protocol/HandshakeRecords.h"

namespace zelto {

// Agent number `i` of a list: kinds, tools and optional fields vary with the number.
inline AgentDescriptor sampleAgent(int i) {
    AgentDescriptor a{Uuid::random(), i % 2 ? AgentKind::pty : AgentKind::claudeCode,
                      "agent " + std::to_string(i), "~/src/project-" + std::to_string(i),
                      AgentStatus::running};
    a.pid = 20000 + i;
    if (i % 5 == 0)
        a.url = Url::parse("http://127.0.0.1:" + std::to_string(3000 + i) + "/");
    a.lastActivity = Date{1700000000.0 + i * 0.125};
    a.preview =
        "Running the test suite and fixing the failures it reports, step " + std::to_string(i);
    a.tool = i % 3 ? AgentTool::claude : AgentTool::codex;
    a.projectPath = "/home/user/src/project-" + std::to_string(i);
    return a;
}

// Agents 0 to count-1.
inline std::vector<AgentDescriptor> sampleAgents(int count) {
    std::vector<AgentDescriptor> agents;
    for (int i = 0; i < count; ++i)
        agents.push_back(sampleAgent(i));
    return agents;
}

// A machine under moderate load.
inline SystemMetrics sampleMetrics() {
    return SystemMetrics{0.4375, 12884901888u, 17179869184u, 864123.75, 1};
}

// 2 displays, 40 windows, 30 applications with 4 KiB icons, metrics.
inline HostState sampleHostState() {
    std::mt19937 rng(20240601);
    HostState s;
    s.displays = {DisplayInfo{1, "Built-in Retina Display", 3024, 1964, 2.0, true},
                  DisplayInfo{2, "DELL U2720Q", 3840, 2160, 1.5, false}};
    for (std::uint32_t i = 0; i < 40; ++i) {
        WindowInfo w;
        w.id = 1000 + i * 17;
        w.title = "Document " + std::to_string(i) + " \u2014 edited \u00e9t\u00e9 notes.txt";
        if (i % 4 != 0)
            w.appBundleID = "com.example.app" + std::to_string(i % 30);
        w.appName = "Example App " + std::to_string(i % 30);
        w.frame = Rect{-800.0 + i * 37.5, 25.0 + i * 11, 640.0 + i, 480.25};
        w.isOnScreen = i % 3 != 0;
        s.windows.push_back(std::move(w));
    }
    for (std::int32_t i = 0; i < 30; ++i) {
        Bytes icon(4096);
        for (auto& b : icon)
            b = static_cast<std::uint8_t>(rng());
        s.apps.push_back(RunningAppInfo{"com.example.app" + std::to_string(i),
                                        "Example App " + std::to_string(i), 400 + i, i % 5,
                                        std::move(icon)});
    }
    s.metrics = sampleMetrics();
    return s;
}

} // namespace zelto
