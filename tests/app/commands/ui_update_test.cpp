/*
 * Checks the interface update commands by calling them through a command table and comparing their
 * JSON replies. Packages and feeds are signed with a test key whose public half is given to both
 * the deployment settings and the updater. The fixture starts without an updater, so a test that
 * needs one opens it first; the others check what the commands answer in its absence. A separate
 * test covers the parsing of a delay given as text.
 */
#include "app/commands/ui_update.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "app/lib/deployment.h"
#include "app/lib/setup.h"
#include "core/util/base64.h"
#include "tests/app/commands/command_test.h"
#include "tests/support/ui_packages.h"

namespace app_commands_ui_update_test {

using nlohmann::json;

// Views the string's characters as bytes without copying them; the length comes from size(), so
// zero bytes inside a package are kept.
std::string base64_of(const std::string& bytes) {
  return util::base64::encode(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// The seven update commands through the command table, on an updater of a
// temporary data directory; the release feed is a closed port on 127.0.0.1.
class UiUpdateCommandsTest : public testing_support::CommandTest {
 protected:
  // Registers the update commands on the fixture's table and manages the deployment, but no
  // updater: before open_updater runs, the commands find none.
  UiUpdateCommandsTest() {
    commands::ui_updating::register_ui_update_commands(table_);
    auto deployment = std::make_shared<lib::Deployment>();
    deployment->updates.feed_url = "https://127.0.0.1:9/api/ui-update";
    deployment->updates.download_host = "127.0.0.1";
    deployment->updates.public_key = signer_.key_text();
    app_.manage<lib::Deployment>(deployment);
  }
  // Opens the updater inside the shared cell, under the cell's own access function. A failed
  // ASSERT here leaves just this helper, so the calling test would continue without an updater.
  void open_updater() {
    auto shared = std::make_shared<ui_update::SharedUpdater>();
    ASSERT_TRUE(shared
                    ->with([&](std::optional<ui_update::Updater>& cell) {
                      cell = ui_update::open(dir_ / "ui-updates", "0.2.4", signer_.key_text());
                    })
                    .ok());
    app_.manage<ui_update::SharedUpdater>(shared);
  }
  json status() {
    const auto reply = call("ui_update_status");
    EXPECT_TRUE(reply.ok) << reply.json;
    return json::parse(reply.json);
  }
  // Returns the reply text for both outcomes: a JSON object when the package is accepted and a
  // quoted string when it is refused.
  std::string import_text(const std::string& base64) {
    return call("import_ui_update", json{{"dataBase64", base64}}.dump()).json;
  }

  testing_support::TestSigner signer_;
};

TEST_F(UiUpdateCommandsTest, ProgramRegistersTheCommandsInTheirModes) {
  // Uses the program's own table, since the fixture's table would not show whether the program
  // registers the commands.
  const lib::CommandTable program = lib::build_command_table();
  for (const char* name : {"ui_update_status", "rollback_ui_update", "confirm_ui_update_boot",
                           "set_ui_updates_enabled", "import_ui_update"})
    EXPECT_EQ(program.mode(name), lib::dispatch::Mode::Sync) << name;
  for (const char* name : {"check_ui_update", "download_ui_update", "check_for_updates"})
    EXPECT_EQ(program.mode(name), lib::dispatch::Mode::Task) << name;
}

// Arguments are well formed in each row, so the refusal comes from the missing updater and not
// from argument parsing.
TEST_F(UiUpdateCommandsTest, WithoutAnUpdaterEachCommandSaysSo) {
  const std::string feed = signer_.feed("{}");
  struct Row {
    const char* name;
    std::string args;
    const char* reply;
  } rows[] = {
      {"ui_update_status", "{}", "\"Updates are not initialized\""},
      {"rollback_ui_update", "{}", "\"Updates are not initialized\""},
      {"confirm_ui_update_boot", "{\"revision\":0}", "\"Updates are not initialized\""},
      {"set_ui_updates_enabled", "{\"enabled\":true}", "\"Updates are not initialized\""},
      {"import_ui_update", json{{"dataBase64", base64_of("x")}}.dump(),
       "\"Updates are not initialized\""},
      {"check_ui_update", "{}", "\"更新未初始化 / Updates are not initialized\""},
      {"download_ui_update", json{{"feed", json::parse(feed)}}.dump(),
       "\"更新未初始化 / Updates are not initialized\""},
  };
  // Covers two states that must answer alike: no shared updater managed at all, and one whose cell
  // was never filled. The managed one is added in the second pass, so the order of the two values
  // matters.
  for (const bool empty_cell : {false, true}) {
    if (empty_cell)
      app_.manage<ui_update::SharedUpdater>(std::make_shared<ui_update::SharedUpdater>());
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(row.name) + (empty_cell ? ", empty cell" : ", no updater"));
      const auto reply = call(row.name, row.args);
      EXPECT_FALSE(reply.ok);
      EXPECT_EQ(reply.json, row.reply);
    }
  }
}

// Refusals the page shows as they come: English check results carry the
// Chinese lead, texts that pair both languages stay as they are.
TEST_F(UiUpdateCommandsTest, ImportRefusalsCarryTheirChineseLead) {
  open_updater();
  const std::string lead = "界面包无效: ";
  // The length leaves a remainder of 3 when divided by 4, so the text is not complete base64
  // either. The answer still speaks of size, which shows that the size is checked before the
  // encoding.
  EXPECT_EQ(import_text(std::string(27'962'031, 'A')),
            json(lead + "Update package is too large").dump());
  // Decoding is strict: a line break between two valid groups is refused, and so is a last group
  // without its padding.
  EXPECT_EQ(import_text("QUJD\nRA=="), json(lead + "Invalid update file encoding").dump());
  EXPECT_EQ(import_text("QUI"), json(lead + "Invalid update file encoding").dump());
  // A zip end record of 22 bytes with its counts at zero is a well-formed archive with no entries.
  // It must be refused like bytes that are no archive.
  const std::string empty_zip = std::string("PK\x05\x06", 4) + std::string(18, '\0');
  for (const std::string& bytes : {std::string("not a zip archive"), empty_zip}) {
    const std::string text = json::parse(import_text(base64_of(bytes))).get<std::string>();
    EXPECT_TRUE(text.starts_with(lead)) << text;
    EXPECT_GT(text.size(), lead.size());
  }
  // English words that quote a slash between spaces are not taken for a pair.
  EXPECT_EQ(import_text(base64_of(signer_.package_of({{"index.html", "i"}, {"a / b:c", "x"}}, 3))),
            json(lead + "invalid asset path: a / b:c").dump());
  // A paired text keeps its form.
  ASSERT_EQ(import_text(base64_of(signer_.package(3))).front(), '{');
  // The first import uses up revision 3, so the same package is refused the second time. The
  // refused package above carried 3 as well and did not use it up.
  EXPECT_EQ(import_text(base64_of(signer_.package(3))),
            "\"该资源包已使用或版本较旧 / This update was already installed or is older\"");
}

// Follows one updater through its states; each step depends on what the one before it left.
TEST_F(UiUpdateCommandsTest, ImportRollbackConfirmAndSwitchAnswerTheStatus) {
  open_updater();
  EXPECT_EQ(status()["runningRevision"], 0);
  const auto imported =
      call("import_ui_update", json{{"dataBase64", base64_of(signer_.package(4, "0.3.1"))}}.dump());
  ASSERT_TRUE(imported.ok) << imported.json;
  // An import makes the version pending. The status asked for separately must agree with the one
  // in the import's reply.
  EXPECT_EQ(json::parse(imported.json)["pendingVersion"], "0.3.1");
  EXPECT_EQ(status()["pendingVersion"], "0.3.1");

  const auto rolled = call("rollback_ui_update");
  ASSERT_TRUE(rolled.ok) << rolled.json;
  EXPECT_TRUE(json::parse(rolled.json)["pendingVersion"].is_null());

  // Revision 0 is what runs when no package has been activated, so confirming it succeeds.
  // Revision 4 was imported and rolled back but never ran, so it does not match. A missing
  // revision is an error and is not taken as 0.
  EXPECT_EQ(call("confirm_ui_update_boot", "{\"revision\":0}").json, "null");
  EXPECT_EQ(call("confirm_ui_update_boot", "{\"revision\":4}").json,
            "\"界面版本已经改变 / UI revision changed\"");
  EXPECT_FALSE(call("confirm_ui_update_boot", "{}").ok);

  const auto off = call("set_ui_updates_enabled", "{\"enabled\":false}");
  ASSERT_TRUE(off.ok) << off.json;
  EXPECT_EQ(json::parse(off.json)["enabled"], false);
  EXPECT_EQ(status()["enabled"], false);
}

TEST_F(UiUpdateCommandsTest, NetworkCommandsCarryTheirChineseLead) {
  open_updater();
  // Nothing answers at the feed address, so the check fails. Only the lead is compared, because
  // the rest of the text depends on the network error.
  const auto checked = call("check_ui_update");
  EXPECT_FALSE(checked.ok);
  EXPECT_TRUE(json::parse(checked.json).get<std::string>().starts_with("检查更新失败: "))
      << checked.json;

  // With updates switched off, the check succeeds and reports disabled even though the feed cannot
  // be reached, while a download is refused with an error.
  ASSERT_TRUE(call("set_ui_updates_enabled", "{\"enabled\":false}").ok);
  EXPECT_EQ(call("check_ui_update").json,
            "{\"status\":\"disabled\",\"release\":null,\"feed\":null}");
  const std::string feed = signer_.feed("{}");
  EXPECT_EQ(call("download_ui_update", json{{"feed", json::parse(feed)}}.dump()).json,
            "\"下载更新失败: UI updates are disabled\"");
}

// Signs, spaces and trailing letters make the whole text invalid; no leading number is salvaged,
// so "12x" gives nothing and not 12. Zero is a real delay, distinct from none. 9999999 is still
// accepted and 10000000 is not.
TEST(UiUpdateWatchdogDelayTest, OnlyDecimalDigitsAreADelay) {
  struct Row {
    const char* text;
    std::optional<long> delay;
  } rows[] = {{nullptr, std::nullopt},
              {"", std::nullopt},
              {"abc", std::nullopt},
              {"-5", std::nullopt},
              {"12x", std::nullopt},
              {" 7", std::nullopt},
              {"0", 0},
              {"1500", 1500},
              {"9999999", 9999999},
              {"10000000", std::nullopt}};
  for (const Row& row : rows) {
    // The first row holds a null pointer, which stands for an unset value and cannot be printed as
    // text.
    SCOPED_TRACE(row.text ? row.text : "(unset)");
    EXPECT_EQ(commands::ui_updating::parse_test_delay(row.text), row.delay);
  }
}

}  // namespace app_commands_ui_update_test
