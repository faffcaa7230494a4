// Text laid out for a terminal's width, in columns as the terminal shows them (a Chinese
// character takes two): paragraphs wrapped between words, and tables that narrow or fold.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace term {

// `text` as one paragraph: its line ends, and the blanks that indent the line after one, are
// taken as one space between two words, and as nothing beside a Chinese character (Chinese
// puts no space between words).
std::string Joined(const std::string& text);

// `text` (one paragraph) wrapped into lines of at most `width` columns: the first starts at
// column `firstColumn` (something stands before it), the others at `indent`, which is written
// out. Lines break at blanks and between Chinese characters (never before a closing or after an
// opening punctuation mark), never inside a word; a word longer than a whole line stands alone.
std::string Wrapped(const std::string& text, size_t firstColumn, size_t indent, size_t width);

// The headings of a table, from its heading line: the words between its runs of blanks.
std::vector<std::string> Headings(const std::string& line);

struct TableColumn {
    size_t minWidth = 0;  // where the terminal has room
    bool right = false;   // aligned to the right (numbers)
};

// A table's lines within `width` columns (0: no limit). Where the table fits as it is laid out
// with room, it is that; where it does not, its columns narrow to their widest cell and one blank
// between them; where even that does not fit, each row folds into one line per column,
// "heading  value", the rows one blank line apart.
std::vector<std::string> TableLines(const std::vector<std::string>& headings,
                                    const std::vector<TableColumn>& columns,
                                    const std::vector<std::vector<std::string>>& rows,
                                    size_t separator, size_t width);

}  // namespace term
