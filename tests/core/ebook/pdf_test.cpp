/*
 * Builds small PDFs in memory and checks when shows_no_page reports a document without pages. Each
 * row's text passes through bytes_of into the function, and most rows come from pdf_of, which
 * numbers the objects and computes their offsets. True is expected only where a page tree is
 * visible and no page object is. A false answer therefore covers both a page that was found and a
 * file that can't be judged.
 */
#include "core/ebook/pdf.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace core_ebook_pdf_test {

namespace {

std::vector<std::uint8_t> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

// A PDF whose objects are `objects` (numbered from 1), with its cross-reference
// table and trailer as writers lay them out.
std::string pdf_of(const std::vector<std::string>& objects) {
  // This header is 9 bytes long, so object 1 starts at offset 9.
  std::string out = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    // Taken before the object is appended, so the offset points at its "N 0 obj" line.
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const std::size_t xref = out.size();
  // One more than the objects given, because entry 0 is the head of the free list.
  out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (const std::size_t at : offsets) {
    const std::string number = std::to_string(at);
    // Offset 9 is written as 0000000009; with the space before the line feed, each entry fills the
    // 20 bytes the format fixes.
    out += std::string(10 - number.size(), '0') + number + " 00000 n \n";
  }
  // The root is fixed as object 1, so the catalog must come first in `objects`.
  out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) +
         " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return out;
}

TEST(PdfShowsNoPageTest, OnlyAPageTreeInSightWithoutAPage) {
  // It points at object 2, so each row using it lists the page tree second.
  const std::string catalog = "<< /Type /Catalog /Pages 2 0 R >>";
  const struct {
    const char* name;
    std::string pdf;
    bool no_page;
  } rows[] = {
      {"an empty page tree", pdf_of({catalog, "<< /Type /Pages /Kids [] /Count 0 >>"}), true},
      {"written tight", pdf_of({"<</Type/Catalog/Pages 2 0 R>>", "<</Type/Pages/Kids[]/Count 0>>"}),
       true},
      {"one page",
       pdf_of({catalog, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
               "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] >>"}),
       false},
      {"one page written tight",
       pdf_of({"<</Type/Catalog/Pages 2 0 R>>", "<</Type/Pages/Kids[3 0 R]/Count 1>>",
               "<</Type/Page/Parent 2 0 R>>"}),
       false},
      {"a page on the next line",
       pdf_of({catalog, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
               "<< /Type\n/Page\n/Parent 2 0 R >>"}),
       false},
      // Compressed objects could hold the pages: nothing can be told.
      {"an object stream",
       pdf_of({catalog, "<< /Type /Pages /Kids [] /Count 0 >>",
               "<< /Type /ObjStm /N 1 /First 4 /Length 0 >>\nstream\n\nendstream"}),
       false},
      {"no page tree in sight", "%PDF-1.4\n" + std::string(2048, 'x'), false},
      {"other names that begin alike",
       pdf_of({catalog, "<< /Type /Pages /Kids [] /Count 0 >>",
               "<< /Type /PageLabels /Subtype /Type1 /Types /Page >>"}),
       true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(ebook::pdf::shows_no_page(bytes_of(row.pdf)), row.no_page);
  }
}

}  // namespace

}  // namespace core_ebook_pdf_test
