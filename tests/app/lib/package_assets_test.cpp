/*
 * Checks which source answers an asset request: the built-in table or the UI package that is
 * running. The fixture hands PackageAssets both a TableAssets and a shared updater, whose cell the
 * tests fill through with(). run_package() imports a signed package with one updater and then
 * opens another in the cell, which stands for the restart.
 */
#include "app/lib/package_assets.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "tests/support/temp_dir.h"
#include "tests/support/ui_packages.h"

namespace app_lib_package_assets_test {

// Stands in for the embedded table.
class TableAssets final : public shell::AssetProvider {
 public:
  // Matches the key exactly: "/index.html" finds nothing in this table.
  std::optional<shell::Asset> get(std::string_view path) override {
    auto it = files_.find(std::string(path));
    if (it == files_.end()) return std::nullopt;
    return shell::Asset{it->second, "text/html; charset=utf-8", false};
  }
  std::map<std::string, std::string> files_ = {{"index.html", "built-in"},
                                               {"only-built-in.js", "b"}};
};

class PackageAssetsTest : public ::testing::Test {
 protected:
  PackageAssetsTest()
      : shared_(std::make_shared<ui_update::SharedUpdater>()),
        assets_(std::make_shared<TableAssets>(), shared_) {}

  // Imports `revision` and restarts, so that it runs.
  void run_package(std::uint64_t revision) {
    {
      // This updater lives only in the inner scope, so it is gone before the same directory is
      // opened again below.
      ui_update::Updater u = ui_update::open(tmp_ / "ui-updates", "0.2.4", signer_.key_text());
      // A failed ASSERT leaves only run_package(); the calling test goes on.
      ASSERT_TRUE(ui_update::import_package(u, bytes(signer_.package(revision))).ok());
    }
    ASSERT_TRUE(shared_
                    ->with([&](std::optional<ui_update::Updater>& cell) {
                      cell = ui_update::open(tmp_ / "ui-updates", "0.2.4", signer_.key_text());
                    })
                    .ok());
  }
  // The span borrows the string's memory, so a temporary passed here must be used within the same
  // full expression.
  static std::span<const std::uint8_t> bytes(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
  }
  std::optional<std::string> body(std::string_view key) {
    auto asset = assets_.get(key);
    if (!asset) return std::nullopt;
    return asset->bytes;
  }

  testing_support::TempDir tmp_;
  testing_support::TestSigner signer_;
  // Must stay declared before assets_: members are built in declaration order, and the constructor
  // passes this pointer on.
  std::shared_ptr<ui_update::SharedUpdater> shared_;
  lib::PackageAssets assets_;
};

TEST_F(PackageAssetsTest, BuiltInServesUntilAPackageRuns) {
  EXPECT_EQ(body("index.html"), "built-in");
  // An opened updater without any imported package must not hide the built-in table.
  ASSERT_TRUE(shared_
                  ->with([&](std::optional<ui_update::Updater>& cell) {
                    cell = ui_update::open(tmp_ / "ui-updates", "0.2.4", signer_.key_text());
                  })
                  .ok());
  EXPECT_EQ(body("index.html"), "built-in");
  EXPECT_EQ(body("only-built-in.js"), "b");
}

TEST_F(PackageAssetsTest, RunningPackageAnswersAloneByExactPath) {
  run_package(3);
  for (const char* key : {"index.html", "/index.html", "//index.html"})
    EXPECT_EQ(body(key), "<p>rev 3</p>") << key;
  EXPECT_EQ(body("/assets/app.js"), "app(3)");
  auto script = assets_.get("assets/app.js");
  ASSERT_TRUE(script);
  EXPECT_EQ(script->mime, "text/javascript; charset=utf-8");
  EXPECT_FALSE(script->gzip);
  // "only-built-in.js" is in the table, yet a running package hides it: there is no fallback. Case
  // counts, and neither a "." segment nor a percent escape is resolved.
  for (const char* missing : {"/Index.html", "only-built-in.js", "manifest.json", "assets/./app.js",
                              "assets%2Fapp.js", ""})
    EXPECT_FALSE(body(missing)) << missing;
}

TEST_F(PackageAssetsTest, BrokenLockServesNothing) {
  // After this even the built-in index.html is withheld.
  shared_->test_only_poison();
  EXPECT_FALSE(body("index.html"));
}

}  // namespace app_lib_package_assets_test
