// Read-only package file: open, length, seek, read, positioned read, close.
//
// Open takes regular files only, and decides that without blocking: a FIFO, a device node or a
// directory chosen as the package is refused at once with a reason, instead of leaving the
// worker stuck in open() or read() where no stop request can reach it.
//
// ReadWholeFile takes a file whole into memory, through the same Open: what the program checks
// and what it then writes are one set of bytes, whatever happens to the file meanwhile.
//
// Sequential reads are buffered by the C library (the update loops read at most 46 bytes at a
// time, so the buffer is what keeps them cheap). ReadAt is a positioned read that leaves the
// sequential position alone: one system call per call on POSIX (pread).
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace plat {

class CFile {
  public:
    CFile() = default;
    ~CFile() { Close(); }
    CFile(const CFile&) = delete;
    CFile& operator=(const CFile&) = delete;

    // Opens a regular file for reading. Returns false (and leaves the object closed) when it
    // cannot, or when `path` names anything but a regular file; OpenError() then says why.
    bool Open(const std::wstring& path);
    bool IsOpen() const { return m_file != nullptr; }
    // Why the last Open failed ("not a regular file (a FIFO)", "No such file or directory").
    const std::string& OpenError() const { return m_openError; }
    // Turns the C library's buffering off: for reads that hop from header to header, where a
    // buffer would pull a whole block from the disk for every 28 bytes used.
    void SetUnbuffered();
    void Close();
    // Length in bytes, or 0 when closed.
    uint64_t GetLength();
    // Seeks from the start. Returns false on failure.
    bool Seek(uint64_t offset);
    uint64_t GetPosition();
    // Reads up to `count` bytes; returns the count read (0 at the end of the file).
    // Sets `readError` when the read failed rather than reaching the end.
    uint32_t Read(void* buffer, uint32_t count, bool* readError = nullptr);
    // Reads up to `count` bytes at `offset` without moving the position Read uses. Returns the
    // count read (short at the end of the file); sets `readError` when the read failed.
    uint32_t ReadAt(uint64_t offset, void* buffer, uint32_t count, bool* readError = nullptr);

  private:
    std::FILE* m_file = nullptr;
    std::string m_openError;
};

// A file's bytes as read once; shared, never changed, so that every reader sees the same ones.
using FileBytes = std::shared_ptr<const std::vector<uint8_t>>;

struct WholeFile {
    enum class Status {
        kRead,        // `bytes` holds the file
        kCannotOpen,  // `error`: CFile::OpenError (a FIFO, a device or a folder among them)
        kTooLarge,    // longer than the limit (`length`, or more once it grew); nothing kept
        kUnreadable,  // a read failed (`error`), or the memory for it could not be had
    };
    Status status = Status::kCannotOpen;
    FileBytes bytes;
    uint64_t length = 0;  // the bytes read, or for kTooLarge at least this many
    std::string error;
};
// Reads the regular file at `path` whole, refusing it without reading it when it holds more
// than `limit` bytes. A file that grows while it is read is refused as too large; one that
// shrinks is read as far as it goes.
WholeFile ReadWholeFile(const std::wstring& path, uint64_t limit);

}  // namespace plat
