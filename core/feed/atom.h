// Atom 1.0 and 0.3: one entry into an entry, and what the feed element's
// other children say of the feed. Pure functions; any thread.
#pragma once

#include <libxml/tree.h>

#include <optional>
#include <string>

#include "core/feed/reader.h"

namespace feed::atom {

// An <entry> as an entry.
reader::Entry read_entry(const xmlNode* node);

// A child of the feed element other than an entry: its title, links, logo and
// icon into `feed`, its itunes:image into `itunes` (the logo's fallback).
void read_feed_child(const xmlNode* child, reader::Feed& feed, std::optional<std::string>& itunes);

}  // namespace feed::atom
