/*
 * Imports made-up PDFs as base64, by path and as uploads, then checks the replies, the feed rows
 * and the files on disk. A book's files live in a directory under ebooks named by the hash of its
 * bytes, so the same bytes lead to the same directory whatever name they came under. The later
 * tests build on that layout: they fetch files through the ebook scheme, try to climb out of the
 * directory, and remove feeds that share one. Each test has its own temporary data directory, so
 * equal bytes in two tests do not meet.
 */
#include "app/commands/ebooks.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/commands/feeds.h"
#include "app/lib/schemes.h"
#include "core/ebook/ebook.h"
#include "core/ebook/import.h"
#include "core/store/feeds.h"
#include "core/util/base64.h"
#include "shell/detail.h"
#include "tests/app/commands/command_test.h"
#include "tests/support/images.h"

namespace ebooks_test {

namespace fs = std::filesystem;
using nlohmann::json;

// The header is nine bytes and replaces nine, so the result has exactly the given size as long as
// that is at least 9. Equal sizes give equal bytes and therefore equal hashes, which lets a test
// rebuild a book's content instead of keeping it.
std::string pdf_text(std::size_t size) {
  std::string pdf(size, 'x');
  pdf.replace(0, 9, "%PDF-1.4\n");
  return pdf;
}

std::string base64_of(std::string_view text) {
  return util::base64::encode(
      std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Gives the name of the directory an imported book is stored in, so tests can find its files
// without asking a command.
std::string hash_of(std::string_view text) {
  return ebook::content_hash(
      std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

class EbookCommandsTest : public testing_support::CommandTest {
 protected:
  // The feed commands are needed for remove_feed. The scheme handler is handed only app_, so the
  // data directory and the workers are registered there before any request is made.
  EbookCommandsTest() {
    commands::ebooks::register_ebook_commands(table_);
    commands::feeds::register_feed_commands(table_);
    app_.manage<lib::DataDir>(std::make_shared<lib::DataDir>(lib::DataDir{dir_.path()}));
    app_.manage<lib::SchemeWorkers>(std::make_shared<lib::SchemeWorkers>());
  }

  // The reply as text: the JSON value, or "failed: " and the failure text.
  std::string reply(const std::string& name, const json& args) {
    auto r = call(name, args.dump());
    return r.ok ? r.json : "failed: " + json::parse(r.json).get<std::string>();
  }
  std::string import_bytes(std::string_view name, const std::string& data,
                           const json& folder = nullptr) {
    return reply("import_ebook_bytes",
                 {{"name", name}, {"dataBase64", data}, {"folderId", folder}});
  }
  // Parses without throwing: a "failed: ..." answer is not JSON, so it marks the test as failed,
  // prints the text and yields 0.
  std::int64_t imported_id(const std::string& answer) {
    const json parsed = json::parse(answer, nullptr, false);
    EXPECT_TRUE(parsed.is_object()) << answer;
    return parsed.is_object() ? parsed["feed_id"].get<std::int64_t>() : 0;
  }

  // One request as a host hands it to the scheme handler: "ebook://localhost{path}".
  shell::SchemeResponse fetch(const std::string& path) {
    // The answer may come from another thread. A promise cannot be copied, so the callback holds
    // it through a shared pointer, which also keeps it alive until the callback is gone.
    auto answer = std::make_shared<std::promise<shell::SchemeResponse>>();
    auto future = answer->get_future();
    lib::serve_ebook_scheme(app_, shell::SchemeRequest{"GET", "ebook://localhost" + path, {}, {}},
                            shell::detail::make_responder([answer](shell::SchemeResponse r) {
                              answer->set_value(std::move(r));
                            }));
    EXPECT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    return future.get();
  }

  fs::path ebooks() const { return dir_ / "ebooks"; }
};

TEST_F(EbookCommandsTest, BytesImportAnswersTheRecordAndThenAlready) {
  const std::string pdf = pdf_text(1'572'864);
  // The title is the last path component without its extension. The newline after the data is
  // accepted, unlike one in the middle, which a later test shows is refused.
  const std::string first = import_bytes("Reports/My Book.pdf", base64_of(pdf) + "\n");
  const std::int64_t id = imported_id(first);
  // The second import below is recognised by its bytes, not its name: "again.pdf" gets the same
  // feed and the old title, with 0 chapters since nothing new was added.
  EXPECT_EQ(first, R"({"feed_id":)" + std::to_string(id) +
                       R"(,"title":"My Book","chapters":1,"already":false})");
  EXPECT_EQ(value<std::int64_t>("SELECT folder_id IS NULL FROM feeds WHERE id = ?", id), 1);
  // A folder given the second time is ignored.
  EXPECT_EQ(
      import_bytes("again.pdf", base64_of(pdf), 999),
      R"({"feed_id":)" + std::to_string(id) + R"(,"title":"My Book","chapters":0,"already":true})");
}

// The next start replaces the whole library with a staged restore: a book
// taken now would leave with the old library without a word.
TEST_F(EbookCommandsTest, ImportsAreRefusedWhileARestoreWaitsForTheNextStart) {
  // The staged restore is this directory with its two files. It is looked for on each import, so
  // removing it further down lets the same book in without a restart.
  fs::create_directories(dir_ / ".tlbackup-pending");
  std::ofstream(dir_ / ".tlbackup-pending/restore.json") << "{}";
  std::ofstream(dir_ / ".tlbackup-pending/data.db") << "";
  const std::string refused =
      "failed: 电子书导入失败: " + std::string(commands::ebooks::kRestorePendingText);
  EXPECT_EQ(import_bytes("book.pdf", base64_of(pdf_text(2048))), refused);
  // The refusal must come before any feed row is written.
  EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM feeds WHERE url LIKE 'ebook%'"), 0);
  fs::remove_all(dir_ / ".tlbackup-pending");
  EXPECT_EQ(imported_id(import_bytes("book.pdf", base64_of(pdf_text(2048)))) > 0, true);
}

TEST_F(EbookCommandsTest, BytesThatAreNoStrictBase64AreRefusedWithTheDecodersText) {
  // The first row cuts after 8 characters, so the newline (byte 10) sits at offset 8, as the
  // message says. In the second, "ab" encodes to "YWI=", and dropping the "=" leaves "YWI" without
  // its padding.
  const std::string data = base64_of(pdf_text(64));
  struct Row {
    const char* name;
    std::string data;
    std::string reply;
  } rows[] = {
      {"line break inside", data.substr(0, 8) + "\n" + data.substr(8),
       "failed: 电子书导入失败: 文件内容解码失败: Invalid symbol 10, offset 8."},
      {"missing padding", base64_of("ab").substr(0, 3),
       "failed: 电子书导入失败: 文件内容解码失败: Invalid padding"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(import_bytes("a.pdf", row.data), row.reply);
  }
  EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM feeds WHERE url LIKE 'ebook://%'"), 0);
}

TEST_F(EbookCommandsTest, FileImportReadsThePathOrSaysWhyNot) {
  const fs::path missing = dir_ / "nowhere" / "Tale.pdf";
  // The message carries the full path as it was given, followed by the system's own error text.
  EXPECT_EQ(reply("import_ebook_file", {{"path", missing.string()}, {"folderId", nullptr}}),
            "failed: 读取文件失败 " + missing.string() + ": No such file or directory");

  const fs::path book = dir_ / "Tale.pdf";
  std::ofstream(book, std::ios::binary) << pdf_text(2048);
  // folderId is left out here and null above; both forms are accepted.
  const std::string answer = reply("import_ebook_file", {{"path", book.string()}});
  EXPECT_EQ(json::parse(answer)["title"], "Tale") << answer;
  EXPECT_TRUE(fs::exists(ebooks() / hash_of(pdf_text(2048)) / "book.pdf"));
}

// A FIFO used to block the import until a writer came, and a device such as
// /dev/zero was read without end.
TEST_F(EbookCommandsTest, FileImportRefusesWhatIsNoRegularFile) {
  const fs::path fifo = dir_ / "book.txt";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The directory and the device have no book extension, yet they get the same answer as the FIFO
  // named book.txt, so the file type is checked before the format.
  for (const fs::path& path : {fifo, dir_.path(), fs::path("/dev/zero")}) {
    SCOPED_TRACE(path.string());
    EXPECT_EQ(reply("import_ebook_file", {{"path", path.string()}}),
              "failed: 读取文件失败 " + path.string() + ": 不是普通文件");
  }
  EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM feeds WHERE url LIKE 'ebook://%'"), 0);
}

// The page's upload: the name comes beside the bytes, the file is the host's.
TEST_F(EbookCommandsTest, UploadImportsTheHostsFileUnderTheNameItWasSentWith) {
  // The host's file has no extension, so both the format and the title have to come from the name
  // sent beside it.
  const fs::path upload = dir_ / "upload-1-ab";
  std::ofstream(upload, std::ios::binary) << pdf_text(4096);
  const auto first =
      call_upload("import_ebook_upload", R"({"name":"旅行.pdf","folderId":null})", upload);
  ASSERT_TRUE(first.ok) << first.json;
  EXPECT_EQ(json::parse(first.json)["title"], "旅行");
  EXPECT_TRUE(fs::exists(ebooks() / hash_of(pdf_text(4096)) / "book.pdf"));

  struct Row {
    const char* name;
    std::string args;
    fs::path file;
    std::string reply;
  } rows[] = {
      {"no name", "{}", upload,
       "invalid args `name` for command `import_ebook_upload`: command import_ebook_upload "
       "missing required key name"},
      {"file gone", R"({"name":"x.pdf"})", dir_ / "gone",
       "读取文件失败 x.pdf: No such file or directory"},
  };
  // Missing arguments are reported even though a file was supplied. For a lost file the message
  // shows the name the page sent, x.pdf, and not the host's own path.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto r = call_upload("import_ebook_upload", row.args, row.file);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(json::parse(r.json).get<std::string>(), row.reply);
  }
}

TEST_F(EbookCommandsTest, UploadOverTheLimitIsRefusedUnread) {
  const fs::path upload = dir_ / "upload-1-big";
  std::ofstream(upload, std::ios::binary) << pdf_text(64);
  // Growing the file pads it with zeros, so the test need not write 300MB itself. The PDF header
  // stays intact and the size is one byte over the limit, which leaves the size as the only reason
  // to refuse.
  fs::resize_file(upload, ebook::kMaxBookBytes + 1);
  const auto r = call_upload("import_ebook_upload", R"({"name":"big.pdf"})", upload);
  EXPECT_EQ(r.json, "\"电子书导入失败: 文件超过 300MB 上限\"");
}

TEST(EbookFileNameTest, LastComponentOrBook) {
  // A trailing slash or "." is skipped and the component before it is used. With ".." at the end,
  // or nothing but the root, there is no usable name and "book" stands in. A byte that is not
  // valid UTF-8 becomes U+FFFD, so the name can go into JSON.
  const std::pair<const char*, const char*> rows[] = {
      {"/home/a/Tale.epub", "Tale.epub"},
      {"/home/a/books/", "books"},
      {"/home/a/..", "book"},
      {"/", "book"},
      {"Tale.txt/.", "Tale.txt"},
      {"/x/\xff.txt", "\xEF\xBF\xBD.txt"},
  };
  for (const auto& [path, want] : rows) {
    SCOPED_TRACE(path);
    EXPECT_EQ(commands::ebooks::file_name_of(path), want);
  }
}

// A real book's files through the scheme: its own files load, and nothing
// spelled to climb out of its directory (or naming another) reaches a file.
TEST_F(EbookCommandsTest, SchemeServesTheBooksFilesAndNothingOutsideIt) {
  const std::string pdf = pdf_text(4096);
  const std::int64_t id = imported_id(import_bytes("a.pdf", base64_of(pdf)));
  const std::string png =
      testing_support::make_png(40, 30, testing_support::PngKind::InterlacedRgb, true);
  // The cover is handed in as a PNG but is fetched below as cover.jpg, with the type image/jpeg.
  ASSERT_EQ(reply("set_book_cover", {{"feedId", id}, {"dataBase64", base64_of(png)}}), "null");
  const std::string hash = hash_of(pdf);
  // Lies directly in ebooks, beside the book's directory, so a single ".." that got through would
  // reach a file that really exists.
  std::ofstream(ebooks() / "secret.txt") << "outside";

  // The page moves the stored origin to its host's, which hands the path on.
  const std::string base = ebook::resource_base(ebook::kStoredEbookOrigin, hash);
  // Cutting off the stored origin leaves "/" and the hash, which is the part a page sends on to
  // the scheme.
  const std::string path = base.substr(ebook::kStoredEbookOrigin.size());
  ASSERT_EQ(path, "/" + hash);
  auto served = fetch(path + "/book.pdf");
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.body, pdf);
  auto cover = fetch(path + "/cover.jpg");
  EXPECT_EQ(cover.status, 200);
  ASSERT_FALSE(cover.headers.empty());
  EXPECT_EQ(cover.headers[0], (std::pair<std::string, std::string>{"Content-Type", "image/jpeg"}));

  std::string upper = hash;
  // toupper is undefined for negative values, hence the cast to unsigned char first.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // A path that climbs gets 400, whether the dots and separators are plain or percent-encoded, and
  // %5c covers the backslash. The row with two climbs aims at the store's own database in the data
  // directory. A hash in capitals is well formed but names no book, so it gets 404, unless the
  // path also climbs.
  const std::pair<std::string, int> refused[] = {
      {"/" + hash + "/../secret.txt", 400},
      {"/" + hash + "/%2e%2e/secret.txt", 400},
      {"/" + hash + "/%2E%2E%2Fsecret.txt", 400},
      {"/" + hash + "/%2e%2e%5csecret.txt", 400},
      {"/" + hash + "/%2e%2e%2f%2e%2e%2fvelthorn.db", 400},
      {"/%2e%2e/secret.txt", 400},
      {"/" + upper + "/book.pdf", 404},
      {"/" + upper + "/../secret.txt", 400},
  };
  for (const auto& [request, status] : refused) {
    SCOPED_TRACE(request);
    auto answer = fetch(request);
    EXPECT_EQ(answer.status, status);
    EXPECT_NE(answer.body, "outside");
  }
}

// The same bytes under two formats' extensions share one directory: deleting
// one feed used to delete the other's files.
TEST_F(EbookCommandsTest, RemovingOneOfTwoFeedsOfOneBookKeepsTheSharedFiles) {
  const std::string pdf = pdf_text(4096);
  const std::string hash = hash_of(pdf);
  const std::int64_t as_pdf = imported_id(import_bytes("a.pdf", base64_of(pdf)));
  // Inserted straight into the store, because a second import of these bytes would only return the
  // PDF's feed.
  auto as_text = store::feeds::insert(pool(), "ebook://txt/" + hash, std::nullopt);
  ASSERT_TRUE(as_text.ok()) << as_text.error().text();
  // A feed of another book whose hash merely ends the same way changes nothing.
  ASSERT_TRUE(store::feeds::insert(pool(), "ebook://txt/00" + hash, std::nullopt).ok());

  ASSERT_EQ(reply("remove_feed", {{"feedId", as_text->id}}), "null");
  EXPECT_TRUE(fs::exists(ebooks() / hash / "book.pdf"));
  // With the PDF's feed gone no feed has exactly this hash any more, so the directory goes as
  // well.
  ASSERT_EQ(reply("remove_feed", {{"feedId", as_pdf}}), "null");
  EXPECT_FALSE(fs::exists(ebooks() / hash));
}

}  // namespace ebooks_test
