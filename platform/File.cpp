#include "platform/File.h"

#include "platform/Trace.h"

namespace plat {

bool CFile::Open(const std::wstring& path) {
    Close();
#ifdef _WIN32
    m_file = _wfopen(path.c_str(), L"rb");
#else
    m_file = std::fopen(Narrow(path).c_str(), "rb");
#endif
    return m_file != nullptr;
}

void CFile::SetUnbuffered() {
    if (m_file) std::setvbuf(m_file, nullptr, _IONBF, 0);
}

void CFile::Close() {
    if (m_file) std::fclose(m_file);
    m_file = nullptr;
}

uint64_t CFile::GetLength() {
    if (!m_file) return 0;
    const uint64_t pos = GetPosition();
#ifdef _WIN32
    if (_fseeki64(m_file, 0, SEEK_END) != 0) return 0;
    const int64_t end = _ftelli64(m_file);
    _fseeki64(m_file, static_cast<int64_t>(pos), SEEK_SET);
#else
    if (fseeko(m_file, 0, SEEK_END) != 0) return 0;
    const off_t end = ftello(m_file);
    fseeko(m_file, static_cast<off_t>(pos), SEEK_SET);
#endif
    return end < 0 ? 0 : static_cast<uint64_t>(end);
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
    return pos < 0 ? 0 : static_cast<uint64_t>(pos);
}

uint32_t CFile::Read(void* buffer, uint32_t count, bool* readError) {
    if (readError) *readError = false;
    if (!m_file) {
        if (readError) *readError = true;
        return 0;
    }
    const size_t got = std::fread(buffer, 1, count, m_file);
    if (got < count && std::ferror(m_file)) {
        if (readError) *readError = true;
        std::clearerr(m_file);
    }
    return static_cast<uint32_t>(got);
}

}  // namespace plat
