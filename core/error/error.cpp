/*
 * Builds the errors that need more than a kind and a text, and turns an Error into its user
 * message or its debug form. The factories keep machine-readable details such as an errno, an HTTP
 * status or a JSON position in fields of their own, beside the text. error_message looks for a
 * full disk first and only then formats by kind, while debug_string leaves out the codes and the
 * position. Both formatters only read the Error they are given.
 */
#include "core/error/error.h"

#include <sqlite3.h>

#include <cerrno>
#include <cstring>

namespace error {

Error Error::http_status(std::uint16_t status) {
  Error e(Kind::HttpStatus, {});
  e.status_ = status;
  return e;
}

// The number is stored as well as its wording because is_disk_full looks only at codes: without
// with_errno, an ENOSPC failure would get the ordinary Io message.
Error Error::io_errno(std::string_view what, int errnum) {
  std::string text(what);
  text += ": ";
  text += std::strerror(errnum);
  return Error(Kind::Io, std::move(text)).with_errno(errnum);
}

Error Error::json(std::string message, std::optional<JsonPosition> position) {
  Error e(Kind::Json, std::move(message));
  e.position_ = position;
  return e;
}

Error Error::with_context(std::string_view context) && {
  // The messages of these three kinds never print the text, so a context added here would be lost
  // to the user and would only make otherwise equal errors compare unequal.
  if (kind_ == Kind::HttpStatus || kind_ == Kind::FeedDiscovery || kind_ == Kind::SystemFeed)
    return std::move(*this);
  // The newest context goes in front: wrapping "x" with "b" and then "a" gives "a: b: x". Codes,
  // reason and JSON position stay as they were.
  text_ = std::string(context) + ": " + text_;
  return std::move(*this);
}

std::string_view kind_name(Kind kind) {
  switch (kind) {
    case Kind::Db:
      return "Db";
    case Kind::Migrate:
      return "Migrate";
    case Kind::Net:
      return "Net";
    case Kind::HttpStatus:
      return "HttpStatus";
    case Kind::FeedParse:
      return "FeedParse";
    case Kind::FeedDiscovery:
      return "FeedDiscovery";
    case Kind::Io:
      return "Io";
    case Kind::Url:
      return "Url";
    case Kind::FeedExists:
      return "FeedExists";
    case Kind::FolderExists:
      return "FolderExists";
    case Kind::InvalidFolder:
      return "InvalidFolder";
    case Kind::Json:
      return "Json";
    case Kind::NotFound:
      return "NotFound";
    case Kind::InvalidRule:
      return "InvalidRule";
    case Kind::InvalidParseMode:
      return "InvalidParseMode";
    case Kind::Fulltext:
      return "Fulltext";
    case Kind::InvalidExportFormat:
      return "InvalidExportFormat";
    case Kind::Zip:
      return "Zip";
    case Kind::InvalidBackup:
      return "InvalidBackup";
    case Kind::Ai:
      return "Ai";
    case Kind::Wemp:
      return "Wemp";
    case Kind::Ebook:
      return "Ebook";
    case Kind::InvalidMark:
      return "InvalidMark";
    case Kind::Account:
      return "Account";
    case Kind::SystemFeed:
      return "SystemFeed";
    case Kind::UiUpdate:
      return "UiUpdate";
  }
  // Reached only by a value outside the enumerators. With no default in the switch, compilers can
  // warn when a new Kind lacks a case.
  return "Unknown";
}

namespace {

// Each non-empty lead ends with ": " because callers append straight after it.
std::string_view template_prefix(Kind kind) {
  switch (kind) {
    case Kind::Db:
      return "数据库错误: ";
    case Kind::Migrate:
      return "数据库迁移失败: ";
    case Kind::Net:
      return "网络请求失败: ";
    case Kind::HttpStatus:
      return "HTTP 状态异常: ";
    case Kind::FeedParse:
      return "Feed 解析失败: ";
    case Kind::Io:
      return "IO 错误: ";
    case Kind::Url:
      return "URL 非法: ";
    case Kind::FeedExists:
      return "订阅源已存在: ";
    case Kind::FolderExists:
      return "文件夹已存在: ";
    case Kind::InvalidFolder:
      return "文件夹名无效: ";
    case Kind::Json:
      return "JSON 序列化失败: ";
    case Kind::NotFound:
      return "记录不存在: ";
    case Kind::InvalidRule:
      return "规则无效: ";
    case Kind::InvalidParseMode:
      return "解析模式无效: ";
    case Kind::Fulltext:
      return "全文提取失败: ";
    case Kind::InvalidExportFormat:
      return "导出格式无效: ";
    case Kind::Zip:
      return "导出打包失败: ";
    case Kind::InvalidBackup:
      return "备份文件无效: ";
    case Kind::Ai:
      return "AI 调用失败: ";
    case Kind::Wemp:
      return "微信订阅服务错误: ";
    case Kind::Ebook:
      return "电子书导入失败: ";
    case Kind::InvalidMark:
      return "标记无效: ";
    case Kind::Account:
      return "RSS 账户错误: ";
    case Kind::FeedDiscovery:
    case Kind::SystemFeed:
    case Kind::UiUpdate:
      // UiUpdate text is already the whole message, and error_message has fixed sentences for the
      // other two.
      return "";
  }
  return "";
}

void append_debug_quoted(std::string& out, std::string_view text) {
  out += '"';
  // Reading bytes as unsigned keeps UTF-8 bytes from 0x80 up out of the control test below, so
  // they are copied unchanged; as signed values they would be below 0x20.
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          static constexpr char kHex[] = "0123456789abcdef";
          out += "\\u{";
          if (c >= 0x10) out += kHex[c >> 4];
          out += kHex[c & 0xf];
          out += '}';
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

}  // namespace

// An extended SQLite code holds its primary code in the low byte, hence the mask: 778 gives 10, an
// I/O error and not SQLITE_FULL. Codes left at 0 match nothing.
bool is_disk_full(const Error& e) {
  return e.system_errno() == ENOSPC || e.system_errno() == EDQUOT ||
         (e.sqlite_code() & 0xff) == SQLITE_FULL;
}

std::string error_message(const Error& e) {
  // Comes before the switch so that it holds for every kind; the suffixes and the JSON position
  // added below are then left out.
  if (is_disk_full(e))
    return std::string(template_prefix(e.kind())) + std::string(kDiskFullText) + "：" + e.text();
  switch (e.kind()) {
    case Kind::FeedDiscovery:
      return "该地址是网页，但未找到可用的 RSS、Atom 或 JSON Feed；"
             "请检查网站是否提供订阅源，并尝试填写订阅源地址";
    case Kind::SystemFeed:
      return "官方公告订阅源不可删除、取消置顶或移动";
    case Kind::HttpStatus:
      return std::string(template_prefix(e.kind())) + std::to_string(e.status());
    case Kind::InvalidParseMode:
      return std::string(template_prefix(e.kind())) + e.text() + "（支持 summary/fulltext/web）";
    case Kind::InvalidExportFormat:
      return std::string(template_prefix(e.kind())) + e.text() + "（支持 md/html）";
    case Kind::Json: {
      std::string out(template_prefix(e.kind()));
      out += e.text();
      if (const auto& pos = e.json_position()) {
        out += " at line " + std::to_string(pos->line) + " column " + std::to_string(pos->column);
      }
      return out;
    }
    default:
      return std::string(template_prefix(e.kind())) + e.text();
  }
}

std::string debug_string(const Error& e) {
  std::string out(kind_name(e.kind()));
  switch (e.kind()) {
    case Kind::FeedDiscovery:
    case Kind::SystemFeed:
      return out;
    case Kind::HttpStatus:
      return out + "(" + std::to_string(e.status()) + ")";
    // The parentheses and quotes appear even for an empty text, as in Db("").
    default:
      out += '(';
      append_debug_quoted(out, e.text());
      out += ')';
      return out;
  }
}

}  // namespace error
