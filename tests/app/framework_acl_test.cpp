// The framework grant of the main window: the allowed table as data, and the admission order.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "app/framework_acl.hpp"

namespace halvenor::app {
namespace {

// Pins the allowed table as data: 97 entries, sorted, with no duplicates, each shaped as "plugin:"
// then a plug-in name, a bar and a command, and an empty denied table. Any change to the grant has
// to change this count too.
TEST(FrameworkAclTest, TheAllowedTableHoldsExactly97DistinctFrameworkCommands) {
  const auto allowed = allowed_framework_commands();
  EXPECT_EQ(allowed.size(), 97u);
  EXPECT_TRUE(std::ranges::is_sorted(allowed));
  // Building a set from the entries and comparing sizes catches duplicates, which the sortedness
  // check alone would let through as equal neighbours.
  EXPECT_EQ(std::set<std::string_view>(allowed.begin(), allowed.end()).size(), allowed.size());
  for (const auto name : allowed) {
    EXPECT_TRUE(name.starts_with("plugin:")) << name;
    EXPECT_NE(name.find('|'), std::string_view::npos) << name;
  }
  EXPECT_TRUE(denied_framework_commands().empty());
}

TEST(FrameworkAclTest, AdmitsTheGrantAndRefusesEverythingElseOfThePlugIns) {
  for (const auto* name : {"plugin:process|restart", "plugin:updater|check", "plugin:updater|download_and_install",
                           "plugin:app|version", "plugin:event|listen", "plugin:event|unlisten",
                           "plugin:window|inner_size"}) {
    EXPECT_EQ(admit_command(name, "main"), Admission::framework) << name;
  }
  // The refused names cover commands of granted plug-ins that are missing from the table, a
  // capital letter in the plug-in name, a trailing space and bare prefixes, so matching must be
  // exact and case-sensitive.
  for (const auto* name : {"plugin:process|exit", "plugin:notification|notify", "plugin:opener|open_url",
                           "plugin:autostart|enable", "plugin:deep-link|get_current", "plugin:window|set_title",
                           "plugin:window|set_size", "plugin:window|hide", "plugin:Process|restart",
                           "plugin:process|restart ", "plugin:", "plugin:app"}) {
    EXPECT_EQ(admit_command(name, "main"), Admission::refused) << name;
  }
}

TEST(FrameworkAclTest, ApplicationCommandsPassWithoutTheTablesFromAnyWindow) {
  for (const auto* label : {"main", "other"}) {
    // Only the exact lowercase "plugin:" prefix sends a name through the tables, so
    // "Plugin:process|exit" and the empty name count as application commands for any window label.
    for (const auto* name : {"get_companion_snapshot", "sync_now", "foo", "Plugin:process|exit", ""}) {
      EXPECT_EQ(admit_command(name, label), Admission::application) << name << " from " << label;
    }
  }
  // Another window holds no grant at all.
  EXPECT_EQ(admit_command("plugin:app|version", "other"), Admission::refused);
}

TEST(FrameworkAclTest, RefusalTextNamesTheFullCommand) {
  EXPECT_EQ(acl_refusal_text("plugin:process|exit"), "Command plugin:process|exit not allowed by ACL");
}

}  // namespace
}  // namespace halvenor::app
