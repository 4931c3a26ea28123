/*
 * Holds the parts of command dispatch that need no template: parsing call arguments, handing jobs
 * to the runtime and turning escaped exceptions into failure replies. run_deferred builds on
 * run_guarded and adds a reply wrapper that the body may keep after returning.
 */
#include "app/lib/dispatch.h"

#include <atomic>
#include <charconv>
#include <exception>

#include "core/json/reader.h"
#include "core/json/writer.h"
#include "core/runtime/runtime.h"
#include "shell/shell.h"

namespace lib::dispatch {

Outcome Outcome::failure(std::string_view text) {
  Outcome out{false, {}};
  json::writer::write_text(out.json, text);
  return out;
}

json::args::ArgResult<Channel> read_channel(const json::args::Payload& payload,
                                            std::string_view command, std::string_view key) {
  auto text = json::args::required<std::string>(payload, command, key);
  if (!text.ok()) return json::args::ArgResult<Channel>::failure(text.reply());
  const std::string& value = text.value();
  std::uint64_t id = 0;
  bool valid = value.starts_with(kChannelPrefix) && value.size() > kChannelPrefix.size();
  if (valid) {
    const char* begin = value.data() + kChannelPrefix.size();
    const char* end = value.data() + value.size();
    auto [ptr, ec] = std::from_chars(begin, end, id);
    // The whole rest must be digits that fit 64 bits: "__CHANNEL__:12" gives 12, while
    // "__CHANNEL__:12x" stops early and "__CHANNEL__:-1" does not parse.
    valid = ec == std::errc() && ptr == end;
  }
  if (!valid) {
    std::string reason = "invalid channel value `" + value + "`, expected a string in the `" +
                         std::string(kChannelPrefix) + "ID` format";
    return json::args::ArgResult<Channel>::failure(
        json::args::detail::invalid_args(command, key, reason));
  }
  return json::args::ArgResult<Channel>::success(Channel{id});
}

json::args::Payload payload_from_text(std::string_view text) {
  auto parsed = json::reader::parse(text);
  if (!parsed.ok()) return json::args::Payload();
  return json::args::Payload(std::move(parsed).value());
}

void spawn_task(runtime::Runtime& rt, std::function<void()> job) { rt.spawn(std::move(job)); }

Outcome run_guarded(std::string_view name, const std::function<Outcome()>& body) {
  try {
    return body();
  } catch (const std::exception& e) {
    return Outcome::failure(shell::command_failed_text(name, e.what()));
  } catch (...) {
    return Outcome::failure(shell::command_failed_text(name, "an unknown exception"));
  }
}

void run_deferred(std::string_view name, const std::function<void(ReplyFn)>& body,
                  const ReplyFn& reply) {
  struct Once {
    std::atomic<bool> sent{false};
    ReplyFn reply;
    Outcome::Clock::time_point began;
  };
  // Shared ownership, because the body may store the reply and call it after this function has
  // returned and its locals are gone.
  auto once = std::make_shared<Once>();
  once->reply = reply;
  once->began = Outcome::Clock::now();
  ReplyFn answer = [once](Outcome outcome) {
    // The atomic exchange lets the first caller through, even when two threads answer together;
    // later outcomes are dropped.
    if (once->sent.exchange(true)) return;
    outcome.began = once->began;
    once->reply(std::move(outcome));
  };
  // The null outcome only marks that the body returned without throwing. It is not sent, since the
  // real answer may still be to come.
  Outcome failed = run_guarded(name, [&] {
    body(answer);
    return Outcome::null();
  });
  // Goes through the same wrapper, so a body that answered and then threw does not produce a
  // second reply.
  if (!failed.ok) answer(std::move(failed));
}

std::string not_found_text(std::string_view name) {
  return "Command " + std::string(name) + " not found";
}

}  // namespace lib::dispatch
