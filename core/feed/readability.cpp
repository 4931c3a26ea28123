/*
 * Picks the article out of a whole page and returns it as one div of HTML with absolute addresses.
 * extract_main_content makes up to three passes with ever looser Flags, each on a fresh parse
 * because a pass takes the tree apart. Within a pass the order is fixed: prepare removes and wraps
 * nodes, measure counts, choose_top scores, gather moves the chosen subtrees into a container and
 * clean prunes it. Counts and scores live in vectors indexed by Node::index(), so all nodes must
 * exist before those are sized, and the entries still apply after nodes move.
 */
#include "core/feed/readability.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "core/feed/parse.h"
#include "core/html/dom.h"
#include "core/html/serialize.h"
#include "core/url/url.h"
#include "core/util/utf8.h"
#include "core/util/util.h"

namespace feed::readability {
namespace {

using html::dom::Node;

// A result this long is taken at once; shorter ones make the next pass run
// with fewer heuristics, in case they threw the article away.
constexpr std::size_t kEnoughText = 500;
// Used twice: choose_top gives no points for a shorter paragraph, and fails_conditions removes a
// shorter block that is no list and holds no media.
constexpr std::size_t kMinParagraphText = 25;

// strip_unlikely acts in should_drop, before scoring; weigh_classes acts on the starting scores
// and again in clean; clean_conditionally only acts in clean.
struct Flags {
  bool strip_unlikely = true;
  bool weigh_classes = true;
  bool clean_conditionally = true;
};

// An element of another namespace never matches, so a style element inside an svg is not dropped
// through kDropTags.
template <std::size_t N>
bool is_one_of(const Node& node, const std::array<std::string_view, N>& names) {
  if (!node.is_element() || node.ns() != html::dom::Namespace::Html) return false;
  return std::find(names.begin(), names.end(), node.name()) != names.end();
}

// Dropped with everything below them in every pass, whatever the flags. An object or embed that
// is_video_frame accepts is spared.
constexpr std::array<std::string_view, 19> kDropTags = {
    "script", "style",  "template", "link",   "meta",   "form",   "button",
    "input",  "select", "textarea", "nav",    "aside",  "footer", "dialog",
    "canvas", "object", "embed",    "applet", "noembed"};

// Elements whose presence makes a div a container rather than a paragraph.
constexpr std::array<std::string_view, 21> kBlockTags = {
    "blockquote", "dl", "div", "img", "ol", "p",  "pre", "table",  "ul",    "section", "article",
    "figure",     "h1", "h2",  "h3",  "h4", "h5", "h6",  "header", "video", "audio"};

constexpr std::array<std::string_view, 8> kMediaTags = {"img",    "picture", "video",  "audio",
                                                        "iframe", "svg",     "source", "track"};

// Empty elements with other names stay. Table cells are among those, so a table keeps its grid.
constexpr std::array<std::string_view, 20> kPrunableWhenEmpty = {
    "p",  "div", "section", "article", "span", "a",  "li", "ul",     "ol",     "blockquote",
    "h1", "h2",  "h3",      "h4",      "h5",   "h6", "b",  "strong", "figure", "header"};

constexpr std::array<std::string_view, 7> kConditionalTags = {"table",   "ul",     "ol",    "div",
                                                              "section", "header", "figure"};

// Searched as substrings of the lowered class and id, so "comment" also hits "comments-list". A
// word of kMaybe overrules the hit: "main-header" contains "header" but also "main" and stays.
constexpr std::array<std::string_view, 29> kUnlikely = {
    "banner", "breadcrumb", "combx",        "comment",    "community", "disqus",
    "extra",  "footer",     "header",       "legends",    "menu",      "related",
    "remark", "replies",    "rss",          "shoutbox",   "sidebar",   "skyscraper",
    "social", "sponsor",    "supplemental", "pagination", "pager",     "popup",
    "cookie", "newsletter", "subscribe",    "share",      "navbar"};
constexpr std::array<std::string_view, 5> kMaybe = {"article", "body", "column", "content", "main"};
constexpr std::array<std::string_view, 12> kPositive = {"article", "body",    "content", "entry",
                                                        "hentry",  "h-entry", "main",    "page",
                                                        "post",    "text",    "blog",    "story"};
constexpr std::array<std::string_view, 22> kNegative = {
    "hidden",   "banner",   "combx",   "comment", "contact",   "foot",     "masthead", "meta",
    "outbrain", "promo",    "related", "scroll",  "share",     "shoutbox", "sidebar",  "skyscraper",
    "sponsor",  "shopping", "widget",  "social",  "subscribe", "advert"};
// Unlike the class words, these must equal the whole role value.
constexpr std::array<std::string_view, 8> kDropRoles = {
    "navigation", "complementary", "banner", "menu", "menubar", "alert", "alertdialog", "dialog"};
constexpr std::array<std::string_view, 6> kVideoHosts = {
    "youtube.com", "youtube-nocookie.com", "youtu.be", "vimeo.com", "bilibili.com", "dailymotion"};

template <std::size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& words) {
  for (std::string_view word : words) {
    if (text.find(word) != std::string_view::npos) return true;
  }
  return false;
}

// The space between the two keeps a word from forming across them, such as "menu" from class "me"
// and id "nu".
std::string class_and_id(const Node& node) {
  std::string text;
  if (const std::string* cls = node.attr("class")) text += *cls;
  text += ' ';
  if (const std::string* id = node.attr("id")) text += *id;
  return util::ascii_lower(text);
}

// Each attribute counts once per list however many words hit, so the result lies between -50 and
// 50. Class "post-share" hits both lists and gives 0; class "sidebar" with id "comments" gives
// -50.
int class_weight(const Node& node) {
  int weight = 0;
  auto weigh = [&weight](const std::string* value) {
    if (value == nullptr || value->empty()) return;
    std::string lowered = util::ascii_lower(*value);
    if (contains_any(lowered, kNegative)) weight -= 25;
    if (contains_any(lowered, kPositive)) weight += 25;
  };
  weigh(node.attr("class"));
  weigh(node.attr("id"));
  return weight;
}

// Only the element's own attributes are read, not style sheets. The mere presence of "hidden"
// counts, whatever its value. White space is removed from the style first, so "display : none" is
// found as well.
bool is_hidden(const Node& node) {
  if (node.has_attr("hidden")) return true;
  if (const std::string* aria = node.attr("aria-hidden"); aria && *aria == "true") return true;
  if (const std::string* style = node.attr("style")) {
    std::string compact;
    for (char c : util::ascii_lower(*style)) {
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') compact.push_back(c);
    }
    if (compact.find("display:none") != std::string::npos ||
        compact.find("visibility:hidden") != std::string::npos)
      return true;
  }
  return false;
}

// An object names its address in "data", the other two in "src". A frame without that attribute is
// no video.
bool is_video_frame(const Node& node) {
  if (!node.is("iframe") && !node.is("embed") && !node.is("object")) return false;
  const std::string* src = node.attr(node.is("object") ? "data" : "src");
  return src != nullptr && contains_any(util::ascii_lower(*src), kVideoHosts);
}

bool is_media(const Node& node) { return is_one_of(node, kMediaTags) || is_video_frame(node); }

// The tests for tag, hiding and role hold in every pass; only the one on class and id words
// depends on the flags. That one spares body, a, article and main, whose tag says more than their
// names.
bool should_drop(const Node& node, const Flags& flags) {
  if (is_one_of(node, kDropTags) && !is_video_frame(node)) return true;
  if (node.is("iframe") && !is_video_frame(node)) return true;
  if (is_hidden(node)) return true;
  if (const std::string* role = node.attr("role")) {
    if (std::find(kDropRoles.begin(), kDropRoles.end(), util::ascii_lower(*role)) !=
        kDropRoles.end())
      return true;
  }
  // Without class and id the names hold none of the words.
  if (flags.strip_unlikely && (node.has_attr("class") || node.has_attr("id")) && !node.is("body") &&
      !node.is("a") && !node.is("article") && !node.is("main")) {
    std::string names = class_and_id(node);
    if (contains_any(names, kUnlikely) && !contains_any(names, kMaybe)) return true;
  }
  return false;
}

// Counts gathered bottom-up over a subtree, so scoring and cleaning never
// re-walk what lies below a node.
struct Stats {
  std::size_t text = 0;  // scalars, each white-space run counted once
  std::size_t link_text = 0;
  std::size_t commas = 0;
  std::uint32_t paragraphs = 0;
  std::uint32_t images = 0;
  std::uint32_t media = 0;
  std::uint32_t items = 0;
  std::uint32_t embeds = 0;
  // Between 0 and 1, since an a element's link_text is set to its text and sums keep that order.
  // 200 scalars with 50 in links give 0.25; a node without text gives 0 instead of a division by
  // zero.
  double link_density() const {
    return text == 0 ? 0.0 : static_cast<double>(link_text) / static_cast<double>(text);
  }
};

// Starting as if after a space leaves leading white space uncounted, while a trailing run counts
// once: "  ab  cd " measures 6. Each text node is measured on its own.
void measure_text(std::string_view data, Stats& stats) {
  bool in_space = true;
  std::size_t pos = 0;
  while (pos < data.size()) {
    const auto byte = static_cast<unsigned char>(data[pos]);
    char32_t c = byte;
    bool space = false;
    if (byte < 0x80) {  // most text: no decoding, and ASCII's white space is these
      ++pos;
      space = byte == ' ' || (byte >= 0x09 && byte <= 0x0D);
    } else {
      c = util::utf8::decode(data, pos);
      space = util::utf8::is_white_space(c);
    }
    if (space) {
      if (!in_space) ++stats.text;
      in_space = true;
      continue;
    }
    in_space = false;
    ++stats.text;
    // The full-width and ideographic commas count too, so that Chinese and Japanese prose earns
    // points as well.
    if (c == U',' || c == U'\uFF0C' || c == U'\u3001') ++stats.commas;
  }
}

void add_up(Stats& up, const Stats& own) {
  up.text += own.text;
  up.link_text += own.link_text;
  up.commas += own.commas;
  up.paragraphs += own.paragraphs;
  up.images += own.images;
  up.media += own.media;
  up.items += own.items;
  up.embeds += own.embeds;
}

// The counts of every node of `scope`'s subtree, indexed by Node::index();
// `stats` must hold an entry for each. With `text_known`, the entries of text
// nodes are taken as they stand: they were measured before and text never
// changes here, so only the sums above them are redone.
void measure(const Node& scope, std::vector<Stats>& stats, bool text_known) {
  // Clears the entries on the way down to the first leaf below `node`.
  auto enter = [&](const Node* node) {
    // Element entries must be zero before the children add themselves in, or a second measure
    // would pile onto the first one's sums.
    for (;;) {
      if (!text_known || !node->is_text()) stats[node->index()] = Stats{};
      if (node->first_child() == nullptr) return node;
      node = node->first_child();
    }
  };
  // Children before their parent, so each node's sums are complete when it is reached.
  for (const Node* node = enter(&scope);;) {
    Stats& own = stats[node->index()];
    if (node->is_text()) {
      if (!text_known) measure_text(node->data(), own);
    } else if (node->is_element()) {
      // Set rather than added: the children are already summed here, and all text below a link is
      // link text.
      if (node->is("a")) own.link_text = own.text;
      if (node->is("p")) ++own.paragraphs;
      if (node->is("img")) ++own.images;
      if (node->is("li")) ++own.items;
      if (is_media(*node)) ++own.media;
      if ((node->is("iframe") || node->is("embed") || node->is("object")) && !is_video_frame(*node))
        ++own.embeds;
    }
    // Leaving before the sum goes up keeps the entries outside the scope untouched and lets the
    // scope have no parent.
    if (node == &scope) return;
    add_up(stats[node->parent()->index()], own);
    node = node->next_sibling() != nullptr ? enter(node->next_sibling()) : node->parent();
  }
}

// Content scores of the nodes that have one, indexed by Node::index().
class Scores {
 public:
  explicit Scores(std::size_t nodes) : value_(nodes), has_(nodes) {}
  // A node whose index lies past the vectors has no score, which is no error. The at methods have
  // no such check and need an index within the size given at construction.
  std::optional<double> of(const Node& node) const {
    const std::size_t i = node.index();
    return i < has_.size() && has_[i] ? std::optional<double>(value_[i]) : std::nullopt;
  }
  bool has(const Node& node) const { return of(node).has_value(); }
  // The node's score, created as `initial` the first time.
  double& at(const Node& node, double initial) {
    const std::size_t i = node.index();
    if (!has_[i]) {
      has_[i] = true;
      value_[i] = initial;
    }
    return value_[i];
  }
  // For nodes that already have a score; it does not mark one as present.
  double& at(const Node& node) { return value_[node.index()]; }

 private:
  std::vector<double> value_;
  // Kept apart from the values because 0 is a valid score.
  std::vector<bool> has_;
};

Node* find_body(Node& root) {
  for (Node& node : html::dom::descendants(root)) {
    if (node.is("body")) return &node;
  }
  return nullptr;
}

// Looks at direct children only: a div whose p sits inside a span still counts as a paragraph.
bool has_block_child(const Node& node) {
  for (const Node* child = node.first_child(); child; child = child->next_sibling()) {
    if (is_one_of(*child, kBlockTags)) return true;
  }
  return false;
}

bool is_blank_text(const Node& node) {
  return node.is_text() && util::utf8::trim(node.data()).empty();
}

// Drops page chrome, then gives the loose text of container divs paragraphs of
// their own so it can be scored like any other.
void prepare(html::dom::Document& doc, Node& body, const Flags& flags) {
  // The walk starts below the body, so the body itself is never dropped. The next node is found
  // before detaching, while the links to it still exist, and skips the children, which leave with
  // their parent.
  for (Node* node = body.first_child(); node != nullptr;) {
    if (node->type() == html::dom::NodeType::Comment ||
        (node->is_element() && should_drop(*node, flags))) {
      Node* next = node->next_in_skipping_children(body);
      node->detach();
      node = next;
      continue;
    }
    node = node->next_in(body);
  }
  // Collected first, because wrapping creates and moves nodes and would disturb a walk in
  // progress.
  std::vector<Node*> divs;
  for (Node& node : html::dom::descendants(body)) {
    if (node.is("div") && has_block_child(node)) divs.push_back(&node);
  }
  for (Node* div : divs) {
    // The paragraph being filled, if any. Text, a b element, an img and more text become p(text,
    // b), img, p(text). Blank text or a br never opens a paragraph but joins an open one.
    Node* run = nullptr;
    for (Node* child = div->first_child(); child != nullptr;) {
      Node* next = child->next_sibling();
      bool phrasing = child->is_text() || (child->is_element() && !is_one_of(*child, kBlockTags));
      if (!phrasing) {
        run = nullptr;
      } else if (run != nullptr) {
        run->append_child(*child);
      } else if (!is_blank_text(*child) && !child->is("br")) {
        run = &doc.create_element("p");
        // The new p has to go in while the child still marks the place; only then can the child
        // move into it.
        div->insert_before(*run, child);
        run->append_child(*child);
      }
      child = next;
    }
  }
}

double tag_base_score(const Node& node) {
  if (node.is("div")) return 5;
  if (node.is("pre") || node.is("td") || node.is("blockquote")) return 3;
  if (node.is("address") || node.is("ol") || node.is("ul") || node.is("dl") || node.is("dd") ||
      node.is("dt") || node.is("li") || node.is("form"))
    return -3;
  if (node.is("h1") || node.is("h2") || node.is("h3") || node.is("h4") || node.is("h5") ||
      node.is("h6") || node.is("th"))
    return -5;
  return 0;
}

// A div without block children is a paragraph in effect. A container div is not scored for its own
// text, since prepare has put its loose text into p elements that score for it.
bool is_scorable(const Node& node) {
  if (node.is("p") || node.is("pre") || node.is("td") || node.is("section")) return true;
  return node.is("div") && !has_block_child(node);
}

// A node counts as its own ancestor, so in choose_top a runner-up that is itself the examined node
// counts towards the three.
bool is_ancestor(const Node& ancestor, const Node* node) {
  for (; node != nullptr; node = node->parent()) {
    if (node == &ancestor) return true;
  }
  return false;
}

struct Choice {
  Node* top = nullptr;
  double score = 0;
};

Choice choose_top(Node& body, const std::vector<Stats>& stats, const Flags& flags,
                  const Options& options, Scores& scores) {
  std::vector<Node*> order;  // document order of first scoring, for stable ties
  // The tag and class points go in once, when a node first receives a share; later shares only add
  // to them.
  auto init = [&](Node& node) -> double& {
    if (!scores.has(node)) {
      order.push_back(&node);
      return scores.at(node, tag_base_score(node) + (flags.weigh_classes ? class_weight(node) : 0));
    }
    return scores.at(node);
  };
  for (Node& node : html::dom::descendants(body)) {
    if (!node.is_element() || !is_scorable(node)) continue;
    const Stats& own = stats[node.index()];
    if (own.text < kMinParagraphText) continue;
    // One point, one per comma and up to three for length: 250 scalars with 4 commas give 1 + 4 +
    // 2 = 7. The paragraph keeps none of it. Its parent gets 7, the next ancestor 3.5, then a
    // sixth, a ninth and a twelfth of the score.
    double score = 1.0 + static_cast<double>(own.commas) +
                   static_cast<double>(std::min<std::size_t>(own.text / 100, 3));
    int level = 0;
    for (Node* up = node.parent(); up != nullptr && level < 5; up = up->parent(), ++level) {
      if (!up->is_element() || up->is("html")) break;
      double divider = level == 0 ? 1.0 : level == 1 ? 2.0 : level * 3.0;
      init(*up) += score / divider;
    }
  }

  std::vector<Choice> best;
  for (Node* node : order) {
    double& score = scores.at(*node);
    // Written back through the reference, so gather and clean see the reduced score too. A score
    // of 40 with a link density of 0.25 becomes 30.
    score *= 1.0 - stats[node->index()].link_density();
    best.push_back({node, score});
  }
  // No paragraph was long enough to score, so the whole body is taken.
  if (best.empty()) return {&body, 0};
  // At least one candidate even if the option is 0, and no more than exist. It limits only how
  // many runners-up are compared.
  std::size_t keep = std::min(best.size(), std::max<std::size_t>(options.candidates, 1));
  std::stable_sort(best.begin(), best.end(),
                   [](const Choice& a, const Choice& b) { return a.score > b.score; });
  Choice top = best.front();
  auto score_of = [&scores](const Node* node) { return scores.of(*node); };

  // Content split over several close runners-up: take the ancestor that holds
  // three of them.
  std::vector<const Node*> close;
  for (std::size_t i = 1; i < keep; ++i) {
    if (best[i].score >= top.score * 0.75) close.push_back(best[i].top);
  }
  if (close.size() >= 3) {
    // Stopping at the body's parent still lets the body itself be tried. The top node is not among
    // the three, and an ancestor without a score takes over the top's.
    for (Node* up = top.top->parent(); up != nullptr && up != body.parent(); up = up->parent()) {
      int held = 0;
      for (const Node* other : close) held += is_ancestor(*up, other) ? 1 : 0;
      if (held >= 3) {
        top = {up, score_of(up).value_or(top.score)};
        break;
      }
    }
  }
  // A parent scoring higher than its child holds more of the article.
  double last = top.score;
  // Each score is compared with the last one seen, not with the top's. From 30, a parent with 20
  // is passed over and a grandparent with 25 is then taken, as 25 exceeds 20. A fall below a third
  // of the last score ends the climb; ancestors without a score are skipped.
  for (Node* up = top.top->parent(); up != nullptr && up != body.parent(); up = up->parent()) {
    std::optional<double> score = score_of(up);
    if (!score) continue;
    if (*score < last / 3) break;
    if (*score > last) {
      top = {up, *score};
      break;
    }
    last = *score;
  }
  // While the choice is its parent's only element, it has no siblings for gather to weigh, so the
  // parent takes its place. The climb ends at a direct child of the body.
  while (top.top != &body && top.top->parent() != nullptr && top.top->parent() != &body &&
         top.top->parent()->first_element_child() == top.top &&
         top.top->next_element_sibling() == nullptr) {
    top.top = top.top->parent();
    top.score = score_of(top.top).value_or(top.score);
  }
  return top;
}

bool reads_as_sentence(const Node& node) {
  std::string text = node.text_content();
  std::string_view trimmed = util::utf8::trim(text);
  return trimmed.find(". ") != std::string_view::npos || trimmed.ends_with('.') ||
         trimmed.find("\u3002") != std::string_view::npos;
}

// Moves nodes rather than copying them, so their indexes and with them `stats` and `scores` still
// apply. Siblings go over in document order, with the top node in its turn.
void gather(Node& container, const Choice& top, Node& body, const std::vector<Stats>& stats,
            const Scores& scores) {
  if (top.top == &body) {
    while (Node* child = body.first_child()) container.append_child(*child);
    return;
  }
  // With a top score of 80 a sibling needs 16, and sharing the top's class brings a bonus of 16,
  // so any score from 0 up will do. With 30 the floor of 10 applies, the bonus is 6 and 4 is
  // enough. The bonus helps only siblings that have a score.
  double threshold = std::max(10.0, top.score * 0.2);
  const std::string* top_class = top.top->attr("class");
  // Read before the loop, because the top node gets the container as its parent once moved.
  Node* parent = top.top->parent();
  for (Node* sibling = parent->first_child(); sibling != nullptr;) {
    Node* next = sibling->next_sibling();
    bool take = sibling == top.top;
    if (!take && sibling->is_element()) {
      double bonus = 0;
      const std::string* cls = sibling->attr("class");
      if (top_class && cls && !top_class->empty() && *cls == *top_class) bonus = top.score * 0.2;
      std::optional<double> score = scores.of(*sibling);
      if (score && *score + bonus >= threshold) {
        take = true;
      } else if (sibling->is("p")) {
        const Stats& own = stats[sibling->index()];
        double density = own.link_density();
        // A long paragraph may hold some links; one of up to 80 scalars must have none and read as
        // a sentence, which leaves out labels and captions such as "Read more".
        take = (own.text > 80 && density < 0.25) ||
               (own.text > 0 && own.text <= 80 && density == 0 && reads_as_sentence(*sibling));
      }
    }
    if (take) container.append_child(*sibling);
    sibling = next;
  }
}

bool has_data_table_marks(const Node& table) {
  for (const Node& node : html::dom::descendants(table)) {
    if (node.is("th") || node.is("caption") || node.is("thead")) return true;
  }
  return false;
}

bool inside_figure(const Node& node) {
  for (const Node* up = node.parent(); up != nullptr; up = up->parent()) {
    if (up->is("figure")) return true;
  }
  return false;
}

// The order decides. A negative sum of weight and score fails at once; after that ten commas are
// taken as prose and pass, whatever the later tests would say.
bool fails_conditions(const Node& node, const Stats& own, double score, const Flags& flags) {
  int weight = flags.weigh_classes ? class_weight(node) : 0;
  if (weight + score < 0) return true;
  if (own.commas >= 10) return false;
  bool list = node.is("ul") || node.is("ol");
  double density = own.link_density();
  double paragraphs = own.paragraphs;
  double images = own.images;
  // Five images with two paragraphs give 0.4 and fail. Requiring more than one image also rules
  // out a division by zero. Figures are exempt, as holding images is their purpose.
  if (!inside_figure(node) && !node.is("figure") && images > 1 && paragraphs / images < 0.5)
    return true;
  // A block with 6 list items and 2 paragraphs fails, since 6 is more than 3.
  if (!list && own.items > own.paragraphs + 1) return true;
  if (!list && own.text < kMinParagraphText && own.media == 0) return true;
  // Below a weight of 25 up to a fifth of the text may be links, and lists are exempt; from 25 on
  // the limit is half, for lists as well.
  if (!list && weight < 25 && density > 0.2) return true;
  if (weight >= 25 && density > 0.5) return true;
  if ((own.embeds == 1 && own.text < 75) || own.embeds > 1) return true;
  return false;
}

// `stats` are those of the body: the container holds whole subtrees of it.
void clean(Node& container, std::size_t node_count, const std::vector<Stats>& stats,
           const Flags& flags, const Scores& scores) {
  // Goes from the outside in, so nothing below a removed block is judged. The counts are those
  // taken before any removal here and are not lowered as inner blocks go. The container itself is
  // not judged, but the top node is.
  for (Node* node = container.first_child(); node != nullptr;) {
    bool remove = false;
    if (node->is_element()) {
      if ((node->is("h1") || node->is("h2") || node->is("h3")) && flags.weigh_classes &&
          class_weight(*node) < 0) {
        remove = true;
      } else if (flags.clean_conditionally && is_one_of(*node, kConditionalTags) &&
                 !(node->is("table") && has_data_table_marks(*node))) {
        remove = fails_conditions(*node, stats[node->index()], scores.of(*node).value_or(0), flags);
      }
    }
    if (remove) {
      Node* next = node->next_in_skipping_children(container);
      node->detach();
      node = next;
    } else {
      node = node->next_in(container);
    }
  }

  // Bottom-up, so a div left holding only emptied paragraphs goes too.
  std::vector<Node*> order;
  // Read backwards, document order reaches each node after all its descendants, so `filled` is
  // settled for a node by the time it is looked at.
  for (Node& node : html::dom::descendants(container)) order.push_back(&node);
  std::vector<bool> filled(node_count);
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    Node& node = **it;
    bool has = filled[node.index()] || (node.is_text() && !is_blank_text(node)) ||
               (node.is_element() && is_media(node));
    if (!has && is_one_of(node, kPrunableWhenEmpty)) {
      node.detach();
      continue;
    }
    // Only text or media marks the parent. A br stays but does not mark it, so a p holding nothing
    // else is removed together with the br.
    if (has && node.parent() != nullptr) filled[node.parent()->index()] = true;
  }
}

bool has_content(const Node& container) {
  for (const Node& node : html::dom::descendants(container)) {
    if (node.is_text() && !is_blank_text(node)) return true;
    if (node.is_element() && is_media(node)) return true;
  }
  return false;
}

void resolve_addresses(Node& container, const url::Url& base) {
  for (Node& node : html::dom::descendants(container)) {
    if (!node.is_element()) continue;
    for (std::string_view name : {"href", "src", "poster"}) {
      if (const std::string* value = node.attr(name)) {
        node.set_attr(name, feed::parse::resolve_url(&base, *value));
      }
    }
  }
}

// An empty html means the pass found no article. The text length is in the units of Stats::text.
struct Attempt {
  std::string html;
  std::size_t text = 0;
};

// Refusals that hold whatever the heuristics do.
std::optional<Error> refuse(const html::dom::Document& doc, const Node* body,
                            const Options& options) {
  // A limit of 0 means none. Elements of the head count too.
  if (options.max_elements != 0) {
    std::size_t elements = 0;
    for (const Node& node : html::dom::descendants(doc.root())) {
      if (node.is_element()) ++elements;
    }
    if (elements > options.max_elements) {
      return Error::fulltext("the document has " + std::to_string(elements) +
                             " elements, more than the limit of " +
                             std::to_string(options.max_elements));
    }
  }
  if (body == nullptr) return std::nullopt;
  bool any_text = false;
  for (const Node& node : html::dom::descendants(*body)) {
    // One element in the body is enough to count as a page. A body with neither elements nor text
    // is not refused either; it ends in an empty result.
    if (node.is_element()) return std::nullopt;
    if (node.is_text() && !is_blank_text(node)) any_text = true;
  }
  // A body of bare text was no page: the parser only wrapped it.
  if (any_text) return Error::fulltext(std::string(kNotHtmlText));
  return std::nullopt;
}

// One extraction with the given heuristics; the first pass also checks the
// refusals, so the page is parsed only once when it goes well.
Result<Attempt> run_pass(std::string_view page, const url::Url& base, const Flags& flags,
                         const Options& options, bool first) {
  html::dom::Document doc = html::dom::parse_document(page);
  Node* body = find_body(doc.root());
  if (first) {
    // Has to come before prepare, which removes elements the count should include.
    if (std::optional<Error> refusal = refuse(doc, body, options)) return std::move(*refusal);
  }
  if (body == nullptr) return Attempt{};
  prepare(doc, *body, flags);
  // Created before the vectors are sized, so that it has an entry of its own, and left outside the
  // body, so that the first measure does not meet it.
  Node& container = doc.create_element("div");
  std::vector<Stats> stats(doc.node_count());
  measure(*body, stats, false);
  Scores scores(doc.node_count());
  Choice top = choose_top(*body, stats, flags, options, scores);
  gather(container, top, *body, stats, scores);
  clean(container, doc.node_count(), stats, flags, scores);
  if (!has_content(container)) return Attempt{};
  // What is mostly link text is navigation, not an article.
  measure(container, stats, true);
  const Stats totals = stats[container.index()];
  if (totals.link_density() > 0.5) return Attempt{};
  resolve_addresses(container, base);
  Attempt attempt;
  attempt.text = totals.text;
  attempt.html = html::serialize::outer_html(container);
  return attempt;
}

}  // namespace

Result<std::string> extract_main_content(std::string_view html, std::string_view url,
                                         const Options& options) {
  auto base = url::parse(url);
  if (!base.ok()) {
    return Error::fulltext("the document URL is not an absolute URL: " + std::string(url));
  }
  // The second pass brings back blocks dropped for their class or id words. The third also ignores
  // class weights and skips the conditional removal, though hidden elements and the fixed tags and
  // roles still go.
  constexpr std::array<Flags, 3> kPasses = {Flags{true, true, true}, Flags{false, true, true},
                                            Flags{false, false, false}};
  Attempt longest;
  for (std::size_t pass = 0; pass < kPasses.size(); ++pass) {
    Attempt attempt = TRY(run_pass(html, *base, kPasses[pass], options, pass == 0));
    if (attempt.text >= kEnoughText) return std::move(attempt.html);
    // Attempts of 300, 450 and 420 scalars return the second; on a tie the earlier, stricter one
    // stays. The test for empty html lets an attempt with media but no text be kept. If every pass
    // finds nothing, the result is an empty string, not an error.
    if (attempt.text > longest.text || longest.html.empty()) longest = std::move(attempt);
  }
  return std::move(longest.html);
}

}  // namespace feed::readability
