// The AI classification: the run that gives untagged articles one tag each,
// the commands that start and cancel it, and the labels, switch and tag counts
// around it. At most one run goes at a time: every start claims AppState's
// running flag by a compare-and-swap, and the run clears it as it ends. A run
// reports only through the events "ai:classify-progress" and
// "ai:classify-done". Commands are tasks; the run is a detached runtime task.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/lib/command_context.h"
#include "core/json/record.h"

namespace commands {

inline constexpr std::string_view kClassifyProgressEvent = "ai:classify-progress";
inline constexpr std::string_view kClassifyDoneEvent = "ai:classify-done";
inline constexpr std::string_view kNoLabelsText = "请先在设置里添加分类标签";

// Which untagged articles a run takes; absent filters let every article through.
struct ClassifyFilters {
  std::optional<std::int64_t> feed_id;
  std::optional<std::int64_t> folder_id;
  std::optional<std::int64_t> since_hours;
  std::optional<std::int64_t> limit;  // 200 when absent; negative takes all
};

struct ClassifyConfig {
  std::vector<std::string> labels;
  bool auto_on = false;
};

struct TagCount {
  std::string tag;
  std::int64_t count = 0;
};

struct ClassifyProgress {
  std::uint64_t done = 0;
  std::uint64_t total = 0;
};

// A provider that fails this many articles in a row ends the run.
inline constexpr int kMaxFailuresInARow = 3;

// Sets the running flag for the caller, which has claimed it (see
// claim_classify), clears the cancel flag and spawns classify_run. Returns at
// once.
void spawn_classify(shell::App& app, const std::shared_ptr<lib::AppState>& state,
                    std::vector<std::string> labels, ClassifyFilters filters);

// Claims the running flag; false when a run is already going, and then
// nothing changes (a pending cancel stays pending).
bool claim_classify(lib::AppState& state);

// The run itself, on the calling thread: candidates newest id first, one model
// request (or cache hit) per article, the tag written and the rules applied to
// it, a progress event after each article. An article whose row is gone, whose
// store steps fail or whose reply is not JSON is skipped with its tag left
// NULL, and so is one the provider refuses with 400, 413 or 422. Any other
// status error, a connect failure or time-out of the provider, three
// failed exchanges in a row, or a failing rule step end the run with
// "error:{text}"; otherwise it ends with "done:{n}" (also after a cancel).
// Clears the running flag before the done event.
void classify_run(shell::App& app, const std::shared_ptr<lib::AppState>& state,
                  const std::vector<std::string>& labels, const ClassifyFilters& filters);

// The tag in a model's reply: the fenced or bare JSON object's string member
// "tag", trimmed; the empty text for any other JSON value. Fails with Json when
// the reply is not one JSON value.
Result<std::string> parse_tag(std::string_view reply);

// `labels` without every entry equal to `tag`, the order kept.
std::vector<std::string> remove_tag(std::span<const std::string> labels, std::string_view tag);

void register_classify_commands(lib::CommandTable& table);

}  // namespace commands

template <>
struct json::Record<commands::ClassifyConfig> {
  static constexpr std::string_view name = "ClassifyConfig";
  static constexpr auto members =
      std::make_tuple(json::required("labels", &commands::ClassifyConfig::labels),
                      json::required("auto", &commands::ClassifyConfig::auto_on));
};

template <>
struct json::Record<commands::TagCount> {
  static constexpr std::string_view name = "TagCount";
  static constexpr auto members =
      std::make_tuple(json::required("tag", &commands::TagCount::tag),
                      json::required("count", &commands::TagCount::count));
};

template <>
struct json::Record<commands::ClassifyProgress> {
  static constexpr std::string_view name = "ClassifyProgress";
  static constexpr auto members =
      std::make_tuple(json::required("done", &commands::ClassifyProgress::done),
                      json::required("total", &commands::ClassifyProgress::total));
};
