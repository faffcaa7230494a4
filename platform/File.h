// Read-only package file: open, length, seek, read, close. Buffered by the C library; the
// update loops read at most 46 bytes at a time, so the buffer is what keeps them cheap.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace plat {

class CFile {
  public:
    CFile() = default;
    ~CFile() { Close(); }
    CFile(const CFile&) = delete;
    CFile& operator=(const CFile&) = delete;

    // Opens for reading. Returns false (and leaves the object closed) when it cannot.
    bool Open(const std::wstring& path);
    bool IsOpen() const { return m_file != nullptr; }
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

  private:
    std::FILE* m_file = nullptr;
};

}  // namespace plat
