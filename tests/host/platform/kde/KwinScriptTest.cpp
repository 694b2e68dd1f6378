#include "host/platform/kde/KwinScript.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace zelto {
namespace {

// What kwin 5.27 answered to an introspection of "/" with the script numbered 1 loaded (the one
// numbered 0 unloaded), trimmed of its interfaces but for one argument named like a node.
const std::string kRootWithAScript =
    R"(<!DOCTYPE node PUBLIC "-//freedesktop//DTD D-BUS Object Introspection 1.0//EN"
"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd">
<node>
  <interface name="org.freedesktop.DBus.Introspectable">
    <method name="Introspect">
      <arg name="xml_data" type="s" direction="out"/>
    </method>
  </interface>
  <node name="1"/>
  <node name="ColorCorrect"/>
  <node name="Compositor"/>
  <node name="KWin"/>
  <node name="Scripting"/>
  <node name="component"/>
  <node name="org"/>
</node>
)";

TEST(KwinScriptTest, TheScriptObjectsAreTheNumberedChildren) {
    EXPECT_EQ(kwinScriptNumbers(kRootWithAScript, ""), (std::set<int>{1}));
    // Newer kwin keeps them under /Scripting as ScriptN.
    const std::string scripting = R"(<node><interface name="org.kde.kwin.Scripting"/>)"
                                  R"(<node name="Script0"/><node name="Script12"/>)"
                                  R"(<node name="Scripts"/><node name="Script-3"/>)"
                                  R"(<node name="Script+4"/><node name="Script5x"/></node>)";
    EXPECT_EQ(kwinScriptNumbers(scripting, "Script"), (std::set<int>{0, 12}));
    // Under the root, only names that are a number alone count.
    EXPECT_EQ(kwinScriptNumbers(scripting, ""), (std::set<int>{}));
    EXPECT_EQ(kwinScriptNumbers(R"(<node><node name="7"/><node name="")", ""), (std::set<int>{7}));
    EXPECT_EQ(kwinScriptNumbers("", ""), (std::set<int>{}));
}

} // namespace
} // namespace zelto
