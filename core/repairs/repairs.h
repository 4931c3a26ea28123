// The start-up data repairs: one-time fixes of data that earlier versions
// stored, run right after the migrations each time the store opens. They read
// feed content and AI protocol defaults, so they live above the store and are
// handed to store::open as its after-migration step. Block the calling thread;
// run them where store::open runs (the set-up step, a blocking-pool task).
#pragma once

#include <string_view>

#include "core/error/error.h"
#include "core/store/pool.h"
#include "core/store/store.h"

namespace secret {
class Sealer;
}

namespace repairs {

// The repairs in their fixed order: the legacy AI settings move (only with a sealer), the
// article image backfill, the news-site full-text retry. Each checks its own guard first;
// the first failure ends the step with its error (Db, or Io when the legacy key cannot
// be sealed). Without a sealer the legacy move is left for a later run that has one (it
// is guarded only by its marker and the profile table).
Result<void> run(const store::Pool& pool, const secret::Sealer* sealer);

// run() as store::open's after-migration step. `sealer`, when given, must outlive every
// open the step is passed to.
store::OpenStep step(const secret::Sealer* sealer);

// When no profile exists and the legacy single-provider settings name a known protocol,
// turns them into one profile with an assignment for each non-speech feature, all in one
// transaction so that a failure leaves no profile without its assignments. The legacy
// key is stored sealed with `sealer`, and its clear row is deleted once a profile holds
// it (also after an earlier version's move); the other legacy settings stay. Fails with
// Io when sealing is impossible, or Db; nothing is written then.
Result<void> migrate_legacy_ai_settings(const store::Pool& pool, const secret::Sealer& sealer);

// Articles stored before the list thumbnail existed get their content's first image
// (resolved against the article link) as image_url. Guarded by the image backfill
// marker, which is written even when no image was found. Fails with Db.
Result<void> backfill_article_images(const store::Pool& pool);

// The news site whose article pages were once stored with a truncated full text.
inline constexpr std::string_view kNewsSiteDomain = "4gamers.com.tw";
// An http(s) link on that domain (or its www. host) whose path starts "/news/detail/".
bool is_retried_news_link(std::string_view link);
// Clears fulltext_fetched of that site's fetched article pages so they are fetched
// again, and writes the marker, in one transaction; nothing when the marker exists.
// Fails with Db, leaving every flag and the marker as they were.
Result<void> retry_news_site_fulltext(const store::Pool& pool);

}  // namespace repairs
