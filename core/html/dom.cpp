/*
 * Holds the node tree that the rest of the program edits and the code that fills it from markup.
 * Nodes are placed in an arena owned by their Document and joined by plain pointers; edits pass
 * through insert_before and detach, which keep the parent, child and sibling links in agreement.
 * Parsing first tries the in-order build where the caller allows it, then limits the nesting
 * depth, runs Gumbo over the result and copies its tree node by node. The copy must finish before
 * the Gumbo blocks and the input text go away, since the parse tree points into both. Walks use
 * links or an explicit stack instead of recursion.
 */
#include "core/html/dom.h"

#include <gumbo.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>

#include "core/html/in_order.h"
#include "core/html/nesting.h"
#include "core/util/util.h"

namespace html::dom {

namespace detail {

// Nodes live in fixed-size chunks and are destroyed chunk by chunk, so
// freeing a document never follows parent-child links.
struct Arena {
  // Nodes per chunk. A full chunk is never resized or moved, so references to nodes stay valid
  // while more are made.
  static constexpr std::size_t kChunk = 256;

  // The root is the first node made, so it has index 0 and node_count() starts at 1.
  Arena() { root = &make(NodeType::Document); }
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;
  ~Arena() {
    for (std::size_t c = 0; c < chunks.size(); ++c) {
      // Chunks before the last are full; the last holds `used` nodes. With 300 nodes there are two
      // chunks and `used` is 44, so 256 and then 44 destructors run.
      const std::size_t count = c + 1 == chunks.size() ? used : kChunk;
      for (std::size_t i = 0; i < count; ++i) chunks[c][i].~Node();
      ::operator delete(static_cast<void*>(chunks[c]));
    }
  }

  Node& make(NodeType type) {
    if (used == kChunk) {
      chunks.push_back(static_cast<Node*>(::operator new(sizeof(Node) * kChunk)));
      used = 0;
    }
    // The running count becomes the node's index. It is not reset per chunk and detaching does not
    // lower it, so an index is never reused within a document.
    Node* node = new (chunks.back() + used) Node(this, type, count);
    ++used;
    ++count;
    return *node;
  }

  std::vector<Node*> chunks;
  // Starting at the full mark makes the first make() allocate a chunk, with no separate case for
  // an empty arena.
  std::size_t used = kChunk;
  std::uint32_t count = 0;
  Node* root = nullptr;
};

}  // namespace detail

// An exact, case-sensitive match by linear search. The pointer refers into the attribute vector,
// so adding or removing attributes can invalidate it.
const std::string* Node::attr(std::string_view name) const {
  for (const Attribute& a : attributes_)
    if (a.name == name) return &a.value;
  return nullptr;
}

void Node::set_attr(std::string_view name, std::string_view value) {
  for (Attribute& a : attributes_) {
    if (a.name == name) {
      a.value = value;
      return;
    }
  }
  attributes_.push_back({std::string(name), std::string(value)});
}

bool Node::remove_attr(std::string_view name) {
  for (auto it = attributes_.begin(); it != attributes_.end(); ++it) {
    if (it->name == name) {
      // Erasing shifts the later attributes down, which keeps source order. One match is enough
      // because names are unique.
      attributes_.erase(it);
      return true;
    }
  }
  return false;
}

Node* Node::first_element_child() const {
  Node* n = first_child_;
  while (n && !n->is_element()) n = n->next_;
  return n;
}

Node* Node::next_element_sibling() const {
  Node* n = next_;
  while (n && !n->is_element()) n = n->next_;
  return n;
}

Node* Node::next_in(const Node& scope) const {
  if (first_child_) return first_child_;
  return next_in_skipping_children(scope);
}

// Climbs until a node on the way up has a next sibling. Reaching `scope` ends the walk, so the
// siblings of `scope` itself are never returned. A node already detached has no parent or sibling
// to follow and gives nullptr, so the next node has to be taken before detaching.
Node* Node::next_in_skipping_children(const Node& scope) const {
  const Node* n = this;
  while (n && n != &scope) {
    if (n->next_) return n->next_;
    n = n->parent_;
  }
  return nullptr;
}

bool Node::can_contain(const Node& child) const {
  // Links across arenas would dangle once one document is destroyed, so both nodes must share an
  // arena.
  if (child.arena_ != arena_ || &child == this) return false;
  if (type_ != NodeType::Element && type_ != NodeType::Document) return false;
  if (child.type_ == NodeType::Document) return false;
  // Only a node with children can be an ancestor; checking that first keeps
  // building a deep chain linear.
  if (child.first_child_) {
    for (const Node* a = parent_; a; a = a->parent_)
      if (a == &child) return false;
  }
  return true;
}

bool Node::insert_before(Node& child, Node* ref) {
  if (!can_contain(child)) return false;
  if (ref && ref->parent_ != this) return false;
  // The child already stands in the place asked for. Going on would detach `ref` itself and then
  // link the node to itself.
  if (ref == &child) return true;
  // Detaching comes before `ref->prev_` is read, because the child may be that very neighbour.
  // Moving A before C in A, B, C first leaves B, C, then reads B as the previous node and gives B,
  // A, C. It also clears the child's sibling links, which the append branch relies on.
  child.detach();
  child.parent_ = this;
  if (!ref) {
    child.prev_ = last_child_;
    if (last_child_)
      last_child_->next_ = &child;
    else
      first_child_ = &child;
    last_child_ = &child;
    return true;
  }
  child.next_ = ref;
  child.prev_ = ref->prev_;
  if (ref->prev_)
    ref->prev_->next_ = &child;
  else
    first_child_ = &child;
  ref->prev_ = &child;
  return true;
}

// The node keeps its own children, so the whole subtree leaves together. Memory is not released;
// the arena holds the node until the document is destroyed.
void Node::detach() {
  if (!parent_) return;
  if (prev_)
    prev_->next_ = next_;
  else
    parent_->first_child_ = next_;
  if (next_)
    next_->prev_ = prev_;
  else
    parent_->last_child_ = prev_;
  parent_ = prev_ = next_ = nullptr;
}

// Inserting first lets this node serve as the position marker. It also allows `other` to be a
// descendant of this node, since it is moved out before the detach. An ancestor is refused by the
// cycle check, and a node without a parent can only be replaced by itself.
bool Node::replace_with(Node& other) {
  if (&other == this) return true;
  if (!parent_ || !parent_->insert_before(other, this)) return false;
  detach();
  return true;
}

// Each first child goes directly before this node, so the children keep their order. Without a
// parent nothing happens and the children stay.
void Node::unwrap() {
  if (!parent_) return;
  while (first_child_) parent_->insert_before(*first_child_, this);
  detach();
}

void Node::remove_children() {
  while (first_child_) first_child_->detach();
}

// Comments below an element add nothing; a comment's data is returned only when called on the
// comment itself.
std::string Node::text_content() const {
  if (type_ == NodeType::Text || type_ == NodeType::Comment) return text_;
  std::string out;
  for (const Node& n : descendants(*this))
    if (n.is_text()) out += n.text_;
  return out;
}

// The constructor, moves and destructor are defined here because the header only declares Arena,
// and unique_ptr needs the complete type to delete it.
Document::Document() : arena_(std::make_unique<detail::Arena>()) {}
// Only the pointer to the arena moves. The arena keeps its address, so each node's `arena_` and
// references held by callers stay valid.
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
Document::~Document() = default;

Node& Document::root() { return *arena_->root; }
std::size_t Document::node_count() const { return arena_->count; }
const Node& Document::root() const { return *arena_->root; }

Node& Document::create_element(std::string_view name, Namespace ns) {
  Node& n = arena_->make(NodeType::Element);
  n.text_ = name;
  n.ns_ = ns;
  return n;
}

Node& Document::create_text(std::string_view data) {
  Node& n = arena_->make(NodeType::Text);
  n.text_ = data;
  return n;
}

Node& Document::create_comment(std::string_view data) {
  Node& n = arena_->make(NodeType::Comment);
  n.text_ = data;
  return n;
}

Node& Document::create_doctype(std::string_view name) {
  Node& n = arena_->make(NodeType::Doctype);
  n.text_ = name;
  return n;
}

// Copies are fresh and unlinked, so they are joined directly without insert_before's checks. A
// node's children are all copied before its grandchildren: for a holding b and c, with d inside b,
// the indexes run a, b, c, d, so here index order need not be document order.
Node& Document::clone(const Node& node) {
  auto copy_one = [this](const Node& src) -> Node& {
    Node& n = arena_->make(src.type_);
    n.ns_ = src.ns_;
    n.text_ = src.text_;
    n.attributes_ = src.attributes_;
    return n;
  };
  Node& top = copy_one(node);
  std::vector<std::pair<const Node*, Node*>> pending{{&node, &top}};
  while (!pending.empty()) {
    auto [src, dst] = pending.back();
    pending.pop_back();
    for (const Node* c = src->first_child_; c; c = c->next_) {
      Node& copy = copy_one(*c);
      copy.parent_ = dst;
      copy.prev_ = dst->last_child_;
      if (dst->last_child_)
        dst->last_child_->next_ = &copy;
      else
        dst->first_child_ = &copy;
      dst->last_child_ = &copy;
      if (c->first_child_) pending.emplace_back(c, &copy);
    }
  }
  return top;
}

// Parsing ------------------------------------------------------------------

namespace {

// Every block the parser allocates is linked into one list, so the whole
// parse tree is freed in a loop: the parser's own destroy function recurses
// once per level and overflows the stack on deep trees.
struct GumboBlocks {
  struct Header {
    Header* prev;
    Header* next;
  };
  // The parser gets the memory just after the header, so the header's size must keep that address
  // aligned for any ordinary type.
  static_assert(sizeof(Header) % alignof(std::max_align_t) == 0);

  GumboBlocks() = default;
  GumboBlocks(const GumboBlocks&) = delete;
  GumboBlocks& operator=(const GumboBlocks&) = delete;
  ~GumboBlocks() {
    while (head.next != &head) {
      Header* h = head.next;
      unlink(h);
      std::free(h);
    }
  }

  static void unlink(Header* h) {
    h->prev->next = h->next;
    h->next->prev = h->prev;
  }

  // Links the new block in directly after `head` and returns the address past its header.
  static void* allocate(void* userdata, std::size_t size) {
    auto* self = static_cast<GumboBlocks*>(userdata);
    auto* h = static_cast<Header*>(std::malloc(sizeof(Header) + size));
    if (!h) std::abort();  // the parser has no way to report exhaustion
    h->next = self->head.next;
    h->prev = &self->head;
    self->head.next->prev = h;
    self->head.next = h;
    return h + 1;
  }

  static void deallocate(void*, void* ptr) {
    if (!ptr) return;
    // Steps back over the header that allocate() put before the block. Unlinking before the free
    // keeps the destructor from freeing it twice.
    Header* h = static_cast<Header*>(ptr) - 1;
    unlink(h);
    std::free(h);
  }

  // A circular list with `head` as sentinel: an empty list points at itself, so unlink needs no
  // null checks. Blocks point back at this address, which is why copying is deleted.
  Header head{&head, &head};
};

bool is_tag_end(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == '/' || c == '>';
}

std::string element_name(const GumboElement& e) {
  std::string name;
  if (e.tag != GUMBO_TAG_UNKNOWN) {
    name = gumbo_normalized_tagname(e.tag);
  } else {
    // Gumbo has no name for an unknown tag, so it is read from the source text: `<X-Card class=a>`
    // gives "x-card". The piece points into the input, which must still be alive.
    GumboStringPiece piece = e.original_tag;
    if (piece.length > 0) gumbo_tag_from_original_text(&piece);
    for (std::size_t i = 0; i < piece.length && !is_tag_end(piece.data[i]); ++i) {
      const char c = piece.data[i];
      name += util::ascii_lower(c);
    }
    if (name.empty()) name = "unknown";
  }
  // SVG names with capitals are restored from lower case, as in "foreignobject" to
  // "foreignObject"; a null result means the name needs no change.
  if (e.tag_namespace == GUMBO_NAMESPACE_SVG) {
    const GumboStringPiece piece{name.data(), name.size()};
    if (const char* adjusted = gumbo_normalize_svg_tagname(&piece)) name = adjusted;
  }
  return name;
}

// Gumbo keeps the prefix as a namespace and the local name apart, so they are joined again. A
// plain "xmlns" stays as it is, while "xlink" in that namespace becomes "xmlns:xlink".
std::string attribute_name(const GumboAttribute& a) {
  switch (a.attr_namespace) {
    case GUMBO_ATTR_NAMESPACE_XLINK:
      return std::string("xlink:") + a.name;
    case GUMBO_ATTR_NAMESPACE_XML:
      return std::string("xml:") + a.name;
    case GUMBO_ATTR_NAMESPACE_XMLNS:
      return std::strcmp(a.name, "xmlns") == 0 ? "xmlns" : std::string("xmlns:") + a.name;
    case GUMBO_ATTR_NAMESPACE_NONE:
      break;
  }
  return a.name;
}

Namespace to_namespace(GumboNamespaceEnum ns) {
  switch (ns) {
    case GUMBO_NAMESPACE_SVG:
      return Namespace::Svg;
    case GUMBO_NAMESPACE_MATHML:
      return Namespace::MathMl;
    case GUMBO_NAMESPACE_HTML:
      break;
  }
  return Namespace::Html;
}

const GumboVector* children_of(const GumboNode* g) {
  switch (g->type) {
    case GUMBO_NODE_DOCUMENT:
      return &g->v.document.children;
    case GUMBO_NODE_ELEMENT:
    case GUMBO_NODE_TEMPLATE:
      return &g->v.element.children;
    default:
      return nullptr;
  }
}

// Copies the parser's tree below `from` into `doc` under `to`, one node at a
// time from an explicit stack.
void build_children(Document& doc, const GumboNode* from, Node& to) {
  std::vector<std::pair<const GumboNode*, Node*>> pending;
  const auto push_children = [&pending](const GumboNode* g, Node* parent) {
    const GumboVector* kids = children_of(g);
    if (!kids) return;
    // Pushed last to first, so the first child is popped first and siblings are appended in source
    // order. Counting from `length` down to 1 keeps the unsigned index from wrapping below zero.
    for (unsigned i = kids->length; i > 0; --i)
      pending.emplace_back(static_cast<const GumboNode*>(kids->data[i - 1]), parent);
  };
  push_children(from, &to);
  while (!pending.empty()) {
    auto [g, parent] = pending.back();
    pending.pop_back();
    Node* node = nullptr;
    switch (g->type) {
      case GUMBO_NODE_ELEMENT:
      case GUMBO_NODE_TEMPLATE: {
        const GumboElement& e = g->v.element;
        node = &doc.create_element(element_name(e), to_namespace(e.tag_namespace));
        node->attributes().reserve(e.attributes.length);
        for (unsigned i = 0; i < e.attributes.length; ++i) {
          const auto* a = static_cast<const GumboAttribute*>(e.attributes.data[i]);
          // The prefix is added before the duplicate check, so names are compared in their final
          // form and the first one wins.
          std::string name = attribute_name(*a);
          // A NUL in a name leaves the parser an empty one; it cannot be written back.
          if (name.empty() || node->has_attr(name)) continue;
          node->attributes().push_back({std::move(name), a->value});
        }
        break;
      }
      case GUMBO_NODE_TEXT:
      case GUMBO_NODE_WHITESPACE:
      case GUMBO_NODE_CDATA:
        node = &doc.create_text(g->v.text.text);
        break;
      case GUMBO_NODE_COMMENT:
        node = &doc.create_comment(g->v.text.text);
        break;
      case GUMBO_NODE_DOCUMENT:
        continue;
    }
    parent->append_child(*node);
    // Children go on top of the stack, above the node's later siblings, so nodes are created in
    // document order.
    push_children(g, node);
  }
}

Document parse(std::string_view html, bool fragment, bool in_order_first) {
  if (in_order_first) {
    if (std::optional<Document> built = in_order::build_document(html)) return std::move(*built);
  }
  const std::optional<std::string> limited = nesting::limit_depth(html);
  // `html` now views the string inside `limited`, which therefore has to live until the tree has
  // been copied.
  if (limited) html = *limited;

  // Declared before the parse and released on return, after build_children has copied names,
  // values and text into `doc`.
  GumboBlocks blocks;
  GumboOptions options = kGumboDefaultOptions;
  options.allocator = &GumboBlocks::allocate;
  options.deallocator = &GumboBlocks::deallocate;
  options.userdata = &blocks;
  options.max_errors = 0;  // errors are not used; recording them costs time and memory
  if (fragment) {
    options.fragment_context = GUMBO_TAG_BODY;
    options.fragment_namespace = GUMBO_NAMESPACE_HTML;
  }
  GumboOutput* output = gumbo_parse_with_options(&options, html.data(), html.size());

  Document doc;
  if (fragment) {
    // Starts below the parser's root element, so that wrapper does not appear in the result.
    build_children(doc, output->root, doc.root());
  } else {
    const GumboDocument& d = output->document->v.document;
    // Gumbo records the doctype as fields of the document, not as a child, so its node is made
    // here, ahead of the children.
    if (d.has_doctype) doc.root().append_child(doc.create_doctype(d.name));
    build_children(doc, output->document, doc.root());
  }
  // `blocks` frees the parse tree without calling the parser's destroy.
  return doc;
}

}  // namespace

Document parse_document(std::string_view html) { return parse(html, false, true); }
Document parse_document_by_tree_builder(std::string_view html) { return parse(html, false, false); }
// Fragments go straight to the tree builder, because the in-order build produces whole documents.
Document parse_fragment(std::string_view html) { return parse(html, true, false); }

}  // namespace html::dom
