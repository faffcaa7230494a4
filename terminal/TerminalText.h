// The dialog's texts the host's files recognise or quote, by their number in the string table.
#pragma once

namespace term {

constexpr int kTextConfirmStop = 2;
constexpr int kTextSuccess = 4;
constexpr int kTextNewFirmware = 5;
constexpr int kTextTitle = 6;
constexpr int kTextUpdateButton = 12;
constexpr int kTextInstructions = 14;

}  // namespace term
