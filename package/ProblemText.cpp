/*
 * Turns the recorded facts about a package problem into one English or Chinese sentence.
 * ProblemMessage puts the class of problem in front, ProblemDetail chooses the sentence by kind,
 * and RangeText supplies the part about flash addresses. The meaning of n0, n1 and n2 depends on
 * the kind, so whoever fills the facts and the case that prints them must agree. Both languages of
 * a sentence share one argument list, so their placeholders must keep the same types and order.
 */
#include "package/ProblemText.h"

#include "package/PackageCheck.h"
#include "platform/Trace.h"

namespace pkg {
namespace {

using ull = unsigned long long;
using Kind = ProblemFacts::Kind;

struct Pair {
    const char* en;
    const char* zh;
};

// The returned pointer stays good after a temporary Pair is gone, because the pairs here point at
// string literals.
const char* Pick(const Pair& pair, bool chinese) { return chinese ? pair.zh : pair.en; }

// Names the record for use inside a longer sentence, so it must be asked for in that sentence's
// language.
std::string Where(const ProblemFacts& f, bool chinese) {
    static constexpr Pair kWhere{"record %u (header at offset 0x%llx)",
                                 "记录 %u（头部位于偏移 0x%llx）"};
    // The index counts from 0 but readers count from 1: index 0 at offset 0 gives "record 1
    // (header at offset 0x0)". The cast matches %llx on platforms where uint64_t is unsigned long.
    return plat::Format(Pick(kWhere, chinese), f.index + 1, static_cast<ull>(f.headerOffset));
}

}  // namespace

std::string RangeText(ProblemFacts::Range range, uint32_t length, uint32_t address, bool chinese) {
    using Range = ProblemFacts::Range;
    switch (range) {
        case Range::kNone:
            break;
        case Range::kWirelessBit31Set:
            // Only the address matters here; the length is not printed.
            return plat::Format(
                Pick({"the wireless module's image address 0x%08x already has bit 31 set, which "
                      "the update sets itself",
                      "无线模块映像地址 0x%08x 已设置第 31 位，而该位应由更新自行设置"},
                     chinese),
                address);
        case Range::kWraps:
            return plat::Format(
                Pick({"the image of 0x%x bytes at flash address 0x%08x wraps past the top of the "
                      "address space",
                      "0x%x 字节的映像位于闪存地址 0x%08x，越过了地址空间的顶端"},
                     chinese),
                length, address);
        // Bit 31 is added to the module's address by the update, so the end can pass 32 bits:
        // 0x1000 bytes at 0x7ffff800 start at 0xfffff800 once it is set, and the last 0x800 bytes
        // would land from address 0 on.
        case Range::kWirelessReachesBit31:
            return plat::Format(
                Pick({"the wireless module's image of 0x%x bytes at flash address 0x%08x reaches "
                      "bit 31 and would wrap into the main chip's flash",
                      "0x%x 字节的无线模块映像位于闪存地址 0x%08x，到达第 31 位，"
                      "会回绕进主芯片的闪存"},
                     chinese),
                length, address);
        case Range::kReachesBit31:
            return plat::Format(
                Pick({"the image of 0x%x bytes at flash address 0x%08x reaches bit 31, where the "
                      "wireless module's flash is addressed",
                      "0x%x 字节的映像位于闪存地址 0x%08x，到达第 31 位，"
                      "而那是无线模块闪存的地址范围"},
                     chinese),
                length, address);
    }
    // Reached for kNone, which has nothing to say.
    return {};
}

// Some sentences start with "it" or "its" and lean on the lead from ProblemMessage to say what is
// meant; keep that in mind when showing a detail alone.
std::string ProblemDetail(const ProblemFacts& f, bool chinese) {
    switch (f.kind) {
        case Kind::kNone:
            break;
        case Kind::kCannotOpen:
            return plat::Format(
                Pick({"cannot read the package %s: %s", "无法读取固件包 %s：%s"}, chinese),
                f.text.c_str(), f.system.c_str());
        case Kind::kEmpty:
            return Pick({"the file is empty", "文件为空"}, chinese);
        case Kind::kShort:
            return plat::Format(Pick({"the file holds %llu bytes, less than one %u-byte image "
                                      "header",
                                      "文件只有 %llu 字节，不足一个 %u 字节的映像头"},
                                     chinese),
                                static_cast<ull>(f.n0), kHeaderSize);
        case Kind::kTooLarge:
            return plat::Format(Pick({"the file holds %llu bytes, more than a package's 32-bit "
                                      "offsets reach",
                                      "文件有 %llu 字节，超出固件包 32 位偏移所能到达的范围"},
                                     chinese),
                                static_cast<ull>(f.n0));
        case Kind::kTooManyRecords:
            // The record that broke the cap is number kMaxRecords + 1 counted from 1, and n0 is
            // where its header would begin.
            return plat::Format(
                Pick({"more than %u records (the %u-th would start at offset 0x%llx)",
                      "记录超过 %u 条（第 %u 条将从偏移 0x%llx 开始）"},
                     chinese),
                kMaxRecords, kMaxRecords + 1, static_cast<ull>(f.n0));
        case Kind::kStopped:
            // The temporary string from Where lives until the whole expression ends, so its
            // c_str() is valid throughout the Format call.
            return plat::Format(
                Pick({"the package check was stopped at %s", "固件包检查在%s处被停止"}, chinese),
                Where(f, chinese).c_str());
        case Kind::kUnreadableAt:
            // The optional text is added after formatting, so it appears as it stands in either
            // language and a percent sign in it is not read as a placeholder. When it is empty the
            // brackets go too.
            return plat::Format(
                       Pick({"the package could not be read at %s", "无法在%s处读取固件包"},
                            chinese),
                       Where(f, chinese).c_str()) +
                   (f.text.empty() ? std::string() : " (" + f.text + ")");
        case Kind::kCutHeader:
            return plat::Format(Pick({"it ends %u bytes into the %u-byte header of %s",
                                      "文件只有头部的 %u 字节（头部应有 %u 字节，属于%s）"},
                                     chinese),
                                static_cast<unsigned>(f.n0), kHeaderSize,
                                Where(f, chinese).c_str());
        case Kind::kCutRecord:
            // With n0 = 0x400, n1 = 0x11c and n2 = 0x200 the record wants bytes up to 0x51c, but
            // the file stops at 0x200. The first two are narrowed to fit %x, so they must be
            // 32-bit values.
            return plat::Format(Pick({"%s announces 0x%x bytes from offset 0x%x, but the file "
                                      "ends at 0x%llx",
                                      "%s声明有 0x%x 字节（从偏移 0x%x 起），但文件在 "
                                      "0x%llx 处结束"},
                                     chinese),
                                Where(f, chinese).c_str(), static_cast<unsigned>(f.n0),
                                static_cast<unsigned>(f.n1), static_cast<ull>(f.n2));
        case Kind::kCutWireless:
            // Unlike the case above, the start offset is printed at 64 bits, so the two format
            // strings cannot be swapped.
            return plat::Format(Pick({"the wireless module's %s announces 0x%x bytes from offset "
                                      "0x%llx, but the file ends at 0x%llx",
                                      "无线模块的%s声明有 0x%x 字节（从偏移 0x%llx 起），"
                                      "但文件在 0x%llx 处结束"},
                                     chinese),
                                Where(f, chinese).c_str(), static_cast<unsigned>(f.n0),
                                static_cast<ull>(f.n1), static_cast<ull>(f.n2));
        case Kind::kWirelessNoImage:
            // The leading bytes count against the length here: with 28 of them, a length of 0x1c
            // leaves zero bytes of image.
            return plat::Format(Pick({"the wireless module's %s has a length of 0x%x bytes, which "
                                      "does not end the file and leaves no image behind its %u "
                                      "leading bytes",
                                      "无线模块的%s长度为 0x%x 字节，既未到达文件末尾，"
                                      "其前导的 %u 字节之后也没有映像"},
                                     chinese),
                                Where(f, chinese).c_str(), static_cast<unsigned>(f.n0),
                                kWirelessLeadingBytes);
        case Kind::kRange:
            // For this kind n0 is the image length and n1 its flash address, not a file offset.
            // The range must be set as well, or the text would end right after the colon.
            return Where(f, chinese) + (chinese ? "：" : ": ") +
                   RangeText(f.range, static_cast<uint32_t>(f.n0), static_cast<uint32_t>(f.n1),
                             chinese);
        case Kind::kCutTail:
            // Here n0 is the size of the leftover tail and n1 the offset where it starts, the
            // reverse of what an offset-then-size reading would suggest.
            return plat::Format(Pick({"its last %llu bytes, from offset 0x%llx, form no whole "
                                      "record, and no wireless module's record comes before "
                                      "them, which a package of %u bytes or more carries",
                                      "其最后 %llu 字节（从偏移 0x%llx 起）不构成完整记录，且之前"
                                      "没有无线模块记录，而 %u 字节及以上的固件包都带有该记录"},
                                     chinese),
                                static_cast<ull>(f.n0), static_cast<ull>(f.n1),
                                kWirelessPackageMinSize);
    }
    return {};
}

std::string ProblemMessage(PackageProblem problem, const ProblemFacts& facts, bool chinese) {
    const char* lead = "";
    // ProblemText.h only forward-declares PackageProblem; naming its values here needs the full
    // definition from the includes above.
    switch (problem) {
        case PackageProblem::kNotAPackage:
            lead = chinese ? "不是固件包：" : "not a firmware package: ";
            break;
        case PackageProblem::kTruncated:
            lead = chinese ? "固件包不完整：" : "the package is truncated: ";
            break;
        case PackageProblem::kMalformed:
            lead = chinese ? "固件包格式错误：" : "the package is malformed: ";
            break;
        // Other classes get no lead, so their message is the detail alone.
        default:
            break;
    }
    // Each lead brings its own colon and spacing. kTruncated with kCutHeader and n0 = 12 starts
    // "the package is truncated: it ends 12 bytes into".
    return lead + ProblemDetail(facts, chinese);
}

}  // namespace pkg
