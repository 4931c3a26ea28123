// A mutable HTML tree built from the HTML5 parser's output, for the sanitiser,
// the media rewrites, feed discovery and the full-text extractor. A Document
// owns every node created in it, detached ones included, until it is destroyed;
// nodes never own each other, so no walk or destruction recurses and nesting
// depth is bounded by memory alone. A Document and its nodes belong to one
// thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace html::dom {

enum class NodeType : std::uint8_t { Document, Doctype, Element, Text, Comment };
enum class Namespace : std::uint8_t { Html, Svg, MathMl };

struct Attribute {
  // Lower-case for HTML elements; foreign attributes keep their adjusted case
  // ("viewBox") and namespaced ones their prefix ("xlink:href").
  std::string name;
  std::string value;  // character references decoded
  bool operator==(const Attribute&) const = default;
};

namespace detail {
struct Arena;
}

class Node {
 public:
  NodeType type() const { return type_; }
  // The node's number in its document: nodes are numbered 0, 1, 2, … as they
  // are created, so a walk can keep facts about them in a vector of
  // Document::node_count() entries instead of a map.
  std::uint32_t index() const { return index_; }
  bool is_element() const { return type_ == NodeType::Element; }
  bool is_text() const { return type_ == NodeType::Text; }
  // An HTML-namespace element with this (lower-case) name.
  bool is(std::string_view html_name) const {
    return type_ == NodeType::Element && ns_ == Namespace::Html && text_ == html_name;
  }

  // Elements: the local name, lower-case for HTML ("p", "my-widget") and in
  // adjusted case for SVG ("foreignObject"). Doctypes: the doctype name.
  const std::string& name() const { return text_; }
  Namespace ns() const { return ns_; }
  void set_name(std::string_view name) { text_ = name; }

  // Text and comment data.
  const std::string& data() const { return text_; }
  void set_data(std::string data) { text_ = std::move(data); }

  // Attributes in source order, names unique.
  const std::vector<Attribute>& attributes() const { return attributes_; }
  std::vector<Attribute>& attributes() { return attributes_; }
  // The attribute's value, or nullptr when the element has none by that name.
  const std::string* attr(std::string_view name) const;
  bool has_attr(std::string_view name) const { return attr(name) != nullptr; }
  // Replaces the value in place, or appends the attribute.
  void set_attr(std::string_view name, std::string_view value);
  // False when there was no such attribute.
  bool remove_attr(std::string_view name);

  Node* parent() const { return parent_; }
  Node* first_child() const { return first_child_; }
  Node* last_child() const { return last_child_; }
  Node* next_sibling() const { return next_; }
  Node* prev_sibling() const { return prev_; }
  // The first element child / next element sibling, or nullptr.
  Node* first_element_child() const;
  Node* next_element_sibling() const;

  // Document order (pre-order) within `scope`'s subtree, `scope` excluded:
  // the node after this one, or nullptr past the last. The second form skips
  // this node's descendants, which lets a walk remove the node it stands on
  // once it has taken the next one.
  Node* next_in(const Node& scope) const;
  Node* next_in_skipping_children(const Node& scope) const;

  // Tree edits. `child` must belong to the same document; it is detached
  // from its old place first. Each returns false and changes nothing when the
  // edit would be invalid: another document, a node that cannot have
  // children (text, comment, doctype), a cycle, or `ref` not a child here.
  bool append_child(Node& child) { return insert_before(child, nullptr); }
  bool insert_before(Node& child, Node* ref);  // ref nullptr appends
  // Unlinks this node (and its subtree) from its parent; it stays usable.
  void detach();
  // Puts `other` in this node's place and detaches this node.
  bool replace_with(Node& other);
  // Moves the children into this node's place and detaches this node.
  void unwrap();
  void remove_children();

  // Concatenated data of every descendant text node (this node's own data
  // for text and comments).
  std::string text_content() const;

 private:
  friend class Document;
  friend struct detail::Arena;
  Node(detail::Arena* arena, NodeType type, std::uint32_t index)
      : arena_(arena), type_(type), index_(index) {}

  bool can_contain(const Node& child) const;

  detail::Arena* arena_;
  NodeType type_;
  Namespace ns_ = Namespace::Html;
  std::uint32_t index_;
  std::string text_;  // element or doctype name, or character data
  std::vector<Attribute> attributes_;
  Node* parent_ = nullptr;
  Node* first_child_ = nullptr;
  Node* last_child_ = nullptr;
  Node* prev_ = nullptr;
  Node* next_ = nullptr;
};

class Document {
 public:
  // An empty document: a root node without children. A moved-from Document
  // may only be assigned to or destroyed.
  Document();
  Document(Document&&) noexcept;
  Document& operator=(Document&&) noexcept;
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;
  ~Document();

  // The document node. For a parsed fragment its children are the fragment's
  // top-level nodes (the context element itself is not in the tree).
  Node& root();
  const Node& root() const;

  // How many nodes the document has created, detached ones included: one
  // more than the highest Node::index().
  std::size_t node_count() const;

  // New detached nodes owned by this document.
  Node& create_element(std::string_view name, Namespace ns = Namespace::Html);
  Node& create_text(std::string_view data);
  Node& create_comment(std::string_view data);
  Node& create_doctype(std::string_view name);
  // A detached deep copy of `node`, which may belong to any document.
  Node& clone(const Node& node);

 private:
  std::unique_ptr<detail::Arena> arena_;
};

// Parses a whole page with the HTML5 algorithm (scripting disabled, so
// noscript content is markup). Nesting beyond html::nesting::kMaxDepth is
// flattened first, formatting elements reopened past their budget and the
// attributes of a tag past html::nesting::kMaxAttributes are dropped
// (html::nesting::limit_depth). Pages that build in source order are built
// straight from the tokens (html::in_order), the rest by the full tree
// builder; the tree is the same. Never fails: any text gives a document with
// html, head and body elements.
Document parse_document(std::string_view html);

// parse_document by the full tree builder alone, for comparing the two ways.
Document parse_document_by_tree_builder(std::string_view html);

// Parses article markup as the children of a body element, as the fragment
// parsing algorithm does ("<td>" outside a table is dropped, "<p>" closes an
// open paragraph). Never fails.
Document parse_fragment(std::string_view html);

// A range over `scope`'s descendants in document order, for reading walks.
// Advance past a node before detaching it (see Node::next_in).
class Descendants {
 public:
  class Iterator {
   public:
    Iterator(Node* node, const Node* scope) : node_(node), scope_(scope) {}
    Node& operator*() const { return *node_; }
    Iterator& operator++() {
      node_ = node_->next_in(*scope_);
      return *this;
    }
    bool operator!=(const Iterator& other) const { return node_ != other.node_; }

   private:
    Node* node_;
    const Node* scope_;
  };
  explicit Descendants(const Node& scope) : scope_(&scope) {}
  Iterator begin() const { return {scope_->first_child(), scope_}; }
  Iterator end() const { return {nullptr, scope_}; }

 private:
  const Node* scope_;
};

inline Descendants descendants(const Node& scope) { return Descendants(scope); }

}  // namespace html::dom
