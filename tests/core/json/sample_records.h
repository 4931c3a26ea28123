// Records declared the way the command and reply records are, for the JSON
// record and argument tests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "core/json/record.h"

namespace sample {

// Optional members and defaulted flags, as an article filter has them.
struct Scope {
  std::optional<std::int64_t> account_id;
  bool local_only = false;
  std::optional<std::int64_t> feed_id;
  std::optional<std::string> tag;
  bool unread = false;
  std::optional<std::int64_t> since;
  bool operator==(const Scope&) const = default;
};

// Required and defaulted members, as a new highlight has them.
struct NewMark {
  std::int64_t article_id = 0;
  std::string kind;
  std::string note;
  std::int64_t start_offset = 0;
  std::string quote;
  bool operator==(const NewMark&) const = default;
};

struct Counts {
  std::uint64_t total = 0;
  std::uint32_t small = 0;
  double ratio = 0;
  json::Bytes bytes;
  bool operator==(const Counts&) const = default;
};

struct Folder {
  std::optional<std::int64_t> account_id;
  std::int64_t id = 0;
  std::string name;
  bool pinned = false;
  bool operator==(const Folder&) const = default;
};

// The flattened list form: Folder's members, then its own.
struct FolderWithCount : Folder {
  std::int64_t unread_count = 0;
  bool operator==(const FolderWithCount&) const = default;
};

struct NotModified {
  bool operator==(const NotModified&) const = default;
};
struct Fetched {
  std::uint64_t new_articles = 0;
  bool operator==(const Fetched&) const = default;
};
struct Failed {
  std::string error;
  bool operator==(const Failed&) const = default;
};
using Outcome = std::variant<NotModified, Fetched, Failed>;

struct FeedDone {
  std::int64_t feed_id = 0;
  Outcome outcome;
  bool operator==(const FeedDone&) const = default;
};

// Records that refuse unknown members.
struct SignedFeed {
  std::string payload;
  std::string signature;
  bool operator==(const SignedFeed&) const = default;
};
struct Release {
  std::string version;
  std::string notes;
  std::string url;
};

// Any JSON value, and JSON text kept as it is.
struct Envelope {
  std::int64_t code = 0;
  std::optional<json::Value> data;
  std::string msg;
};
struct Event {
  std::string name;
  json::Raw payload;
};

}  // namespace sample

template <>
struct json::Record<sample::Scope> {
  static constexpr std::string_view name = "ArticleScope";
  static constexpr auto members = std::make_tuple(
      json::optional("account_id", &sample::Scope::account_id),
      json::defaulted("local_only", &sample::Scope::local_only),
      json::optional("feed_id", &sample::Scope::feed_id),
      json::optional("tag", &sample::Scope::tag), json::defaulted("unread", &sample::Scope::unread),
      json::optional("since", &sample::Scope::since));
};

template <>
struct json::Record<sample::NewMark> {
  static constexpr std::string_view name = "NewMark";
  static constexpr auto members =
      std::make_tuple(json::required("article_id", &sample::NewMark::article_id),
                      json::required("kind", &sample::NewMark::kind),
                      json::defaulted("note", &sample::NewMark::note),
                      json::required("start_offset", &sample::NewMark::start_offset),
                      json::defaulted("quote", &sample::NewMark::quote));
};

template <>
struct json::Record<sample::Counts> {
  static constexpr std::string_view name = "Counts";
  static constexpr auto members = std::make_tuple(json::required("total", &sample::Counts::total),
                                                  json::defaulted("small", &sample::Counts::small),
                                                  json::defaulted("ratio", &sample::Counts::ratio),
                                                  json::defaulted("bytes", &sample::Counts::bytes));
};

template <>
struct json::Record<sample::Folder> {
  static constexpr std::string_view name = "Folder";
  static constexpr auto members = std::make_tuple(
      json::optional("account_id", &sample::Folder::account_id),
      json::required("id", &sample::Folder::id), json::required("name", &sample::Folder::name),
      json::required("pinned", &sample::Folder::pinned));
};

template <>
struct json::Record<sample::FolderWithCount> {
  static constexpr std::string_view name = "FolderWithCount";
  static constexpr auto members = json::extend<sample::Folder>(
      json::required("unread_count", &sample::FolderWithCount::unread_count));
};

template <>
struct json::Record<sample::NotModified> {
  static constexpr std::string_view name = "NotModified";
  static constexpr auto members = std::make_tuple();
};
template <>
struct json::Record<sample::Fetched> {
  static constexpr std::string_view name = "Fetched";
  static constexpr auto members =
      std::make_tuple(json::required("new_articles", &sample::Fetched::new_articles));
};
template <>
struct json::Record<sample::Failed> {
  static constexpr std::string_view name = "Failed";
  static constexpr auto members = std::make_tuple(json::required("error", &sample::Failed::error));
};
template <>
struct json::Record<sample::Outcome> {
  static constexpr std::string_view name = "RefreshOutcome";
  static constexpr std::string_view tag = "kind";
  static constexpr std::array<std::string_view, 3> variants = {"not_modified", "fetched", "failed"};
};

template <>
struct json::Record<sample::FeedDone> {
  static constexpr std::string_view name = "FeedDoneEvent";
  static constexpr auto members =
      std::make_tuple(json::required("feed_id", &sample::FeedDone::feed_id),
                      json::required("outcome", &sample::FeedDone::outcome));
};

template <>
struct json::Record<sample::SignedFeed> {
  static constexpr std::string_view name = "SignedFeed";
  static constexpr bool refuse_unknown = true;
  static constexpr auto members =
      std::make_tuple(json::required("payload", &sample::SignedFeed::payload),
                      json::required("signature", &sample::SignedFeed::signature));
};

template <>
struct json::Record<sample::Release> {
  static constexpr std::string_view name = "Release";
  static constexpr bool refuse_unknown = true;
  static constexpr auto members =
      std::make_tuple(json::required("version", &sample::Release::version),
                      json::required("notes", &sample::Release::notes),
                      json::defaulted("url", &sample::Release::url));
};

template <>
struct json::Record<sample::Envelope> {
  static constexpr std::string_view name = "Envelope";
  static constexpr auto members = std::make_tuple(json::required("code", &sample::Envelope::code),
                                                  json::optional("data", &sample::Envelope::data),
                                                  json::defaulted("msg", &sample::Envelope::msg));
};

template <>
struct json::Record<sample::Event> {
  static constexpr std::string_view name = "Event";
  static constexpr auto members =
      std::make_tuple(json::required("name", &sample::Event::name),
                      json::required("payload", &sample::Event::payload));
};
