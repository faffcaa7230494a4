// Why an update failed, in the user's language: the reasons the boot-loader flashing and the
// application-mode session put after the failure text, kept in one table (reason_texts.inc)
// in English and Chinese, as res/texts.inc keeps the window's texts. Chinese exactly when the
// user's interface language is Chinese (PRC), as LoadText decides, asked afresh at every call.
#pragma once

#include <cstdint>
#include <string>

enum class Reason : int {
#define ORV_REASON(id, en, zh) id,
#include "app/reason_texts.inc"
#undef ORV_REASON
    kCount
};

// printf-style: both languages of an entry take the same conversions in the same order.
std::string ReasonText(Reason id, ...);
// The English and the Chinese format (tests, and the check that both take the same arguments).
const char* ReasonEn(Reason id);
const char* ReasonZh(Reason id);
