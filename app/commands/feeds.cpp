/*
 * Registers the commands through which the page manages subscriptions and books, and words a
 * failed feed fetch for the reader. Each handler reads its arguments from the invocation, makes
 * its checks, then calls the store and turns the Result into an Outcome. No state is kept here:
 * the pool, the sealer and the data directory all come from the invocation's context. Where a
 * command touches both a feed's row and something outside the database, such as a server
 * subscription or a book's files, the order of the steps decides what a failure leaves behind.
 */
#include "app/commands/feeds.h"

#include <optional>
#include <string>
#include <vector>

#include "app/commands/window.h"
#include "app/lib/schemes.h"
#include "app/lib/state.h"
#include "core/account/sync.h"
#include "core/ebook/ebook.h"
#include "core/store/feeds.h"
#include "core/store/folders.h"
#include "core/store/settings.h"
#include "core/url/feed_address.h"
#include "core/util/base64.h"
#include "core/util/utf8.h"
#include "shell/shell.h"

namespace commands::feeds {

using lib::Invocation;
using lib::Outcome;
using lib::store_of;
using lib::dispatch::Mode;

namespace {

// One settings key shared by the commands that write and read the default, so the two must keep
// using the same constant.
constexpr std::string_view kImagePreviewKey = "image_preview";
// The scheme that marks a feed row as a book. remove_feed tests it before touching files, and
// update_book_meta before changing metadata.
constexpr std::string_view kEbookPrefix = "ebook://";

// Empty when no DataDir has been registered with the app. The callers treat that differently:
// remove_feed skips the file cleanup and still succeeds, while set_book_cover fails because it has
// nowhere to write.
std::optional<std::filesystem::path> ebooks_dir(Invocation& inv) {
  auto dir = inv.context().app.state<lib::DataDir>();
  if (!dir) return std::nullopt;
  return dir->path / "ebooks";
}

// A command whose body is one store call on (feedId, a boolean argument).
void add_flag_command(lib::CommandTable& table, std::string name, std::string flag_key,
                      Result<void> (*store_call)(const store::Pool&, std::int64_t, bool)) {
  // The key and the function pointer are captured by value because the handler runs long after
  // this call has returned. For set_feed_media_proxy the boolean is read from "on", so a flag_key
  // must match the argument name the page sends.
  table.add(std::move(name), Mode::Task, [flag_key, store_call](Invocation& inv) {
    const auto feed_id = ARG(inv.arg<std::int64_t>("feedId"));
    const bool value = ARG(inv.arg<bool>(flag_key));
    return Outcome::from(store_call(store_of(inv), feed_id, value));
  });
}

// Exact codes are tested before the range, and whatever is left gets the general text: 410 reads
// as nothing there, 503 as a server error, 400 as a request the site does not accept.
std::string_view status_meaning(int status) {
  if (status == 404 || status == 410)
    return "这个地址上没有内容，请检查订阅地址是否写对，或网站是否已更换地址";
  if (status == 401 || status == 403) return "网站拒绝了访问，这个地址可能需要登录";
  if (status == 429) return "网站限制了访问频率，请稍后再试";
  if (status >= 500) return "网站的服务器出错，请稍后再试";
  return "网站不接受这个请求，请检查订阅地址";
}

void register_subscription_commands(lib::CommandTable& table) {
  table.add("list_feeds", Mode::Task, [](Invocation& inv) {
    return Outcome::from(store::feeds::list_with_counts(store_of(inv)));
  });

  table.add("add_feed", Mode::Task, [](Invocation& inv) {
    const std::string url = ARG(inv.arg<std::string>("url"));
    const auto folder_id = ARG(inv.opt<std::int64_t>("folderId"));
    const auto parse_mode = ARG(inv.opt<std::string>("parseMode"));
    // Checked first, so a refused mode leaves no subscription behind.
    if (parse_mode && !store::feeds::is_parse_mode(*parse_mode))
      return Outcome::error(Error::invalid_parse_mode(*parse_mode));
    // Tested ahead of the general address check so that a book address gets its own explanation,
    // which points to the import.
    if (url::feed_address::is_book_address(url)) return Outcome::failure(kBookAddressText);
    // Refused before anything is stored: "" would be kept as "https://" and
    // "javascript:alert(1)" as a host.
    auto address = url::feed_address::checked_address(url);
    if (!address.ok()) return Outcome::error(address.error());
    const store::Pool& pool = store_of(inv);
    // The checked address is stored, not the text the page sent.
    auto feed = store::feeds::insert(pool, *address, folder_id);
    if (!feed.ok()) return Outcome::error(feed.error());
    if (parse_mode) {
      if (auto set = store::feeds::set_parse_mode(pool, feed->id, *parse_mode); !set.ok())
        return Outcome::error(set.error());
      // The row in `feed` was returned by the insert, before the mode was set; without this the
      // reply would show the old mode.
      feed->parse_mode = *parse_mode;
    }
    return Outcome::value(*feed);
  });

  table.add("remove_feed", Mode::Task, [](Invocation& inv) {
    const auto feed_id = ARG(inv.arg<std::int64_t>("feedId"));
    const store::Pool& pool = store_of(inv);
    // A failed lookup cannot tell an account feed, whose server subscription
    // would outlive a local delete, from a local one: nothing is deleted.
    auto found = store::feeds::get(pool, feed_id);
    // A lookup that succeeds but finds no row is not an error here: it passes both feed checks and
    // goes on to delete_feed.
    if (!found.ok()) return Outcome::error(found.error());
    std::optional<store::Feed> feed = std::move(*found);
    if (feed && feed->account_id) {
      // The server drops the subscription first; deleting it here alone would
      // only bring it back at the next sync.
      const lib::AppState& state = *inv.context().state;
      auto removed = account::unsubscribe_feed(pool, state.sealer, *feed->account_id, feed_id);
      // If the server refuses or cannot be reached, the command ends here with the subscription
      // still listed. On success this branch returns before delete_feed below, and the book
      // cleanup does not apply.
      if (!removed.ok()) return Outcome::error(removed.error());
      commands::emit_accounts_changed(inv.context().app);
      return Outcome::null();
    }
    if (auto deleted = store::feeds::delete_feed(pool, feed_id); !deleted.ok())
      return Outcome::error(deleted.error());
    // The row goes first: a failed delete keeps the book whole. The same bytes
    // imported as two formats share one directory, which stays while another
    // feed names its hash (or while that cannot be told).
    if (feed && feed->url.starts_with(kEbookPrefix)) {
      const auto hash = ebook::book_hash(feed->url);
      auto dir = ebooks_dir(inv);
      if (hash && dir) {
        // Asked after the row is deleted, so this feed's own use of the hash no longer counts.
        // With two formats of one book, removing the first finds the hash still in use and keeps
        // the directory; removing the second finds it free and clears it.
        auto used = store::feeds::is_book_hash_used(pool, *hash);
        if (used.ok() && !*used) ebook::remove_book_files(*dir, feed->url);
      }
    }
    return Outcome::null();
  });
}

void register_option_commands(lib::CommandTable& table) {
  add_flag_command(table, "set_feed_muted", "muted", store::feeds::set_muted);
  add_flag_command(table, "set_feed_media_proxy", "on", store::feeds::set_media_proxy);
  add_flag_command(table, "set_feed_favorite", "favorite", store::feeds::set_favorite);
  add_flag_command(table, "set_feed_pinned", "pinned", store::feeds::set_pinned);

  table.add("set_feed_folder", Mode::Task, [](Invocation& inv) {
    const auto feed_id = ARG(inv.arg<std::int64_t>("feedId"));
    // Optional: an absent folderId reaches move_feed as an empty value instead of failing the
    // command.
    const auto folder_id = ARG(inv.opt<std::int64_t>("folderId"));
    return Outcome::from(store::folders::move_feed(store_of(inv), feed_id, folder_id));
  });

  table.add("set_feed_order", Mode::Task, [](Invocation& inv) {
    const auto ids = ARG(inv.arg<std::vector<std::int64_t>>("ids"));
    return Outcome::from(store::feeds::set_sort_order(store_of(inv), ids));
  });

  table.add("set_feed_interval", Mode::Task, [](Invocation& inv) {
    const auto feed_id = ARG(inv.arg<std::int64_t>("feedId"));
    const auto secs = ARG(inv.arg<std::int64_t>("secs"));
    return Outcome::from(store::feeds::set_refresh_interval(store_of(inv), feed_id, secs));
  });

  table.add("set_feed_parse_mode", Mode::Task, [](Invocation& inv) {
    const auto feed_id = ARG(inv.arg<std::int64_t>("feedId"));
    const std::string mode = ARG(inv.arg<std::string>("mode"));
    return Outcome::from(store::feeds::set_parse_mode(store_of(inv), feed_id, mode));
  });

  table.add("set_feed_image_preview", Mode::Task, [](Invocation& inv) {
    const auto feed_id = ARG(inv.arg<std::int64_t>("feedId"));
    const auto mode = ARG(inv.opt<std::string>("mode"));
    return Outcome::from(store::feeds::set_image_preview(store_of(inv), feed_id, mode));
  });

  table.add("set_image_preview_default", Mode::Task, [](Invocation& inv) {
    const std::string mode = ARG(inv.arg<std::string>("mode"));
    return Outcome::from(store::settings::set(store_of(inv), kImagePreviewKey, mode));
  });

  table.add("get_image_preview_default", Mode::Task, [](Invocation& inv) {
    auto stored = store::settings::get(store_of(inv), kImagePreviewKey);
    // A failed read is reported as an error and not passed off as the default; "header" is
    // answered only when the read succeeds and nothing is stored.
    if (!stored.ok()) return Outcome::error(stored.error());
    return Outcome::value(stored->value_or("header"));
  });
}

void register_book_commands(lib::CommandTable& table) {
  table.add("list_books", Mode::Task,
            [](Invocation& inv) { return Outcome::from(store::feeds::list_books(store_of(inv))); });

  table.add("update_book_meta", Mode::Task, [](Invocation& inv) {
    const auto feed_id = ARG(inv.arg<std::int64_t>("feedId"));
    const std::string title = ARG(inv.arg<std::string>("title"));
    const std::string author = ARG(inv.arg<std::string>("author"));
    const store::Pool& pool = store_of(inv);
    auto feed = store::feeds::get(pool, feed_id);
    // A failed lookup must not let the updates run on a feed nobody checked.
    if (!feed.ok()) return Outcome::error(feed.error());
    // Refuses an ordinary feed, whose title and author are not edited here. An id with no row
    // passes this test and is left to the store call.
    if (*feed && !(*feed)->url.starts_with(kEbookPrefix)) return Outcome::failure("不是电子书");
    return Outcome::from(store::feeds::update_book_meta(pool, feed_id, title, author));
  });

  table.add("set_book_cover", Mode::Task, [](Invocation& inv) {
    const auto feed_id = ARG(inv.arg<std::int64_t>("feedId"));
    const std::string data = ARG(inv.arg<std::string>("dataBase64"));
    const store::Pool& pool = store_of(inv);
    auto feed = store::feeds::get(pool, feed_id);
    if (!feed.ok()) return Outcome::error(feed.error());
    // The cover is stored under the feed's address, so a missing row has to end the command here.
    if (!*feed) return Outcome::failure("订阅源不存在");
    // Whitespace around the base64 text is trimmed before decoding.
    auto bytes = util::base64::decode(util::utf8::trim(data));
    if (!bytes.ok())
      return Outcome::error(Error::ebook("文件内容解码失败: " + bytes.error().text()));
    auto dir = ebooks_dir(inv);
    if (!dir) return Outcome::failure("无法定位 app_data_dir");
    // The cover is stored before the row is changed, so a failure here leaves the feed's current
    // icon as it was. The value that comes back is what set_icon records.
    auto icon = ebook::store_cover(*dir, (*feed)->url, *bytes);
    if (!icon.ok()) return Outcome::error(icon.error());
    return Outcome::from(store::feeds::set_icon(pool, feed_id, *icon));
  });
}

}  // namespace

// Tests run from the specific to the general. A full disk comes first and keeps its plain words,
// since advice about the address would mislead. An HTTP failure keeps its words and gains the
// meaning in brackets, so a 404 ends with the hint to check the address. A parse failure gets a
// new lead, with the parser's own text after a line break as detail.
std::string fetch_failure_text(const Error& e) {
  const std::string words = error::error_message(e);
  if (error::is_disk_full(e)) return words;
  if (e.is_http_status()) return words + "（" + std::string(status_meaning(e.status())) + "）";
  if (e.is(error::Kind::FeedParse))
    return "Feed 解析失败: 这个地址的内容不是 RSS、Atom 或 JSON Feed 订阅源（可能是图片、"
           "文件或别的网页），请检查订阅地址\n详细信息：" +
           e.text();
  return words;
}

void register_feed_commands(lib::CommandTable& table) {
  register_subscription_commands(table);
  register_option_commands(table);
  register_book_commands(table);
}

}  // namespace commands::feeds
