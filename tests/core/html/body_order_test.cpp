/*
 * Plays short sequences of tags and text against the stack of open elements and compares what is
 * left open, or the fact of a refusal. One helper takes the caller's part: it asks the stack what
 * a tag entails, then carries out the answer with its own pops and pushes.
 */
#include "core/html/body_order.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace core_html_body_order_test {

namespace {

using html::body_order::Stack;

// Runs space-separated steps ("<td>", "</tr>", "text", "_" for white space)
// and returns the open elements after them, or "refused" at the first step
// the stack does not take.
std::string run(const std::string& steps) {
  Stack stack;
  std::istringstream in(steps);
  std::string step;
  while (in >> step) {
    if (step[0] != '<') {
      if (!stack.takes_text(step == "_")) return "refused";
      continue;
    }
    const bool end = step[1] == '/';
    // For "</tr>" the name starts at 2 and has 5 - 3 = 2 characters, for "<td>" it starts at 1 and
    // has 4 - 2 = 2. A step has to be a bare tag, without attributes.
    const std::string name = step.substr(end ? 2 : 1, step.size() - (end ? 3 : 2));
    const auto element = html::body_order::classify(name);
    if (!element) return "refused";
    const auto result = end ? stack.end_tag(*element, name) : stack.start_tag(*element);
    if (!result) return "refused";
    // Closing comes before implying, and the element itself goes on last. With "<table> <col>
    // <tr>" the colgroup is popped, then tbody and tr are pushed.
    for (std::size_t k = 0; k < result->close; ++k) stack.pop();
    for (std::uint8_t k = 0; k < result->implied_count; ++k)
      stack.push(result->implied[k], html::body_order::name_of(result->implied[k].id));
    if (!end && !html::body_order::is_void(element->kind)) stack.push(*element, name);
  }
  std::string out;
  // An empty stack gives "", which the row closing its outermost table expects, so it can't be
  // confused with "refused".
  for (std::size_t k = 0; k < stack.size(); ++k)
    out += (k ? " " : "") + std::string(stack.name_at(k));
  return out;
}

TEST(BodyOrderTest, TablesAndListsCloseAndImplyAsTheTreeBuilderDoes) {
  struct Row {
    const char* steps;
    const char* open;
  };
  // Close pairs mark the border: a <p> left open in a cell is closed by the next <tr>, while a
  // <div> in its place is refused.
  const Row rows[] = {
      {"<table> <td>", "table tbody tr td"},
      {"<table> <col> <col>", "table colgroup"},
      {"<table> <col> <tr>", "table tbody tr"},
      {"<table> <tr> <td> text <td>", "table tbody tr td"},
      {"<table> <tr> <td> <p> <tr>", "table tbody tr"},
      {"<table> <caption> text <tr>", "table tbody tr"},
      {"<table> <tbody> <tr> <td> <thead>", "table thead"},
      {"<table> <tr> <td> <p> </td>", "table tbody tr"},
      {"<table> <tr> <td> <p> </table>", ""},
      {"<table> _ <tr> _ </tr> _", "table tbody"},
      {"<table> <tr> <td> <table> <td> </table>", "table tbody tr td"},
      {"<dl> <dt> text <dd>", "dl dd"},
      {"<dl> <dt> <p> <dd>", "dl dd"},
      {"<ul> <li> <p> <li>", "ul li"},
      {"<x-card> <o:p> </o:p>", "x-card"},
      // What the tree builder would rearrange.
      {"<table> <tr> <td> <em> </table>", "refused"},
      {"<table> <tr> <td> <div> <tr>", "refused"},
      {"<table> text", "refused"},
      {"<table> <b>", "refused"},
      {"<table> <table>", "refused"},
      {"<p> <table>", "refused"},
      {"<td>", "refused"},
      {"</table>", "refused"},
      {"<table> <tr> <td> </th>", "refused"},
      {"<table> <tr> </thead>", "refused"},
      {"<dl> <dt> <span> <dd>", "refused"},
      {"<div> <table> <td> </div>", "refused"},
      {"<a> <table> <td> <a>", "refused"},
      {"<table> <tr> <td> </body>", "refused"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.steps);
    EXPECT_EQ(run(row.steps), row.open);
  }
}

}  // namespace

}  // namespace core_html_body_order_test
