/*
 * Checks that the desktopApplication preset carries port 47900, has no fixed PIN or trust store
 * directory, and turns on every feature switch this test lists.
 */
#include "host/runtime/HostCoreConfig.h"

#include <gtest/gtest.h>

namespace zelto {
namespace {

TEST(HostCoreConfig, TheMenuBarPreset) {
    const auto& preset = HostCoreConfig::desktopApplication;
    EXPECT_EQ(preset.port, 47900);
    EXPECT_FALSE(preset.fixedPIN);
    EXPECT_FALSE(preset.trustStoreDirectory);
    EXPECT_TRUE(preset.advertiseBonjour);
    EXPECT_TRUE(preset.enableRelay);
    EXPECT_TRUE(preset.enableBackgroundServices);
    EXPECT_TRUE(preset.multiUserPortHandoff);
    EXPECT_TRUE(preset.enableTerminalBridge);
}

} // namespace
} // namespace zelto
