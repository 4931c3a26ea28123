/*
 * Registers the digest commands, each of which reads its arguments from the call and hands them to
 * one store operation, whose result becomes the reply.
 */
#include "app/commands/digests.h"

#include <cstdint>
#include <string>

#include "core/store/digests.h"
#include "core/util/utf8.h"

namespace commands::digests {

using lib::Invocation;
using lib::Outcome;
using lib::store_of;
using lib::dispatch::Mode;

void register_digest_commands(lib::CommandTable& table) {
  table.add("save_digest", Mode::Task, [](Invocation& inv) {
    // An absent feedId is passed on to the store as an empty optional.
    const auto feed_id = ARG(inv.opt<std::int64_t>("feedId"));
    const auto range_hours = ARG(inv.arg<std::int64_t>("rangeHours"));
    const auto content = ARG(inv.arg<std::string>("content"));
    const auto keep_forever = ARG(inv.arg<bool>("keepForever"));
    // The view points into content, which lives until the save returns. Text of blanks alone trims
    // to nothing and is refused before the store is touched; otherwise the trimmed text is what
    // gets saved.
    const std::string_view trimmed = util::utf8::trim(content);
    if (trimmed.empty()) return Outcome::failure(kEmptyDigestText);
    return Outcome::from(
        store::digests::save(store_of(inv), feed_id, range_hours, trimmed, keep_forever));
  });

  table.add("list_digests", Mode::Task, [](Invocation& inv) {
    return Outcome::from(store::digests::purge_and_list(store_of(inv)));
  });

  table.add("delete_digest", Mode::Task, [](Invocation& inv) {
    const auto id = ARG(inv.arg<std::int64_t>("id"));
    return Outcome::from(store::digests::remove(store_of(inv), id));
  });

  table.add("set_digest_keep", Mode::Task, [](Invocation& inv) {
    const auto id = ARG(inv.arg<std::int64_t>("id"));
    const auto keep = ARG(inv.arg<bool>("keep"));
    return Outcome::from(store::digests::set_keep(store_of(inv), id, keep));
  });
}

}  // namespace commands::digests
