// The dialog's texts the host's files quote, by their number in the string table. Boxes are
// told apart by their kind (plat::BoxKind), never by their text.
#pragma once

namespace term {

constexpr int kTextTitle = 6;
constexpr int kTextUpdateButton = 12;

}  // namespace term
