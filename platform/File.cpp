/*
 * Opens files for reading through a native handle or descriptor, checks on it what kind of file
 * was opened, and only then wraps it in the C stream that the other methods share. Sequential
 * reads go through that stream, while positioned reads bypass it on POSIX and borrow its position
 * on Windows. ReadWholeFile builds on Open, GetLength and Read: it checks the length first, then
 * reads to the end and checks again what it really got, since the file may change in between.
 * Failures come back as a return value, with a reason where there is one, rather than as
 * exceptions.
 */
#include "platform/File.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "platform/Trace.h"

namespace plat {

namespace {

#ifdef _WIN32
const char* HandleKind(DWORD type) {
    switch (type) {
        case FILE_TYPE_PIPE:
            return "a pipe";
        case FILE_TYPE_CHAR:
            return "a device";
        default:
            return "not a file on a disk";
    }
}
#else
const char* ModeKind(mode_t mode) {
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a regular file";
}
#endif

}  // namespace

bool CFile::Open(const std::wstring& path) {
    // An object can be reused: the earlier stream goes first, so every failing return below leaves
    // `m_file` null.
    Close();
    m_openError.clear();
#ifdef _WIN32
    // A pipe or a device would block a read for as long as its other end likes.
    HANDLE handle = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        m_openError = Format("cannot open it (Windows error %lu)", GetLastError());
        return false;
    }
    const DWORD type = GetFileType(handle);
    if (type != FILE_TYPE_DISK) {
        CloseHandle(handle);
        m_openError = Format("not a regular file (%s)", HandleKind(type));
        return false;
    }
    // On success the descriptor owns the handle, so the failure path further down closes only the
    // descriptor. Until then the handle has to be closed by itself.
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_RDONLY | _O_BINARY);
    if (fd < 0) {
        CloseHandle(handle);
        m_openError = "cannot open it (no file descriptor left)";
        return false;
    }
    // The stream takes over the descriptor in turn; from here the fclose in Close releases
    // everything.
    m_file = _fdopen(fd, "rb");
    if (!m_file) {
        _close(fd);
        m_openError = "cannot open it (out of memory)";
        return false;
    }
#else
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer, for good.
    const int fd = ::open(Narrow(path).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        m_openError = std::strerror(errno);
        return false;
    }
    // Asks the open descriptor, not the path: the file that is checked is then the one that is
    // read, even if the name is pointed elsewhere meanwhile.
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        // The reason is saved before the close, which may overwrite errno.
        m_openError = std::strerror(errno);
        ::close(fd);
        return false;
    }
    if (!S_ISREG(info.st_mode)) {
        m_openError = Format("not a regular file (%s)", ModeKind(info.st_mode));
        ::close(fd);
        return false;
    }
    // Regular files ignore the flag; clearing it keeps every later read a plain one.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags != -1) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    m_file = ::fdopen(fd, "rb");
    if (!m_file) {
        m_openError = std::strerror(errno);
        ::close(fd);
        return false;
    }
#endif
    return true;
}

// The C library allows setvbuf only before any other operation on the stream, so this belongs
// between Open and the first read or seek. On a closed file it does nothing.
void CFile::SetUnbuffered() {
    if (m_file) std::setvbuf(m_file, nullptr, _IONBF, 0);
}

void CFile::Close() {
    if (m_file) std::fclose(m_file);
    m_file = nullptr;
}

// A failed query also gives 0, so 0 does not prove the file is empty.
uint64_t CFile::GetLength() {
    if (!m_file) return 0;
#ifdef _WIN32
    const int64_t end = _filelengthi64(_fileno(m_file));
    return end < 0 ? 0 : static_cast<uint64_t>(end);
#else
    struct stat info {};
    if (::fstat(fileno(m_file), &info) != 0 || info.st_size < 0) return 0;
    return static_cast<uint64_t>(info.st_size);
#endif
}

bool CFile::Seek(uint64_t offset) {
    if (!m_file) return false;
#ifdef _WIN32
    return _fseeki64(m_file, static_cast<int64_t>(offset), SEEK_SET) == 0;
#else
    return fseeko(m_file, static_cast<off_t>(offset), SEEK_SET) == 0;
#endif
}

uint64_t CFile::GetPosition() {
    if (!m_file) return 0;
#ifdef _WIN32
    const int64_t pos = _ftelli64(m_file);
#else
    const off_t pos = ftello(m_file);
#endif
    // A failed query looks like the start of the file.
    return pos < 0 ? 0 : static_cast<uint64_t>(pos);
}

uint32_t CFile::Read(void* buffer, uint32_t count, bool* readError) {
    if (readError) *readError = false;
    if (!m_file) {
        if (readError) *readError = true;
        return 0;
    }
    const size_t got = std::fread(buffer, 1, count, m_file);
    // A short count alone may just be the end of the file; the stream's error flag tells the two
    // apart. It is cleared once reported, or a later short read that merely reaches the end would
    // be taken for a failure too.
    if (got < count && std::ferror(m_file)) {
        if (readError) *readError = true;
        std::clearerr(m_file);
    }
    return static_cast<uint32_t>(got);
}

uint32_t CFile::ReadAt(uint64_t offset, void* buffer, uint32_t count, bool* readError) {
    if (readError) *readError = false;
    if (!m_file) {
        if (readError) *readError = true;
        return 0;
    }
#ifdef _WIN32
    // The stream's own position is moved and put back afterwards, so on Windows this must not
    // overlap another read or seek on the same object.
    const int64_t keep = _ftelli64(m_file);
    if (_fseeki64(m_file, static_cast<int64_t>(offset), SEEK_SET) != 0) {
        if (readError) *readError = true;
        return 0;
    }
    const uint32_t got = Read(buffer, count, readError);
    if (keep >= 0) _fseeki64(m_file, keep, SEEK_SET);
    return got;
#else
    auto* bytes = static_cast<uint8_t*>(buffer);
    uint32_t got = 0;
    // One call in the normal case; a signal or a short read of a regular file only continues.
    while (got < count) {
        const ssize_t n =
            ::pread(fileno(m_file), bytes + got, count - got, static_cast<off_t>(offset + got));
        // A signal that arrived before any byte was read leaves `got` as it was, and the same
        // range is asked for again.
        if (n < 0 && errno == EINTR) continue;
        // Bytes that arrived before the failure still count: the caller can get a nonzero count
        // together with `readError`.
        if (n < 0) {
            if (readError) *readError = true;
            break;
        }
        if (n == 0) break;
        got += static_cast<uint32_t>(n);
    }
    return got;
#endif
}

WholeFile ReadWholeFile(const std::wstring& path, uint64_t limit) {
    WholeFile result;
    CFile file;
    if (!file.Open(path)) {
        // The status is still kCannotOpen, its default.
        result.error = file.OpenError();
        return result;
    }
    const uint64_t length = file.GetLength();
    if (length > limit) {
        result.status = WholeFile::Status::kTooLarge;
        result.length = length;
        return result;
    }
    auto bytes = std::make_shared<std::vector<uint8_t>>();
    // With a limit of 100, a file of 40 bytes gets a buffer of 41: the read after byte 40 returns
    // 0 and ends the loop without growing the buffer. A file of exactly 100 gets 100, and the loop
    // adds the probing byte.
    try {
        // One byte more than the file said, to see whether it has grown past the limit.
        bytes->resize(static_cast<size_t>(std::min(length, limit) + (length < limit ? 1 : 0)));
        constexpr uint32_t kBlock = 1u << 20;
        size_t got = 0;
        for (;;) {
            if (got == bytes->size()) {
                // The buffer is full. At limit + 1 bytes the file is proved too long and reading
                // stops; otherwise it grows by up to 1 MiB, but never beyond limit + 1, so a file
                // that keeps growing cannot take more memory than that.
                if (bytes->size() > limit) break;
                bytes->resize(static_cast<size_t>(
                    std::min<uint64_t>(uint64_t{bytes->size()} + kBlock, limit + 1)));
            }
            const uint32_t want =
                static_cast<uint32_t>(std::min<uint64_t>(kBlock, bytes->size() - got));
            bool readError = false;
            const uint32_t n = file.Read(bytes->data() + got, want, &readError);
            if (readError) {
                result.status = WholeFile::Status::kUnreadable;
                result.error = std::strerror(errno);
                return result;
            }
            // The end as the file has it now, which may come before `length` if it has shrunk.
            if (n == 0) break;
            got += n;
        }
        if (got > limit) {
            result.status = WholeFile::Status::kTooLarge;
            result.length = got;
            return result;
        }
        // Cuts off the probing byte and whatever the file did not fill.
        bytes->resize(got);
    } catch (const std::bad_alloc&) {
        result.status = WholeFile::Status::kUnreadable;
        // The number is the length the file reported at the start, not the count read so far.
        result.error =
            Format("not enough memory for its %llu bytes", static_cast<unsigned long long>(length));
        return result;
    }
    result.status = WholeFile::Status::kRead;
    result.length = bytes->size();
    // Handed over as a pointer to const; no changeable reference to the vector remains.
    result.bytes = std::move(bytes);
    return result;
}

}  // namespace plat
