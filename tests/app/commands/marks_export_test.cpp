/*
 * Checks the two ways of exporting marks: `export_marks` writes a file to a given path, and
 * `prepare_marks_export` returns the same content as base64 with a suggested filename. The fixture
 * seeds one feed with three articles under a fixed clock, and the tests run the same arguments
 * through both commands and compare the results. Archives are opened with outside zip helpers to
 * check that they are valid and what they are called inside.
 */
#include "app/commands/marks_export.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/lib/setup.h"
#include "core/util/base64.h"
#include "core/util/util.h"
#include "tests/app/commands/command_test.h"
#include "tests/support/zip_check.h"

namespace marks_export_commands_test {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr std::int64_t kNow = 1709214317;  // 2024-02-29T13:45:17Z
constexpr const char* kScopeRefused =
    "标记无效: 导出范围无效，支持 all/starred/article；单篇须指定 article_id";

// Binary mode keeps the bytes as written, which the comparison with the decoded preview depends
// on.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class MarksExportCommandsTest : public testing_support::CommandTest {
 protected:
  // The counts expected below follow from this data. Article 42 is starred with two marks, 43 is
  // unstarred and undated with one, and 44 is starred with none. So "all" gives 2 files and 3
  // marks, and "starred" gives 1 file and 2 marks. The clock counts nanoseconds, hence the factor
  // of a billion.
  MarksExportCommandsTest() {
    commands::marks_exporting::register_marks_export_commands(table_);
    // A fixed clock, so the archives of both commands carry the same entry times.
    util::test_only_set_clock([] { return kNow * 1'000'000'000; });
    sql("INSERT INTO feeds (id, url, title, created_at)"
        " VALUES (1, 'https://a.example/f', 'Alpha', 1)");
    sql("INSERT INTO articles (id, feed_id, guid, title, published_at, starred, created_at) VALUES"
        " (42, 1, 'g42', 'Answer', ?, 1, 1), (43, 1, 'g43', 'Other', NULL, 0, 1),"
        " (44, 1, 'g44', 'Bare', NULL, 1, 1)",
        kNow);
    add_mark(42, "highlight", "", kNow);
    add_mark(42, "note", "why", kNow + 1);
    add_mark(43, "highlight", "", kNow);
  }
  // Passes an empty function so that the fixed clock does not carry over into later tests.
  ~MarksExportCommandsTest() override { util::test_only_set_clock({}); }

  void add_mark(std::int64_t article, const char* kind, const char* note, std::int64_t at) {
    sql("INSERT INTO marks (article_id, kind, note, start_path, start_offset, end_path,"
        " end_offset, quote, created_at, updated_at) VALUES (?, ?, ?, '0', 0, '0', 1, 'q', ?, ?)",
        article, kind, note, at, at);
  }

  static json args(std::string_view scope, json article_id, std::string_view format) {
    return {{"scope", scope}, {"articleId", article_id}, {"format", format}};
  }
  // Takes the arguments by value, so adding `path` leaves the caller's copy fit for `prepare` as
  // well.
  lib::Outcome export_marks(json a, const fs::path& path) {
    a["path"] = path.string();
    return call("export_marks", a.dump());
  }
  lib::Outcome prepare(const json& a) { return call("prepare_marks_export", a.dump()); }

  // Returns a value, so ASSERT cannot be used: a bad decode is recorded as a failure and gives an
  // empty string.
  static std::string decoded(const json& preview) {
    auto bytes = util::base64::decode(preview["data_base64"].get<std::string>());
    EXPECT_TRUE(bytes.ok());
    return bytes.ok() ? std::string(bytes->begin(), bytes->end()) : std::string();
  }
};

TEST_F(MarksExportCommandsTest, TheProgramRegistersBothAsTasks) {
  // Builds the program's own table rather than using the fixture's, so it also catches a
  // registration that was left out there.
  const lib::CommandTable program = lib::build_command_table();
  for (const char* name : {"export_marks", "prepare_marks_export"})
    EXPECT_EQ(program.mode(name), lib::dispatch::Mode::Task) << name;
}

TEST_F(MarksExportCommandsTest, OneArticleIsOneDocumentAndBothCommandsGiveTheSameBytes) {
  const fs::path path = dir_ / "notes.html";
  const auto written = export_marks(args("article", 42, "html"), path);
  ASSERT_TRUE(written.ok) << written.json;
  // nlohmann::json sorts object keys, so dump() gives files, marks, path, and the reply must match
  // that text exactly.
  EXPECT_EQ(written.json, json({{"files", 1}, {"marks", 2}, {"path", path.string()}}).dump());

  const auto prepared = prepare(args("article", 42, "html"));
  ASSERT_TRUE(prepared.ok) << prepared.json;
  const json preview = json::parse(prepared.json);
  // Compares the raw text up to the base64 field, which pins the order of the keys that parsing
  // would hide.
  EXPECT_EQ(prepared.json.substr(0, prepared.json.find(",\"data_base64\"")),
            R"({"files":1,"marks":2,"filename":"Tessaloom-notes-42.html")");
  EXPECT_EQ(decoded(preview), read_file(path));
  EXPECT_TRUE(read_file(path).starts_with("<!DOCTYPE html>\n"));
  // The note was added one second after the highlight, so it is numbered second.
  EXPECT_NE(read_file(path).find("<h2>2. 批注</h2>"), std::string::npos);
}

TEST_F(MarksExportCommandsTest, AllAndStarredAreArchivesEvenForOneArticle) {
  const fs::path path = dir_ / "all.zip";
  const auto written = export_marks(args("all", nullptr, "md"), path);
  ASSERT_TRUE(written.ok) << written.json;
  EXPECT_EQ(json::parse(written.json), json({{"files", 2}, {"marks", 3}, {"path", path.string()}}));
  EXPECT_EQ(testing_support::unzip_test_status(path), 0);
  // Entries sit in a folder named after the feed, and their names join date, title and id. Article
  // 43 has no publication date and gets "undated"; article 44 has no marks and gets no file.
  EXPECT_EQ(json::parse(testing_support::python_zip_reading(path, true)),
            json({"Alpha/2024-02-29-Answer-42.md", "Alpha/undated-Other-43.md"}));

  const auto prepared = prepare(args("all", nullptr, "md"));
  ASSERT_TRUE(prepared.ok) << prepared.json;
  const json preview = json::parse(prepared.json);
  EXPECT_EQ(preview["filename"], "Tessaloom-notes.md.zip");
  EXPECT_EQ(decoded(preview), read_file(path));

  // "markdown" is accepted as another word for "md" and leads to the same filename. A single
  // matching article still comes as a zip, recognised by the PK signature at its start.
  const auto starred = prepare(args("starred", nullptr, "markdown"));
  ASSERT_TRUE(starred.ok) << starred.json;
  const json one = json::parse(starred.json);
  EXPECT_EQ(one["filename"], "Tessaloom-notes.md.zip");
  EXPECT_EQ(one["files"], 1);
  EXPECT_EQ(one["marks"], 2);
  EXPECT_TRUE(decoded(one).starts_with("PK\x03\x04"));
}

TEST_F(MarksExportCommandsTest, FailuresReplyWithTheErrorTextAndWriteNothing) {
  const struct {
    const char* name;
    json args;
    const char* text;
  } cases[] = {
      {"starred with an id", args("starred", 7, "md"), kScopeRefused},
      {"scope before format", args("ALL", nullptr, "MD"), kScopeRefused},
      {"article without id", args("article", nullptr, "md"), kScopeRefused},
      {"upper-case format", args("article", 42, "MD"), "导出格式无效: MD（支持 md/html）"},
      {"article without marks", args("article", 44, "md"),
       "记录不存在: 所选范围没有已保存的高亮或批注"},
  };
  const fs::path path = dir_ / "out.md";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each bad request goes through both commands, which must give the same text; the check after
    // the loop then shows that no file was left behind.
    for (const bool write : {true, false}) {
      const auto r = write ? export_marks(c.args, path) : prepare(c.args);
      EXPECT_FALSE(r.ok);
      EXPECT_EQ(json::parse(r.json), c.text);
    }
    EXPECT_FALSE(fs::exists(path));
  }

  // The arguments are valid but the parent directory is missing. The export reports the system
  // error and does not create the directory.
  const auto missing_dir = export_marks(args("article", 42, "md"), dir_ / "none" / "x.md");
  EXPECT_EQ(json::parse(missing_dir.json), "IO 错误: No such file or directory");
  EXPECT_FALSE(fs::exists(dir_ / "none"));

  const auto no_format = call("prepare_marks_export", R"({"scope":"all","articleId":null})");
  EXPECT_FALSE(no_format.ok);
  EXPECT_NE(json::parse(no_format.json).get<std::string>().find("format"), std::string::npos);
}

TEST_F(MarksExportCommandsTest, ExportingOntoAnExistingFileReplacesIt) {
  const fs::path path = dir_ / "notes.md";
  // The temporary stream closes at the end of this statement, so the old content is on disk before
  // the export starts.
  std::ofstream(path) << "old content that is longer than nothing";
  const auto r = export_marks(args("article", 43, "md"), path);
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_TRUE(read_file(path).starts_with("---\ntitle: \"Other\"\n"));
}

}  // namespace marks_export_commands_test
