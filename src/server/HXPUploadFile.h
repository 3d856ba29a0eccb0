#pragma once
// The file of a remote upload. Lines go to a temporary file of its own beside
// the target (Filesystem::CreateTemporary); only Commit renames it into place,
// so an upload that is abandoned or fails half-way leaves an existing file
// whole, and two writers of one file never share a temporary.

#include <cstddef>
#include <cstdio>
#include <string>

class HXPUploadFile {
public:
    // Far above any program or configuration file; a client cannot fill the disk.
    static constexpr std::size_t MaxBytes = 32u * 1024u * 1024u;

    HXPUploadFile() = default;
    // An open upload that was never committed is discarded.
    ~HXPUploadFile();
    HXPUploadFile(const HXPUploadFile&) = delete;
    HXPUploadFile& operator=(const HXPUploadFile&) = delete;

    // Discards any open upload, then opens the temporary file; false when it cannot be created.
    bool Open(const std::string& path);
    bool IsOpen() const { return m_File != nullptr; }
    // Appends the bytes and a newline; false once a write failed.
    bool WriteLine(const std::string& line);
    // Writes what is buffered, so the temporary file can be read; false once a write failed.
    bool Flush();
    // Flushes, syncs and renames into place; false (temporary removed) when any step failed,
    // with the system's error number in Error().
    bool Commit();
    int Error() const { return m_Error; }
    // Closes and removes the temporary file; the target stays as it was.
    void Discard();
    const std::string& Path() const { return m_Path; }
    // Bytes written so far, newlines included.
    std::size_t Bytes() const { return m_Bytes; }
    // The temporary file while open (empty otherwise), for checks before Commit.
    const std::string& TemporaryPath() const { return m_Temporary; }

private:
    std::FILE* m_File = nullptr;
    std::string m_Path;
    std::string m_Temporary;
    bool m_Failed = false;
    int m_Error = 0;
    std::size_t m_Bytes = 0;
};
