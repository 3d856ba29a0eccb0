/*
 * Writes an upload into a temporary file beside its target and renames it into place only on
 * Commit, through the Filesystem helpers. Open must come first, and WriteLine, Flush and Commit
 * return false without an open file. The first write error is kept in m_Failed with its errno;
 * later writes are skipped, and Commit then removes the temporary file instead of renaming it.
 */
#include "server/HXPUploadFile.h"

#include <unistd.h>

#include <cerrno>

#include "common/Filesystem.h"

HXPUploadFile::~HXPUploadFile() { Discard(); }

bool HXPUploadFile::Open(const std::string& path) {
    Discard();
    m_File = Filesystem::CreateTemporary(path, m_Temporary);
    if (m_File == nullptr) return false;
    m_Path = path;
    m_Failed = false;
    m_Error = 0;
    m_Bytes = 0;
    return true;
}

bool HXPUploadFile::WriteLine(const std::string& line) {
    if (m_File == nullptr) return false;
    if (!m_Failed &&
        (std::fwrite(line.data(), 1, line.size(), m_File) != line.size() || std::fputc('\n', m_File) == EOF)) {
        m_Failed = true;
        m_Error = errno;
    }
    m_Bytes += line.size() + 1;
    return !m_Failed;
}

bool HXPUploadFile::Flush() {
    if (m_File == nullptr) return false;
    if (!m_Failed && std::fflush(m_File) != 0) {
        m_Failed = true;
        m_Error = errno;
    }
    return !m_Failed;
}

bool HXPUploadFile::Commit() {
    if (m_File == nullptr) return false;
    std::FILE* file = m_File;
    m_File = nullptr;
    // errno is cleared so that a failed step which sets none reports EIO rather than an older
    // value.
    errno = 0;
    const bool written =
        !m_Failed && std::fflush(file) == 0 && std::ferror(file) == 0 && fsync(fileno(file)) == 0;
    if (!written) {
        // An earlier write error keeps its own number.
        if (!m_Failed) m_Error = errno != 0 ? errno : EIO;
        m_Failed = true;
        Filesystem::DiscardTemporary(file, m_Temporary);
        return false;
    }
    if (Filesystem::CommitTemporary(file, m_Temporary, m_Path)) return true;
    m_Error = errno;
    return false;
}

void HXPUploadFile::Discard() {
    if (m_File == nullptr) return;
    Filesystem::DiscardTemporary(m_File, m_Temporary);
    m_File = nullptr;
}
