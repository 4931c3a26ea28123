// Writing and reading a list of article-shaped records, beside nlohmann::json
// doing the same work on the same data.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/json/reader.h"
#include "core/json/record.h"

namespace {

// The optional fields are those that may be absent; an empty author is still a value and stays a
// plain string.
struct Item {
  std::int64_t id = 0;
  std::int64_t feed_id = 0;
  std::string feed_title;
  std::string title;
  std::string author;
  std::optional<std::int64_t> published_at;
  bool read = false;
  bool starred = false;
  bool pinned = false;
  std::string summary;
  std::optional<std::string> image_url;
  std::optional<std::int64_t> last_read_at;
};

}  // namespace

// The anonymous namespace is closed around this, because a specialization must be declared in a
// namespace that encloses the template. The keys have to match those in to_nlohmann and
// BM_JsonNlohmannParseAndGet, or the two libraries would no longer do the same work.
template <>
struct json::Record<Item> {
  static constexpr std::string_view name = "ArticleListItem";
  static constexpr auto members = std::make_tuple(
      json::required("id", &Item::id), json::required("feed_id", &Item::feed_id),
      json::required("feed_title", &Item::feed_title), json::required("title", &Item::title),
      json::required("author", &Item::author), json::optional("published_at", &Item::published_at),
      json::required("read", &Item::read), json::required("starred", &Item::starred),
      json::required("pinned", &Item::pinned), json::required("summary", &Item::summary),
      json::optional("image_url", &Item::image_url),
      json::optional("last_read_at", &Item::last_read_at));
};

namespace {

// Also the length that BM_JsonReadRecords expects back.
constexpr int kItems = 10'000;

const std::vector<Item>& items() {
  // Every value derives from the index, so each run of the program works on the same list.
  static const std::vector<Item> list = [] {
    std::vector<Item> out;
    out.reserve(kItems);
    for (int i = 0; i < kItems; ++i) {
      Item item;
      item.id = 100'000 + i;
      item.feed_id = i % 37;
      item.feed_title = "科技新闻 Feed " + std::to_string(i % 37);
      // The inner quotes must be escaped on writing and unescaped on reading, and the Chinese text
      // brings in multi-byte characters.
      item.title = "Article number " + std::to_string(i) + ": 关于 \"JSON\" 的一些想法";
      item.author = i % 3 ? "作者 Name" : "";
      // The remainders mix present and absent fields. Item 20 has no publication time, image or
      // reading time, while item 21 has all three and an empty author.
      if (i % 5) item.published_at = 1'700'000'000 + i * 60;
      item.read = i % 2;
      item.starred = i % 7 == 0;
      item.pinned = i % 11 == 0;
      // A sentence pair takes 85 bytes in UTF-8, so three give 255 and the fourth ends the loop at
      // 340. Each copy ends in a newline, which needs escaping too.
      while (item.summary.size() < 300) {
        item.summary += "The quick brown fox jumps over the lazy dog. 敏捷的棕色狐狸跳过了懒狗。\n";
      }
      if (i % 4) item.image_url = "https://example.test/images/" + std::to_string(i) + ".jpg";
      // Depends on `read` being set above; only odd items have a reading time.
      if (item.read) item.last_read_at = 1'700'100'000 + i;
      out.push_back(std::move(item));
    }
    return out;
  }();
  return list;
}

// The caller picks the object type: ordered_json keeps the keys in the order assigned here, where
// plain nlohmann::json would sort them.
template <class J>
J to_nlohmann(const Item& item) {
  J j;
  j["id"] = item.id;
  j["feed_id"] = item.feed_id;
  j["feed_title"] = item.feed_title;
  j["title"] = item.title;
  j["author"] = item.author;
  // Both branches are wrapped in J to give the conditional one type. An absent value is stored as
  // null, so its key still appears.
  j["published_at"] = item.published_at ? J(*item.published_at) : J(nullptr);
  j["read"] = item.read;
  j["starred"] = item.starred;
  j["pinned"] = item.pinned;
  j["summary"] = item.summary;
  j["image_url"] = item.image_url ? J(*item.image_url) : J(nullptr);
  j["last_read_at"] = item.last_read_at ? J(*item.last_read_at) : J(nullptr);
  return j;
}

template <class J>
J nlohmann_list() {
  J list = J::array();
  for (const Item& item : items()) list.push_back(to_nlohmann<J>(item));
  return list;
}

// One text serves as input to the reading benchmarks and as the byte count of all of them, the
// nlohmann ones included, so their throughputs share one yardstick.
const std::string& written() {
  static const std::string text = json::to_json(items());
  return text;
}

void BM_JsonWriteRecords(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(json::to_json(items()));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(written().size()));
}
BENCHMARK(BM_JsonWriteRecords)->Unit(benchmark::kMillisecond);

void BM_JsonNlohmannDump(benchmark::State& state) {
  // The tree is built before the loop, so this times dump alone; BM_JsonNlohmannBuildAndDump adds
  // the conversion from Item, which is the fairer match for BM_JsonWriteRecords.
  const nlohmann::ordered_json list = nlohmann_list<nlohmann::ordered_json>();
  for (auto _ : state) benchmark::DoNotOptimize(list.dump());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(written().size()));
}
BENCHMARK(BM_JsonNlohmannDump)->Unit(benchmark::kMillisecond);

void BM_JsonNlohmannBuildAndDump(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(nlohmann_list<nlohmann::ordered_json>().dump());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(written().size()));
}
BENCHMARK(BM_JsonNlohmannBuildAndDump)->Unit(benchmark::kMillisecond);

void BM_JsonReadRecords(benchmark::State& state) {
  for (auto _ : state) {
    auto list = json::read_text<std::vector<Item>>(written());
    // Checking the length keeps a read that stopped early from passing as a fast one.
    if (!list.ok() || list->size() != kItems) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(list);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(written().size()));
}
BENCHMARK(BM_JsonReadRecords)->Unit(benchmark::kMillisecond);

// Parses to a general value without filling any Item, the counterpart of BM_JsonNlohmannParse.
void BM_JsonParseValue(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(json::reader::parse(written()));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(written().size()));
}
BENCHMARK(BM_JsonParseValue)->Unit(benchmark::kMillisecond);

void BM_JsonNlohmannParse(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(written()));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(written().size()));
}
BENCHMARK(BM_JsonNlohmannParse)->Unit(benchmark::kMillisecond);

// Goes on from the parsed tree to a vector of Item, the same end result as BM_JsonReadRecords.
// Both the tree and the vector are freed within the round.
void BM_JsonNlohmannParseAndGet(benchmark::State& state) {
  for (auto _ : state) {
    const nlohmann::json list = nlohmann::json::parse(written());
    std::vector<Item> out;
    out.reserve(list.size());
    for (const auto& j : list) {
      Item item;
      item.id = j.at("id").get<std::int64_t>();
      item.feed_id = j.at("feed_id").get<std::int64_t>();
      item.feed_title = j.at("feed_title").get<std::string>();
      item.title = j.at("title").get<std::string>();
      item.author = j.at("author").get<std::string>();
      // at() throws on a missing key, so this relies on the writer emitting absent optionals as
      // null. It also proves the key exists before the const operator[], which requires that.
      if (!j.at("published_at").is_null())
        item.published_at = j["published_at"].get<std::int64_t>();
      item.read = j.at("read").get<bool>();
      item.starred = j.at("starred").get<bool>();
      item.pinned = j.at("pinned").get<bool>();
      item.summary = j.at("summary").get<std::string>();
      if (!j.at("image_url").is_null()) item.image_url = j["image_url"].get<std::string>();
      if (!j.at("last_read_at").is_null())
        item.last_read_at = j["last_read_at"].get<std::int64_t>();
      out.push_back(std::move(item));
    }
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(written().size()));
}
BENCHMARK(BM_JsonNlohmannParseAndGet)->Unit(benchmark::kMillisecond);

}  // namespace
