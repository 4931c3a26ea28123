// The JSON records of the official-account service: the reply envelope and
// its payloads (read), the request bodies (written compactly, members in
// ascending name order, non-ASCII unescaped), and the records the commands
// exchange with the interface. Plain data, any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/json/record.h"

namespace companion::wemp {

// ---- Records the interface sees ----

struct WereadBook {
  // The only member its Record lists as required; the four texts after it are defaulted, so
  // readers have to expect an empty title, author, cover or intro.
  std::string book_id;
  std::string title;
  std::string author;
  std::string cover;
  std::string intro;
  // Compares all five members, so two values with one book_id but different intros are unequal. It
  // is no test for the same id.
  bool operator==(const WereadBook&) const = default;
};

// Flat counterpart of ArticleInfo with its nested ArticleMpInfo: mp_id, logo and biz keep their
// names, while mp_name there is name here. All four are required in its Record, whereas the nested
// form allows gaps.
struct MpFromArticle {
  std::string mp_id;
  std::string name;
  std::string logo;
  std::string biz;
  bool operator==(const MpFromArticle&) const = default;
};

// Neither member is an optional, so a QrCodeData without a code has to be dealt with before this
// record is filled.
struct QrStartReply {
  std::string image_url;
  std::string message;
};

// Holds the same two facts as QrStatusData under another JSON name: login here, login_status
// there.
struct QrStatusReply {
  bool login = false;
  std::string msg;
};

// ---- Replies of the service ----

template <class T>
struct ApiResp {
  // Starts at 0, so a default-built envelope looks like one that carried 0; the number means
  // something only after a successful read.
  std::int64_t code = 0;
  std::string message;
  // Empty means there is no payload, which differs from a payload whose members are all at their
  // defaults. Test it before dereferencing, as reading through an empty optional is undefined
  // behaviour.
  std::optional<T> data;
};

struct LoginData {
  std::string access_token;
};
struct TaskItem {
  std::string cron_exp;
};
// The list is defaulted in its Record, so an empty vector does not prove that the reply had a list
// member.
struct TaskList {
  std::vector<TaskItem> list;
};
// An optional keeps "no code" distinct from "empty code"; a reader that needs a usable code has to
// test for both.
struct QrCodeData {
  std::optional<std::string> code;
};
struct QrStatusData {
  bool login_status = false;
  std::string msg;
};
// Holds the same WereadBook the interface sees, and that type has one Record. A JSON name changed
// there therefore changes both what is read from the service and what the interface exchanges.
struct BookshelfData {
  std::vector<WereadBook> books;
};
struct ArticleMpInfo {
  std::string mp_name;
  std::string logo;
  std::string biz;
};
// The two members are independent: an id can be there without the nested details, so test mp_info
// before using its name, logo or biz.
struct ArticleInfo {
  std::string mp_id;
  std::optional<ArticleMpInfo> mp_info;
};
struct AddMpData {
  std::string id;
};
struct CollectData {
  std::int64_t collected = 0;
};

// ---- Request bodies: members declared in ascending name order ----

struct AddMpBody {
  // A new member has to keep the name order both here and in the Record's tuple: an mp_desc, for
  // instance, would go between mp_cover and mp_id.
  std::string avatar;
  std::string mp_cover;
  std::string mp_id;
  std::string mp_intro;
  std::string mp_name;
};
// A body left as built has gather_content true and max_page 1, while its three texts are empty
// until the caller sets them.
struct CollectBody {
  std::string faker_id;
  bool gather_content = true;
  std::int64_t max_page = 1;
  std::string mp_id;
  std::string mp_name;
};
// A body left as built has message_type 0 and status 1. By name order message_template comes
// before message_type ("te" before "ty"), and both come before mps_id ("me" before "mp").
struct TaskBody {
  std::string cron_exp;
  std::string message_template;
  std::int64_t message_type = 0;
  std::string mps_id;
  std::string name;
  std::int64_t status = 1;
  std::string web_hook_url;
};

}  // namespace companion::wemp

namespace json {

namespace wemp_rec = companion::wemp;

// A Record pairs each JSON name with a pointer to a C++ member. Renaming the C++ member thus
// leaves the JSON name alone, and a member added to the struct but not to this tuple stays unknown
// to the Record.
template <>
struct Record<wemp_rec::WereadBook> {
  static constexpr std::string_view name = "WereadBook";
  static constexpr auto members =
      std::make_tuple(required("book_id", &wemp_rec::WereadBook::book_id),
                      defaulted("title", &wemp_rec::WereadBook::title),
                      defaulted("author", &wemp_rec::WereadBook::author),
                      defaulted("cover", &wemp_rec::WereadBook::cover),
                      defaulted("intro", &wemp_rec::WereadBook::intro));
};
template <>
struct Record<wemp_rec::MpFromArticle> {
  static constexpr std::string_view name = "MpFromArticle";
  static constexpr auto members =
      std::make_tuple(required("mp_id", &wemp_rec::MpFromArticle::mp_id),
                      required("name", &wemp_rec::MpFromArticle::name),
                      required("logo", &wemp_rec::MpFromArticle::logo),
                      required("biz", &wemp_rec::MpFromArticle::biz));
};
template <>
struct Record<wemp_rec::QrStartReply> {
  static constexpr std::string_view name = "QrStartReply";
  static constexpr auto members =
      std::make_tuple(required("image_url", &wemp_rec::QrStartReply::image_url),
                      required("message", &wemp_rec::QrStartReply::message));
};
template <>
struct Record<wemp_rec::QrStatusReply> {
  static constexpr std::string_view name = "QrStatusReply";
  static constexpr auto members =
      std::make_tuple(required("login", &wemp_rec::QrStatusReply::login),
                      required("msg", &wemp_rec::QrStatusReply::msg));
};
// One partial specialisation covers the envelope for every payload type, because the member
// pointers depend on T. The payload itself is described by T's own Record, such as the one for
// LoginData.
template <class T>
struct Record<wemp_rec::ApiResp<T>> {
  static constexpr std::string_view name = "ApiResp";
  static constexpr auto members =
      std::make_tuple(required("code", &wemp_rec::ApiResp<T>::code),
                      defaulted("message", &wemp_rec::ApiResp<T>::message),
                      optional("data", &wemp_rec::ApiResp<T>::data));
};
template <>
struct Record<wemp_rec::LoginData> {
  static constexpr std::string_view name = "LoginData";
  static constexpr auto members =
      std::make_tuple(required("access_token", &wemp_rec::LoginData::access_token));
};
template <>
struct Record<wemp_rec::TaskItem> {
  static constexpr std::string_view name = "TaskItem";
  static constexpr auto members =
      std::make_tuple(defaulted("cron_exp", &wemp_rec::TaskItem::cron_exp));
};
template <>
struct Record<wemp_rec::TaskList> {
  static constexpr std::string_view name = "TaskList";
  static constexpr auto members = std::make_tuple(defaulted("list", &wemp_rec::TaskList::list));
};
template <>
struct Record<wemp_rec::QrCodeData> {
  static constexpr std::string_view name = "QrCodeData";
  static constexpr auto members = std::make_tuple(optional("code", &wemp_rec::QrCodeData::code));
};
// Both members are defaulted here but required in QrStatusReply, so gaps tolerated in the
// service's reply do not carry over to the interface's record.
template <>
struct Record<wemp_rec::QrStatusData> {
  static constexpr std::string_view name = "QrStatusData";
  static constexpr auto members =
      std::make_tuple(defaulted("login_status", &wemp_rec::QrStatusData::login_status),
                      defaulted("msg", &wemp_rec::QrStatusData::msg));
};
template <>
struct Record<wemp_rec::BookshelfData> {
  static constexpr std::string_view name = "BookshelfData";
  static constexpr auto members =
      std::make_tuple(defaulted("books", &wemp_rec::BookshelfData::books));
};
template <>
struct Record<wemp_rec::ArticleMpInfo> {
  static constexpr std::string_view name = "ArticleMpInfo";
  static constexpr auto members =
      std::make_tuple(defaulted("mp_name", &wemp_rec::ArticleMpInfo::mp_name),
                      defaulted("logo", &wemp_rec::ArticleMpInfo::logo),
                      defaulted("biz", &wemp_rec::ArticleMpInfo::biz));
};
template <>
struct Record<wemp_rec::ArticleInfo> {
  static constexpr std::string_view name = "ArticleInfo";
  // The nested object is described by the Record of ArticleMpInfo above, and optional() goes with
  // the std::optional member.
  static constexpr auto members =
      std::make_tuple(defaulted("mp_id", &wemp_rec::ArticleInfo::mp_id),
                      optional("mp_info", &wemp_rec::ArticleInfo::mp_info));
};
template <>
struct Record<wemp_rec::AddMpData> {
  static constexpr std::string_view name = "AddMpData";
  static constexpr auto members = std::make_tuple(required("id", &wemp_rec::AddMpData::id));
};
template <>
struct Record<wemp_rec::CollectData> {
  static constexpr std::string_view name = "CollectData";
  static constexpr auto members =
      std::make_tuple(defaulted("collected", &wemp_rec::CollectData::collected));
};
template <>
struct Record<wemp_rec::AddMpBody> {
  static constexpr std::string_view name = "AddMpBody";
  static constexpr auto members =
      std::make_tuple(required("avatar", &wemp_rec::AddMpBody::avatar),
                      required("mp_cover", &wemp_rec::AddMpBody::mp_cover),
                      required("mp_id", &wemp_rec::AddMpBody::mp_id),
                      required("mp_intro", &wemp_rec::AddMpBody::mp_intro),
                      required("mp_name", &wemp_rec::AddMpBody::mp_name));
};
template <>
struct Record<wemp_rec::CollectBody> {
  static constexpr std::string_view name = "CollectBody";
  static constexpr auto members =
      std::make_tuple(required("faker_id", &wemp_rec::CollectBody::faker_id),
                      required("gather_content", &wemp_rec::CollectBody::gather_content),
                      required("max_page", &wemp_rec::CollectBody::max_page),
                      required("mp_id", &wemp_rec::CollectBody::mp_id),
                      required("mp_name", &wemp_rec::CollectBody::mp_name));
};
template <>
struct Record<wemp_rec::TaskBody> {
  static constexpr std::string_view name = "TaskBody";
  static constexpr auto members = std::make_tuple(
      required("cron_exp", &wemp_rec::TaskBody::cron_exp),
      required("message_template", &wemp_rec::TaskBody::message_template),
      required("message_type", &wemp_rec::TaskBody::message_type),
      required("mps_id", &wemp_rec::TaskBody::mps_id), required("name", &wemp_rec::TaskBody::name),
      required("status", &wemp_rec::TaskBody::status),
      required("web_hook_url", &wemp_rec::TaskBody::web_hook_url));
};

}  // namespace json
