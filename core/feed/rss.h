// RSS 0.9x, 1.0 (RDF) and 2.0: one item into an entry, and what a channel (or
// an RDF document beside it) says of the feed. Pure functions; any thread.
#pragma once

#include <libxml/tree.h>

#include <optional>
#include <string>
#include <vector>

#include "core/feed/reader.h"

namespace feed::rss {

// An <item> as an entry; a permalink guid stands in for a missing link.
reader::Entry read_item(const xmlNode* item);

// The <url> of an <image>; nullopt when it has none.
std::optional<std::string> image_url(const xmlNode* image);

// A child of the channel other than an item: its title, site link and image
// into `feed`, its atom:link elements into `atom_links` (they follow the
// channel's own links), its itunes:image into `itunes` (the logo's fallback).
void read_channel_child(const xmlNode* child, reader::Feed& feed,
                        std::vector<reader::Link>& atom_links, std::optional<std::string>& itunes);

}  // namespace feed::rss
