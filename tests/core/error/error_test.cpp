/*
 * Pins down the user-facing text of errors, their debug form, the codes they carry and how TRY
 * passes them on. Messages are compared whole, so a change in wording or punctuation fails here.
 * The disk-full cases show that the hint depends on a stored SQLite code or errno, which may come
 * through a cause, and not on the words of the message. The wrap test checks the same carrying of
 * codes, and the last tests use two small functions to follow an error out of nested calls.
 */
#include "core/error/error.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cerrno>

namespace core_error_error_test {

namespace {

// `name` only labels a failure through SCOPED_TRACE; `message` is the complete expected text, lead
// included.
struct MessageCase {
  const char* name;
  Error error;
  const char* message;
};

TEST(ErrorMessageTest, EveryTemplateRendersItsExactText) {
  const MessageCase cases[] = {
      {"db", Error::db("disk I/O error"), "数据库错误: disk I/O error"},
      {"migrate", Error::migrate("x"), "数据库迁移失败: x"},
      {"net", Error::net("timeout"), "网络请求失败: timeout"},
      {"http", Error::http_status(503), "HTTP 状态异常: 503"},
      {"feed_parse", Error::feed_parse("bad"), "Feed 解析失败: bad"},
      {"discovery", Error::feed_discovery(),
       "该地址是网页，但未找到可用的 RSS、Atom 或 JSON Feed；请检查网站是否提供订阅源，"
       "并尝试填写订阅源地址"},
      {"io", Error::io("denied"), "IO 错误: denied"},
      {"url", Error::url("empty host"), "URL 非法: empty host"},
      {"feed_exists", Error::feed_exists("https://a/rss"), "订阅源已存在: https://a/rss"},
      {"folder_exists", Error::folder_exists("新闻"), "文件夹已存在: 新闻"},
      {"invalid_folder", Error::invalid_folder("名称不能为空"), "文件夹名无效: 名称不能为空"},
      {"json_pos", Error::json("expected value", error::JsonPosition{1, 5}),
       "JSON 序列化失败: expected value at line 1 column 5"},
      {"json_nopos", Error::json("missing field `id`"), "JSON 序列化失败: missing field `id`"},
      {"not_found", Error::not_found("feed 3"), "记录不存在: feed 3"},
      {"rule", Error::invalid_rule("x"), "规则无效: x"},
      {"parse_mode", Error::invalid_parse_mode("rss"),
       "解析模式无效: rss（支持 summary/fulltext/web）"},
      {"fulltext", Error::fulltext("x"), "全文提取失败: x"},
      {"export", Error::invalid_export_format("pdf"), "导出格式无效: pdf（支持 md/html）"},
      {"zip", Error::zip("x"), "导出打包失败: x"},
      {"backup", Error::invalid_backup("x"), "备份文件无效: x"},
      {"ai", Error::ai("系统时间异常"), "AI 调用失败: 系统时间异常"},
      {"wemp", Error::wemp("x"), "微信订阅服务错误: x"},
      {"ebook", Error::ebook("x"), "电子书导入失败: x"},
      {"mark", Error::invalid_mark("x"), "标记无效: x"},
      {"account", Error::account("x"), "RSS 账户错误: x"},
      {"system_feed", Error::system_feed(), "官方公告订阅源不可删除、取消置顶或移动"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error::error_message(c.error), c.message);
  }
}

// A full disk is said in words, after the lead of whichever family carries it.
TEST(ErrorMessageTest, FullDiskIsNamedAfterTheFamilysLead) {
  // The hint goes between the family's lead and the original detail, which stays complete.
  // SQLITE_FULL is 13, yet a text quoting "code: 13" without the stored code gets no hint. The
  // io_errno rows also expect the system's own wording for the errno after the detail, so they
  // depend on the C library's messages.
  const MessageCase cases[] = {
      {"sqlite full",
       Error::db("error returned from database: (code: 13) database or disk is full")
           .with_sqlite_code(SQLITE_FULL),
       "数据库错误: 磁盘已满，请腾出空间后重试：error returned from database: (code: 13) database "
       "or "
       "disk is full"},
      {"migration",
       Error::migrate("database or disk is full")
           .caused_by(Error::db("x").with_sqlite_code(SQLITE_FULL)),
       "数据库迁移失败: 磁盘已满，请腾出空间后重试：database or disk is full"},
      {"no space", Error::io_errno("write /d/x", ENOSPC),
       "IO 错误: 磁盘已满，请腾出空间后重试：write /d/x: No space left on device"},
      {"quota", Error::io_errno("write /d/x", EDQUOT),
       "IO 错误: 磁盘已满，请腾出空间后重试：write /d/x: Disk quota exceeded"},
      {"zip", Error::zip("write: No space left on device").with_errno(ENOSPC),
       "导出打包失败: 磁盘已满，请腾出空间后重试：write: No space left on device"},
      // Not full: left as they were.
      {"other code", Error::db("error returned from database: (code: 1) no such table: x"),
       "数据库错误: error returned from database: (code: 1) no such table: x"},
      {"extended code", Error::db("error returned from database: (code: 1300) x"),
       "数据库错误: error returned from database: (code: 1300) x"},
      {"other errno", Error::io_errno("open /d/x", ENOENT),
       "IO 错误: open /d/x: No such file or directory"},
      // Words are not a code: a peer's message may quote the system's.
      {"quoted words", Error::io("server said: No space left on device"),
       "IO 错误: server said: No space left on device"},
      {"quoted sqlite words",
       Error::db("error returned from database: (code: 13) database or disk is full"),
       "数据库错误: error returned from database: (code: 13) database or disk is full"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error::error_message(c.error), c.message);
  }
  // Status 507 means the remote server lacks storage, which says nothing about the local disk.
  EXPECT_FALSE(error::is_disk_full(Error::http_status(507)));
}

// A wrap that retells its cause in other words keeps what callers decide by.
TEST(ErrorMessageTest, AWrapKeepsTheCodesAndTheReasonOfItsCause) {
  // Sets all three things a caller may decide by, so that losing any one of them in the wrap shows
  // up below.
  const Error cause = Error::io_errno("spawn", ENOENT)
                          .with_sqlite_code(SQLITE_BUSY)
                          .with_reason(error::Reason::NotStarted);
  // The new text is written by hand; caused_by brings over errno, SQLite code and reason, while
  // the kind stays that of the wrap.
  const Error wrap = Error::account("部署失败：" + cause.text()).caused_by(cause);
  EXPECT_EQ(wrap.kind(), error::Kind::Account);
  EXPECT_EQ(wrap.system_errno(), ENOENT);
  EXPECT_EQ(wrap.sqlite_code(), SQLITE_BUSY);
  EXPECT_TRUE(wrap.is(error::Reason::NotStarted));
  // Without a cause or an explicit reason, an error answers to None.
  EXPECT_TRUE(Error::account("x").is(error::Reason::None));
}

// Numbers appear bare and strings in quotes, with inner quotes and line feeds escaped; variants
// without a payload have no parentheses.
TEST(ErrorMessageTest, DebugFormNamesTheVariant) {
  EXPECT_EQ(error::debug_string(Error::http_status(404)), "HttpStatus(404)");
  EXPECT_EQ(error::debug_string(Error::feed_discovery()), "FeedDiscovery");
  EXPECT_EQ(error::debug_string(Error::system_feed()), "SystemFeed");
  EXPECT_EQ(error::debug_string(Error::db("a \"b\"\n")), "Db(\"a \\\"b\\\"\\n\")");
}

// Fails on any odd number, negatives included, since -3 % 2 is -1 and so nonzero. Both returns
// convert implicitly to Result<int>.
Result<int> half(int n) {
  if (n % 2) return Error::invalid_rule("odd");
  return n / 2;
}

// TRY yields the value on success and otherwise leaves the function with the error. With 8, h is 4
// and the result 2; with 6, h is 3 and the second TRY returns the error; with 5, the first one
// does.
Result<int> quarter(int n) {
  int h = TRY(half(n));
  return TRY(half(h));
}

TEST(ResultTest, TryReturnsTheFirstError) {
  EXPECT_EQ(*quarter(8), 2);
  auto r = quarter(6);
  // Must stop the test here, because the next line reads an error that exists only in a failed
  // result.
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), error::Kind::InvalidRule);
}

}  // namespace

}  // namespace core_error_error_test
