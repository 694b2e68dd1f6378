#include "host/runtime/HostCoreConfig.h"

#include <gtest/gtest.h>

namespace zelto {
namespace {

TEST(HostCoreConfig, TheMenuBarPreset) {
    const auto& preset = HostCoreConfig::menuBar;
    EXPECT_EQ(preset.port, 47900);
    EXPECT_FALSE(preset.fixedPIN);
    EXPECT_FALSE(preset.trustStoreDirectory);
    EXPECT_TRUE(preset.advertiseBonjour);
    EXPECT_TRUE(preset.enableRelay);
    EXPECT_TRUE(preset.enableBackgroundServices);
    EXPECT_TRUE(preset.multiUserPortHandoff);
    EXPECT_TRUE(preset.enableTerminalBridge);
}

TEST(HostCoreConfig, ACopyChangesWithoutTouchingThePreset) {
    HostCoreConfig config = HostCoreConfig::menuBar;
    config.fixedPIN = "123456";
    config.trustStoreDirectory = "/tmp/zelto";
    config.port = 0;
    EXPECT_EQ(config.fixedPIN, "123456");
    EXPECT_FALSE(HostCoreConfig::menuBar.fixedPIN);
    EXPECT_FALSE(HostCoreConfig::menuBar.trustStoreDirectory);
    EXPECT_EQ(HostCoreConfig::menuBar.port, 47900);
    EXPECT_NE(config, HostCoreConfig::menuBar);

    // Every field is taken as it stands.
    HostCoreConfig odd{.port = 1,
                       .fixedPIN = "not digits",
                       .trustStoreDirectory = "relative",
                       .advertiseBonjour = false,
                       .enableRelay = false,
                       .enableBackgroundServices = false,
                       .multiUserPortHandoff = false,
                       .enableTerminalBridge = false};
    EXPECT_EQ(odd.fixedPIN, "not digits");
    EXPECT_EQ(odd.trustStoreDirectory, std::filesystem::path("relative"));
}

} // namespace
} // namespace zelto
