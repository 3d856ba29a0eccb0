#pragma once
// A small file system mounted over a folder, holding what the folder held: a filler file
// takes the last byte, and removing it gives the space back. Mounting needs the right to;
// where it is missing, Mounted() is false and the test skips.

#include <sys/mount.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

namespace FullDiskTest {

class FullFolder {
public:
    explicit FullFolder(const std::string& folder) : folder(folder), saved(folder + ".saved") {
        namespace fs = std::filesystem;
        fs::copy(folder, saved, fs::copy_options::recursive);
        if (mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=1m") != 0) {
            error = errno;
        } else {
            mounted = true;
            fs::copy(saved, folder, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
        }
    }
    ~FullFolder() {
        // Detached: a file a program still holds open must not keep the folder.
        if (mounted) umount2(folder.c_str(), MNT_DETACH);
        std::error_code ignored;
        std::filesystem::remove_all(saved, ignored);
    }
    FullFolder(const FullFolder&) = delete;
    FullFolder& operator=(const FullFolder&) = delete;

    bool Mounted() const { return mounted; }
    int Error() const { return error; }
    void Fill() const {
        std::FILE* filler = std::fopen((folder + "/filler").c_str(), "w");
        if (filler == nullptr) return;
        const std::string block(1024, 'x');
        while (std::fwrite(block.data(), 1, block.size(), filler) == block.size() && std::fflush(filler) == 0) {
        }
        // The last bytes a partly written block left.
        while (std::fputc('x', filler) != EOF && std::fflush(filler) == 0) {
        }
        std::fclose(filler);
    }
    void Free() const { std::remove((folder + "/filler").c_str()); }

private:
    std::string folder;
    std::string saved;
    bool mounted = false;
    int error = 0;
};

}  // namespace FullDiskTest
