// The project's documents keep their tables readable: a cell says what a thing is in a sentence
// or two and where to read on, and the behaviour goes into a section of its own or into the
// class's header. A cell that grows past kMaxCellWords fails here, named by its file and line.
// Benchmark results (bench/results.md) are written by the benchmarks, not by hand, and are left
// out.

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxCellWords = 80;

// The cells of a table row: split at each `|` that stands neither inside backquotes nor after a
// backslash, the outer two dropped.
std::vector<std::string> Cells(const std::string& row) {
  std::vector<std::string> cells;
  std::string cell;
  bool quoted = false;
  const std::size_t begin = row.find('|');
  for (std::size_t i = begin + 1; i < row.size(); ++i) {
    const char c = row[i];
    if (c == '`') {
      quoted = !quoted;
    } else if (c == '\\' && i + 1 < row.size()) {
      cell += row[++i];
      continue;
    } else if (c == '|' && !quoted) {
      cells.push_back(cell);
      cell.clear();
      continue;
    }
    cell += c;
  }
  return cells;
}

std::size_t Words(const std::string& text) {
  std::istringstream words(text);
  std::size_t count = 0;
  for (std::string word; words >> word;) {
    ++count;
  }
  return count;
}

struct Cell {
  int line = 0;
  std::size_t words = 0;
  std::string text;
};

// Every cell of every table of a Markdown text; rows inside fenced blocks are no table.
std::vector<Cell> TableCells(const std::string& document) {
  std::vector<Cell> found;
  std::istringstream lines(document);
  std::string line;
  bool fenced = false;
  for (int number = 1; std::getline(lines, line); ++number) {
    const std::size_t first = line.find_first_not_of(' ');
    if (first == std::string::npos) {
      continue;
    }
    if (line.compare(first, 3, "```") == 0) {
      fenced = !fenced;
      continue;
    }
    if (fenced || line[first] != '|') {
      continue;
    }
    for (const std::string& text : Cells(line)) {
      found.push_back({number, Words(text), text});
    }
  }
  return found;
}

TEST(DocTables, CellsAreSplitAsMarkdownSplitsThem) {
  const std::string fixture = "Intro with a | bar in prose.\n"
                              "\n"
                              "| key | what |\n"
                              "|---|---|\n"
                              "| `a|b` | one \\| two three |\n"
                              "  | indented | row |\n"
                              "```\n"
                              "| fenced | not a table |\n"
                              "```\n";
  const std::vector<Cell> cells = TableCells(fixture);
  ASSERT_EQ(cells.size(), 8u);
  EXPECT_EQ(cells[4].line, 5);
  EXPECT_EQ(cells[4].text, " `a|b` ");
  EXPECT_EQ(cells[5].text, " one | two three ");
  EXPECT_EQ(cells[5].words, 4u);
  EXPECT_EQ(cells[6].line, 6);
  EXPECT_EQ(cells[7].text, " row ");
}

std::vector<std::string> Documents() {
  const std::string source = QUILLMOOR_SOURCE_DIR;
  std::vector<std::string> documents = {"HACKING.md", "README.md", "bench/README.md",
                                        "fuzz/README.md"};
  for (const auto& entry : fs::directory_iterator(source + "/docs")) {
    if (entry.path().extension() == ".md") {
      documents.push_back("docs/" + entry.path().filename().string());
    }
  }
  return documents;
}

TEST(DocTables, EveryCellIsASentenceOrTwo) {
  std::size_t tables_cells = 0;
  for (const std::string& document : Documents()) {
    const std::string text =
        testsupport::ReadFile(std::string(QUILLMOOR_SOURCE_DIR) + "/" + document);
    ASSERT_FALSE(text.empty()) << document;
    for (const Cell& cell : TableCells(text)) {
      ++tables_cells;
      EXPECT_LE(cell.words, kMaxCellWords)
          << document << ":" << cell.line << ": a cell of " << cell.words
          << " words; say what it is and where to read on, and move the behaviour into a "
             "section or the class's header: "
          << cell.text.substr(0, 120) << "...";
    }
  }
  // The documents have tables (the threads, the settings), so the scan found cells.
  EXPECT_GT(tables_cells, 100u);
}

} // namespace
