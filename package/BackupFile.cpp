/*
 * Builds a package from the firmware parts read for a backup and stores it on disk with a SHA-256
 * file beside it. BuildBackupPackage only produces bytes; SaveBackup takes bytes and a path, and
 * puts both files in place through PlaceFile, which works on a temporary file until its content is
 * confirmed. The writer can be replaced, with WriteFileBytes as the default. Failures come back as
 * text, and what was written so far is removed. PathTaken and BackupPathForPlace help with the
 * choice of a name, but SaveBackup calls neither.
 */
#include "package/BackupFile.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "package/PackageReader.h"
#include "package/PackageWriter.h"
#include "package/Sha256.h"
#include "platform/File.h"
#include "platform/Trace.h"

namespace pkg {

namespace {

// Goes through u8string so that the bytes are read as UTF-8 whatever the platform's narrow
// encoding is.
std::filesystem::path PathOf(const std::string& utf8) {
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string BaseName(const std::string& path) {
    const size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The error is dropped because the file may never have been created, and the caller already has
// the failure worth reporting.
void RemoveQuietly(const std::string& path) {
    std::error_code ignored;
    std::filesystem::remove(PathOf(path), ignored);
}

// A name beside `path` that no earlier run left: the process's own, so that two updates
// writing backups into one folder never share one.
std::string TemporaryNameFor(const std::string& path) {
    // The counter separates calls within one process, the clock ticks separate processes.
    // "/b/fw.bin" gives "/b/.fw.bin.part-1-" and the ticks in hex; staying in the same folder lets
    // the later rename work without crossing file systems.
    static std::atomic<unsigned> counter{0};
    const std::string base = BaseName(path);
    const std::string folder = path.substr(0, path.size() - base.size());
    const auto ticks = std::chrono::steady_clock::now().time_since_epoch().count();
    return folder + "." + base +
           plat::Format(".part-%u-%llx", ++counter, static_cast<unsigned long long>(ticks));
}

// Writes, reads back and compares, then renames: a backup that was cut (a full disk, a
// failing write the system did not report) never takes the name.
bool PlaceFile(const std::string& path, const std::vector<uint8_t>& bytes, const FileWriter& writer,
               std::string& error) {
    const std::string temporary = TemporaryNameFor(path);
    std::string why;
    if (!writer(temporary, bytes, why)) {
        RemoveQuietly(temporary);
        error = plat::Format("%s cannot be written (%s)", temporary.c_str(), why.c_str());
        return false;
    }
    const plat::WholeFile back = plat::ReadWholeFile(plat::Widen(temporary), bytes.size());
    if (back.status != plat::WholeFile::Status::kRead || !back.bytes || *back.bytes != bytes) {
        RemoveQuietly(temporary);
        error = plat::Format("%s did not read back as written (%s)", temporary.c_str(),
                             back.error.empty() ? "its bytes differ" : back.error.c_str());
        return false;
    }
    std::error_code renamed;
    // The rename replaces a file that already has this name; nothing here checks for one.
    std::filesystem::rename(PathOf(temporary), PathOf(path), renamed);
    if (renamed) {
        RemoveQuietly(temporary);
        error = plat::Format("%s cannot be renamed to %s (%s)", temporary.c_str(), path.c_str(),
                             renamed.message().c_str());
        return false;
    }
    return true;
}

}  // namespace

std::vector<uint8_t> BuildBackupPackage(const BackupContents& contents) {
    std::vector<ImageRecord> records;
    ImageRecord main;
    main.version = contents.main.version;
    main.address = contents.main.address;
    main.productId = contents.productId;
    main.deviceType = contents.deviceType;
    main.body = contents.main.bytes;
    records.push_back(main);
    if (contents.module) {
        // A package carries a module image only from this size on; the filler is a record of
        // a product no controller has, so no update ever writes it.
        const size_t now = kHeaderSize + main.body.size();
        // The filler makes up the difference, its own header included. With made-up sizes, a
        // header of 100, a minimum of 1000 and a main body of 300, `now` is 400 and the filler's
        // body 500, so the module's record starts at 1000. The test also keeps the unsigned
        // subtraction below from wrapping.
        if (now + kHeaderSize < kWirelessPackageMinSize) {
            ImageRecord filler;
            filler.productId = kBackupFillerProductId;
            filler.deviceType = 0xFF;
            filler.body.assign(kWirelessPackageMinSize - now - kHeaderSize, 0xFF);
            records.push_back(filler);
        }
        records.push_back(WirelessRecord(contents.module->version, contents.module->address,
                                         contents.module->bytes, 0xFF));
    }
    return BuildPackage(records);
}

bool WriteFileBytes(const std::string& path, const std::vector<uint8_t>& bytes,
                    std::string& error) {
    // Reset so that an older error is not reported as this one's; the stream may fail without
    // setting errno, hence the fallback text.
    errno = 0;
    std::ofstream file(PathOf(path), std::ios::binary | std::ios::trunc);
    if (file) {
        file.write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
        // Closed before the state is tested, since buffered bytes may reach the disk only now and
        // a failure then shows in the stream.
        file.close();
    }
    if (file) return true;
    error = errno != 0 ? std::strerror(errno) : "the write failed";
    return false;
}

bool PathTaken(const std::string& path) {
    std::error_code ignored;
    // Does not follow links, so a dangling link counts as taken. So does a path whose state cannot
    // be read, as only a definite "not found" leaves the name free.
    return std::filesystem::symlink_status(PathOf(path), ignored).type() !=
           std::filesystem::file_type::not_found;
}

std::string SumLine(const std::string& hex, const std::string& fileName) {
    // The line format that sha256sum -c reads. It holds the bare file name, so the two files can
    // be moved together.
    return hex + "  " + fileName + "\n";
}

SavedBackup SaveBackup(const std::string& path, const std::vector<uint8_t>& bytes,
                       const FileWriter& writer) {
    const FileWriter write = writer ? writer : FileWriter(WriteFileBytes);
    SavedBackup saved;
    Sha256 sum;
    // Taken over the bytes in memory; PlaceFile compares the file with these same bytes, so the
    // sum holds for the file too.
    sum.Update(bytes.data(), bytes.size());
    const std::string hex = HexDigest(sum.Final());
    if (!PlaceFile(path, bytes, write, saved.error)) return saved;
    const std::string line = SumLine(hex, BaseName(path));
    if (!PlaceFile(path + ".sha256", std::vector<uint8_t>(line.begin(), line.end()), write,
                   saved.error)) {
        // A backup without its sum would not be told apart from one cut short later on.
        RemoveQuietly(path);
        return saved;
    }
    saved.saved = true;
    saved.sha256 = hex;
    return saved;
}

std::string BackupPathForPlace(const std::string& path, const std::string& place) {
    std::string tag;
    for (char c : place) {
        // Other characters, such as the colon in "1-2:1.0", become underscores: "/b/fw.bin" then
        // gives "/b/fw-1-2_1.0.bin".
        const bool plain = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
                           (c >= 'A' && c <= 'Z') || c == '-' || c == '.';
        tag += plain ? c : '_';
    }
    const size_t slash = path.find_last_of("/\\");
    const size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
    const size_t dot = path.find_last_of('.');
    // A dot in a folder's name or at the start of the file's name begins no extension: "/a.d/fw"
    // and ".fw" get the tag at their end.
    if (dot == std::string::npos || dot <= nameStart) return path + "-" + tag;
    return path.substr(0, dot) + "-" + tag + path.substr(dot);
}

}  // namespace pkg
