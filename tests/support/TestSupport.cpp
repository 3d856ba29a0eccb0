/*
 * Provides the shared test helpers: a scratch directory that is the working directory and the log
 * root while it lives, whole-file reading and writing with fixture copying, two ways of occupying
 * a TCP port, and a file-size limit that makes writes fail. Each holder class takes its resource
 * in the constructor and gives it back in the destructor, so a test scopes the effect by the
 * object's lifetime.
 */
#include "support/TestSupport.h"

#include "common/LogSingleton.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <climits>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <unistd.h>

namespace TestSupport {

// The current directory is saved before the chdir so the destructor can return to it; if getcwd
// fails it stays empty and the destructor skips that step.
ScratchRoot::ScratchRoot(bool withData) {
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof(cwd)) != nullptr) m_PreviousCwd = cwd;
    // mkdtemp rewrites the trailing XXXXXX in place in the string's own buffer, which is why
    // tmpl.data() is passed and tmpl then becomes the path.
    std::string tmpl = (std::filesystem::temp_directory_path() / "korvella-test-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    m_Path = tmpl;
    if (withData) std::filesystem::create_directories(m_Path + "/Data");
    if (chdir(m_Path.c_str()) != 0) throw std::runtime_error("chdir failed");
    // The old log root is saved before it is replaced; the new one ends in a slash, unlike Path().
    m_PreviousRoot = LogSingleton::instance()->get_rootPath();
    LogSingleton::instance()->SetRootPath(m_Path + "/");
}

// Undoes the constructor in reverse order: log root, working directory, then the tree; the
// error_code overload keeps remove_all from throwing out of a destructor.
ScratchRoot::~ScratchRoot() {
    LogSingleton::instance()->SetRootPath(m_PreviousRoot);
    if (!m_PreviousCwd.empty() && chdir(m_PreviousCwd.c_str()) != 0) {
        // Nothing sensible to do in a destructor; the next test sets its own.
    }
    std::error_code ec;
    std::filesystem::remove_all(m_Path, ec);
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Any existing file is truncated; the parents are created first because ofstream creates no
// directories.
void WriteFile(const std::string& path, const std::string& content) {
    std::filesystem::path p(path);
    if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

// The fixture directory comes from the compile-time macro KORVELLA_FIXTURES_DIR.
std::string FixturePath(const std::string& fixture) {
    return std::string(KORVELLA_FIXTURES_DIR) + "/" + fixture;
}

void CopyFixture(const std::string& fixture, const std::string& target) {
    WriteFile(target, ReadFile(FixturePath(fixture)));
}

// Port 0 lets the system pick; getsockname reads back the port actually bound. On any failed step
// the socket is closed and Port() stays 0.
HeldPort::HeldPort(int port) : m_Fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    socklen_t length = sizeof(address);
    const int reuse = 1;
    if (m_Fd < 0 || setsockopt(m_Fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse)) != 0 ||
        bind(m_Fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        getsockname(m_Fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (m_Fd >= 0) close(m_Fd);
        m_Fd = -1;
        return;
    }
    m_Port = ntohs(address.sin_port);
}

HeldPort::~HeldPort() {
    if (m_Fd >= 0) close(m_Fd);
}

// Bound on INADDR_ANY, port 0, and listening with a backlog of 1; unlike HeldPort there is no
// SO_REUSEADDR, so a server's bind to this port fails.
TakenPort::TakenPort() : m_Fd(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t length = sizeof(address);
    if (m_Fd < 0 || bind(m_Fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(m_Fd, 1) != 0 ||
        getsockname(m_Fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        Release();
        return;
    }
    m_Port = ntohs(address.sin_port);
}

TakenPort::~TakenPort() { Release(); }

// Setting m_Fd to -1 makes a later call, including the destructor's, do nothing.
void TakenPort::Release() {
    if (m_Fd >= 0) close(m_Fd);
    m_Fd = -1;
}

// SIGXFSZ is ignored so that a write past the limit fails with an error instead of ending the
// process; only the soft limit drops to 8 bytes, and the signal stays ignored after the
// destructor.
FileSizeLimit::FileSizeLimit() {
    signal(SIGXFSZ, SIG_IGN);
    getrlimit(RLIMIT_FSIZE, &m_Saved);
    rlimit small = m_Saved;
    small.rlim_cur = 8;
    setrlimit(RLIMIT_FSIZE, &small);
}

FileSizeLimit::~FileSizeLimit() { setrlimit(RLIMIT_FSIZE, &m_Saved); }

}  // namespace TestSupport
