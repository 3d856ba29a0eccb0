/*
 * Each logged line is stamped with the time since start, copied into a ring that remote clients
 * read, and pushed into two LogLineQueues, then handed to an optional observer. One thread drains
 * the file queue, writing, counting and rotating logMessagesNN.txt files; another drains the
 * console queue to standard output and error. The constructor starts the console thread, fixes the
 * start time, starts the file thread, sets five files and rotates once to open the first. The
 * destructor ends the variable writer, drains and joins the file thread, syncs the file, then
 * gives the console two seconds.
 */
#include "common/LogSingleton.h"

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <unistd.h>

#include "common/Filesystem.h"

// Built before every other global object of the program, so that their
// constructors may log; destroyed after them for the same reason.
LogSingleton LogSingleton::m_Instance __attribute__((init_priority(101)));

namespace {

// At least two digits: 1 gives logMessages01.txt, 100 gives logMessages100.txt.
std::string LogFileName(unsigned int number) {
    char name[64];
    std::snprintf(name, sizeof(name), "logMessages%02u.txt", number);
    return name;
}

std::string CurrentDirectory() {
    char* cwd = getcwd(nullptr, 0);
    if (cwd == nullptr) return std::string();
    std::string result(cwd);
    std::free(cwd);
    return result;
}

// Only the exact value "1" skips the two-second pause at start-up.
bool StartupWaitDisabled() {
    const char* value = std::getenv("KORVELLA_LOG_NO_WAIT");
    return value != nullptr && std::strcmp(value, "1") == 0;
}

}  // namespace

LogSingleton::LogSingleton() {
    // The thread gets its own copy of the shared Console pointer, so the queue, writer and done
    // flag it uses outlive this object if it is detached; started first so the console text below
    // is shown.
    m_ConsoleThread = std::thread(&LogSingleton::ConsoleLoop, m_Console);
    ConsoleText("Korvella initing, wait a few seconds...\n");
    if (!StartupWaitDisabled()) std::this_thread::sleep_for(std::chrono::seconds(2));

    m_StartTime = Now(CLOCK_REALTIME);
    m_LastWriteTime = m_StartTime;
    // The file writer stamps lines of its own from the start time.
    m_FileThread = std::thread([this] { FileLoop(); });

    // Five files, logMessages01.txt to logMessages05.txt; the first rotation then opens
    // logMessages01.txt, shifting any files left from a previous run up one number.
    SetLogFileCount(5);
    changeFile();

    std::string firstName;
    {
        std::lock_guard<std::mutex> lock(m_FileMutex);
        // Restarts the count after the header the rotation counted, so the first file's limit
        // counts logged lines only.
        m_LineCount = 0;
        firstName = m_LogFileNames.front();
    }
    ConsoleText("LogSingleton:" + firstName + "\n");

    std::lock_guard<std::mutex> lock(m_RingMutex);
    // Marks the ring empty, so remote clients are not handed the lines logged during start-up.
    m_RingWrite = 0;
    m_RingRead = 0;
}

LogSingleton::~LogSingleton() {
    // A variable write still queued ends first: it may log.
    {
        std::lock_guard<std::mutex> storageLock(m_StorageMutex);
        m_VariableWriter.reset();
    }
    // Close lets Take hand over the remaining lines before it answers false, so the join returns
    // once every accepted line is written; lines logged after this are counted as dropped.
    m_FileQueue.Close();
    if (m_FileThread.joinable()) m_FileThread.join();
    {
        std::lock_guard<std::mutex> lock(m_FileMutex);
        if (m_LogFile != nullptr) {
            std::fflush(m_LogFile);
            fsync(fileno(m_LogFile));
            std::fclose(m_LogFile);
            m_LogFile = nullptr;
        }
    }
    // The console gets a moment to take the last lines; one that takes nothing
    // keeps its thread, which the process's end then takes with it.
    m_Console->queue.Close();
    bool finished = false;
    {
        std::unique_lock<std::mutex> lock(m_Console->doneMutex);
        // The console thread sets done after its last batch; two seconds is the bound on waiting
        // for it.
        finished = m_Console->doneSignal.wait_for(lock, std::chrono::seconds(2), [this] { return m_Console->done; });
    }
    if (m_ConsoleThread.joinable()) {
        if (finished) {
            m_ConsoleThread.join();
        } else {
            m_ConsoleThread.detach();
        }
    }
}

// ---------------------------------------------------------------- lines

namespace {
thread_local bool t_Quiet = false;
}  // namespace

// Ored with the outer state, so an inner QuietScope(false) cannot unmute an outer quiet one; each
// destructor restores the value it found, so scopes must end in reverse order.
LogSingleton::QuietScope::QuietScope(bool quiet) : m_Was(t_Quiet) { t_Quiet = t_Quiet || quiet; }

LogSingleton::QuietScope::~QuietScope() { t_Quiet = m_Was; }

void LogSingleton::add(const std::string& message) { LogLine(message, false); }

void LogSingleton::addError(const std::string& message) { LogLine(message, true); }

void LogSingleton::add(const std::string& message, int value) {
    char text[512];
    // Cut at 511 characters; ("Speed", 12) gives "Speed 12".
    std::snprintf(text, sizeof(text), "%s %d", message.c_str(), value);
    add(std::string(text));
}

void LogSingleton::add(const std::string& message, float value) {
    char text[512];
    // One decimal: ("Speed", 2.46f) gives "Speed 2.5".
    std::snprintf(text, sizeof(text), "%s %.1f", message.c_str(), static_cast<double>(value));
    add(std::string(text));
}

std::string LogSingleton::FormatText(const char* format, ...) {
    // Zero-filled, so a format that writes nothing yields an empty string.
    char text[1024] = {};
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    return text;
}

// Any thread, the robot thread included: the line is stamped now and handed to
// the writers' queues; nothing here waits for the console or a file.
void LogSingleton::LogLine(const std::string& message, bool isError) {
    // Quiet lines reach neither the ring, the queues nor the observer.
    if (t_Quiet) return;
    const std::string stamp = GetTimeString();
    PutInRing(stamp, message);
    std::string line;
    // Six for the five spaces and the newline.
    line.reserve(stamp.size() + message.size() + 6);
    line.append(stamp).append("     ").append(message).append("\n");
    // The file queue gets a copy and the console queue the original; each drops the line on its
    // own when full.
    m_FileQueue.Push(line, isError);
    m_Console->queue.Push(std::move(line), isError);
    NotifyObserver(message, isError);
}

void LogSingleton::ConsoleText(const std::string& text, bool isError) { m_Console->queue.Push(text, isError); }

void LogSingleton::PutInRing(const std::string& stamp, const std::string& message) {
    std::string entry;
    entry.reserve(stamp.size() + message.size() + 1);
    entry.append(stamp).append(" ").append(message);
    std::lock_guard<std::mutex> lock(m_RingMutex);
    m_LogRing[m_RingWrite].swap(entry);
    m_RingWrite = (m_RingWrite + 1) % RingCapacity;
    // When the write index catches up, the oldest unread entry is overwritten and skipped, so at
    // most 499 lines stay unread; equal indices mean none.
    if (m_RingWrite == m_RingRead) m_RingRead = (m_RingRead + 1) % RingCapacity;
}

void LogSingleton::NotifyObserver(const std::string& message, bool isError) {
    // The atomic flag spares every line the mutex when no observer is set.
    if (!m_HasObserver.load(std::memory_order_acquire)) return;
    LineObserver observer;
    {
        std::lock_guard<std::mutex> lock(m_ObserverMutex);
        observer = m_Observer;
    }
    // Called on a copy outside the lock, so a slow observer does not hold up SetLineObserver.
    if (observer) observer(message, isError);
}

// The log file's own thread: writes the queued lines, counts them and rotates.
void LogSingleton::FileLoop() {
    std::vector<LogLineQueue::Entry> batch;
    // m_FileMutex is held for a whole batch, so rotation and the settings run between batches.
    while (m_FileQueue.Take(batch)) {
        {
            std::lock_guard<std::mutex> lock(m_FileMutex);
            for (const LogLineQueue::Entry& entry : batch) {
                // A drop count is written before the line that followed the drops.
                if (entry.droppedBefore > 0)
                    WriterLineLocked(FormatText("%llu log lines dropped", static_cast<unsigned long long>(entry.droppedBefore)), true);
                WriteFileLineLocked(entry.text);
            }
            const uint64_t trailing = m_FileQueue.TakeTrailingDrops();
            if (trailing > 0)
                WriterLineLocked(FormatText("%llu log lines dropped", static_cast<unsigned long long>(trailing)), true);
            // One flush per batch, before Done, so WaitWritten returns only once the lines have
            // left the stdio buffer.
            if (m_LogFile != nullptr) std::fflush(m_LogFile);
        }
        // Counts taken entries only; the writer's own lines were never in m_Queued.
        m_FileQueue.Done(batch.size());
    }
}

void LogSingleton::WriteFileLineLocked(const std::string& line) {
    if (m_LogFile != nullptr) std::fwrite(line.data(), 1, line.size(), m_LogFile);
    // Counted even when no file is open.
    ++m_LineCount;
    // The line that crosses the limit stays in the old file: with 5000 and a header counted as 3,
    // and no writer lines, rotation follows the 4998th logged line.
    if (m_LineCount > m_MaxEntries.load()) {
        std::vector<std::string> reports;
        ChangeFileLocked(reports);
    }
}

void LogSingleton::WriterLineLocked(const std::string& message, bool isError) {
    const std::string stamp = GetTimeString();
    const std::string line = stamp + "     " + message + "\n";
    // Counted but never checked against m_MaxEntries, so these lines do not start a rotation; they
    // skip the file queue and go straight to the console queue, the ring and the observer.
    if (m_LogFile != nullptr) std::fwrite(line.data(), 1, line.size(), m_LogFile);
    ++m_LineCount;
    m_Console->queue.Push(line, isError);
    PutInRing(stamp, message);
    NotifyObserver(message, isError);
}

// The console's own thread. It uses only what `console` holds, so that it may
// stay behind in a write that never returns.
void LogSingleton::ConsoleLoop(std::shared_ptr<Console> console) {
    std::vector<LogLineQueue::Entry> batch;
    while (console->queue.Take(batch)) {
        ConsoleWriter writer;
        {
            std::lock_guard<std::mutex> lock(console->writerMutex);
            // Copied under the lock once per batch, so a SetConsoleWriter call takes effect with
            // the next batch.
            writer = console->writer;
        }
        const auto write = [&writer](const std::string& text, bool isError) {
            if (writer) {
                writer(text, isError);
            } else {
                WriteConsole(text, isError);
            }
        };
        const auto dropped = [&write](uint64_t count) {
            char text[64];
            std::snprintf(text, sizeof(text), "%llu log lines dropped\n", static_cast<unsigned long long>(count));
            write(text, true);
        };
        // Runs of lines for the same stream go out in one write.
        std::string run;
        bool runIsError = false;
        for (const LogLineQueue::Entry& entry : batch) {
            // A drop marker or a change of stream ends the current run; out, out, err gives one
            // standard-output write of two lines, then one error write.
            if (entry.droppedBefore > 0 || (!run.empty() && entry.isError != runIsError)) {
                if (!run.empty()) write(run, runIsError);
                run.clear();
                if (entry.droppedBefore > 0) dropped(entry.droppedBefore);
            }
            runIsError = entry.isError;
            run += entry.text;
        }
        if (!run.empty()) write(run, runIsError);
        const uint64_t trailing = console->queue.TakeTrailingDrops();
        if (trailing > 0) dropped(trailing);
        // Done follows the writes, so the console's WaitWritten in Flush returns only after them.
        console->queue.Done(batch.size());
    }
    {
        std::lock_guard<std::mutex> lock(console->doneMutex);
        console->done = true;
    }
    // Wakes the destructor, which joins this thread only after seeing done.
    console->doneSignal.notify_all();
}

void LogSingleton::WriteConsole(const std::string& text, bool isError) {
    std::FILE* stream = isError ? stderr : stdout;
    // A console that went away (EPIPE) loses its lines; the next ones try again.
    if (std::fwrite(text.data(), 1, text.size(), stream) != text.size() || std::fflush(stream) != 0) std::clearerr(stream);
}

std::string LogSingleton::GetTimeString() const { return FormatTimeStamp(m_StartTime, Now(CLOCK_REALTIME)); }

std::string LogSingleton::FormatTimeStamp(const timespec& start, const timespec& now) {
    // 64 bits: a 32-bit millisecond count overflows after 24 days of up-time.
    long long seconds = static_cast<long long>(now.tv_sec) - static_cast<long long>(start.tv_sec);
    long long nanoseconds = static_cast<long long>(now.tv_nsec) - static_cast<long long>(start.tv_nsec);
    // Borrows a second: start 10.900 s, now 12.100 s gives 2 s and -800 ms, then 1 s and 200 ms,
    // total 1200, "00:00:01:200".
    if (nanoseconds < 0) {
        seconds -= 1;
        nanoseconds += 1000000000LL;
    }
    long long total = seconds * 1000 + nanoseconds / 1000000;
    if (total < 0) total = 0;  // the real-time clock was set back
    char text[64];
    std::snprintf(text, sizeof(text), "%02lld:%02lld:%02lld:%03lld", total / 3600000, (total / 60000) % 60,
                  (total / 1000) % 60, total % 1000);
    return text;
}

timespec LogSingleton::Now(clockid_t clock) const {
    // The function is copied under its mutex and called outside it; an empty one falls through to
    // clock_gettime.
    if (m_ClockOverridden.load(std::memory_order_acquire)) {
        NowFunction now;
        {
            std::lock_guard<std::mutex> lock(m_ClockMutex);
            now = m_Now;
        }
        if (now) return now(clock);
    }
    timespec ts{};
    clock_gettime(clock, &ts);
    return ts;
}

// ---------------------------------------------------------------- files

void LogSingleton::SetLogFileCount(unsigned int count) {
    // Clamped to 2..999.
    if (count < 2) count = 2;
    // The count comes from the front-end file; a wild value (a negative
    // number read as unsigned) must not build billions of names.
    if (count > MaxLogFileCount) count = MaxLogFileCount;
    {
        std::lock_guard<std::mutex> lock(m_FileMutex);
        const std::size_t current = m_LogFileNames.size();
        if (count == current) return;
        // Growing rebuilds the whole list; shrinking deletes the files beyond the new count, so
        // going from 5 to 3 removes logMessages04.txt and logMessages05.txt.
        if (count > current) {
            m_LogFileNames.clear();
            for (unsigned int i = 1; i <= count; ++i) m_LogFileNames.push_back(LogFileName(i));
        } else {
            for (std::size_t i = count; i < current; ++i) deleteFile(m_LogFileNames[i]);
            m_LogFileNames.resize(count);
        }
    }
    // Logged after the lock is released, and only when the count changed.
    addFormat("Log file count set to %d", count);
}

int LogSingleton::GetLogFileCount() const {
    std::lock_guard<std::mutex> lock(m_FileMutex);
    return static_cast<int>(m_LogFileNames.size());
}

void LogSingleton::SetMaxEntries(unsigned int count) {
    if (count < 250) count = 250;
    // exchange returns the old value, so an unchanged count is not logged; the new limit is
    // checked on the next written line.
    if (m_MaxEntries.exchange(count) == count) return;
    addFormat("Log entry count set to %d", count);
}

unsigned int LogSingleton::GetMaxEntries() const { return m_MaxEntries.load(); }

void LogSingleton::Flush() {
    // Waits up to 10 s for the file writer and 1 s for the console; after a timeout, what is
    // already written is still flushed.
    WaitWritten(std::chrono::seconds(10));
    {
        std::lock_guard<std::mutex> lock(m_FileMutex);
        if (m_LogFile != nullptr) std::fflush(m_LogFile);
    }
    m_Console->queue.WaitWritten(std::chrono::seconds(1));
}

bool LogSingleton::WaitWritten(std::chrono::milliseconds bound) { return m_FileQueue.WaitWritten(bound); }

uint64_t LogSingleton::DroppedFileLines() const { return m_FileQueue.DroppedTotal(); }

uint64_t LogSingleton::DroppedConsoleLines() const { return m_Console->queue.DroppedTotal(); }

int LogSingleton::GetLogMessage(std::string* out) {
    std::lock_guard<std::mutex> lock(m_RingMutex);
    // Returns the unread count including the entry handed out, 0 when none: with write 2 and read
    // 498, 2 - 498 + 500 gives 4. A null out skips one entry.
    int unread = m_RingWrite - m_RingRead;
    if (unread < 0) unread += RingCapacity;
    if (unread < 1) return unread;
    if (out != nullptr) *out = m_LogRing[m_RingRead];
    m_RingRead = (m_RingRead + 1) % RingCapacity;
    return unread;
}

std::string LogSingleton::get_programPath() const {
    std::lock_guard<std::mutex> lock(m_PathMutex);
    return m_ProgramPath;
}

std::string LogSingleton::get_rootPath() const {
    std::lock_guard<std::mutex> lock(m_PathMutex);
    return m_RootPath;
}

void LogSingleton::SetRootPath(const std::string& rootPath) {
    std::lock_guard<std::mutex> lock(m_PathMutex);
    m_RootPath = rootPath;
}

void LogSingleton::changeFile() {
    // The lines logged before the call belong to the file that is moved away.
    WaitWritten(std::chrono::seconds(10));
    std::lock_guard<std::mutex> lock(m_FileMutex);
    std::vector<std::string> reports;
    ChangeFileLocked(reports);
}

void LogSingleton::ChangeFileLocked(std::vector<std::string>& reports) {
    const int n = static_cast<int>(m_LogFileNames.size());
    // Before SetLogFileCount the list is empty and nothing happens.
    if (n <= 1) return;

    deleteFile(m_LogFileNames[n - 1]);
    // Shifted from the highest number down, because MoveFileLocked refuses a target that exists:
    // with five names, 05 is deleted, then 04 goes to 05, 03 to 04, 02 to 03, and the current 01
    // goes to 02 after it is closed.
    for (int i = n - 2; i >= 1; --i) MoveFileLocked(m_LogFileNames[i], m_LogFileNames[i + 1], reports);

    if (m_LogFile != nullptr) {
        // The file that is closed is on the disk before its name moves; only
        // this file, and on the writer's thread, never the whole machine's cache.
        std::fflush(m_LogFile);
        fsync(fileno(m_LogFile));
        std::fclose(m_LogFile);
        m_LogFile = nullptr;
    }
    MoveFileLocked(m_LogFileNames[0], m_LogFileNames[1], reports);

    // Appending: when the current file could not be moved away its lines stay.
    m_LogFile = std::fopen(m_LogFileNames[0].c_str(), "a");
    m_LineCount = 0;
    AddHeaderLocked();

    // Refused renames go to the new file, standard error and the ring from here.
    for (const std::string& report : reports) WriterLineLocked(report, true);
    if (!reports.empty() && m_LogFile != nullptr) std::fflush(m_LogFile);
}

void LogSingleton::MoveFileLocked(const std::string& from, const std::string& to, std::vector<std::string>& reports) {
    // A missing source or an existing target is skipped without a report.
    if (!fileExists(from) || fileExists(to)) return;
    const int result = m_Rename ? m_Rename(from.c_str(), to.c_str()) : std::rename(from.c_str(), to.c_str());
    if (result != 0) {
        // errno is saved before FormatText can change it; the report is written once the new file
        // is open.
        const int err = errno;
        reports.push_back(FormatText("Moving file '%s' to '%s' failed: %s", from.c_str(), to.c_str(), std::strerror(err)));
    }
}

void LogSingleton::addHeader() {
    std::lock_guard<std::mutex> lock(m_FileMutex);
    AddHeaderLocked();
}

void LogSingleton::AddHeaderLocked() {
    if (m_LogFile != nullptr) std::fputs("VQT Korvella LogFile.\n", m_LogFile);
    ConsoleText("VQT Korvella\n");

    if (m_LogFile != nullptr) {
        // The asctime form, e.g. "Mon Jan  1 00:00:00 2024".
        const time_t seconds = Now(CLOCK_REALTIME).tv_sec;
        struct tm local{};
        char date[128] = {};
        // When localtime_r fails, the date stays empty and an empty string is written.
        if (localtime_r(&seconds, &local) != nullptr) std::strftime(date, sizeof(date), "%a %b %e %H:%M:%S %Y\n", &local);
        std::fputs(date, m_LogFile);
    }

    // The paths are refreshed at every header, so a SetRootPath override lasts until the next
    // rotation.
    const std::string programPath = CurrentDirectory();
    const std::string rootPath = findRootDirectory(programPath);
    {
        std::lock_guard<std::mutex> lock(m_PathMutex);
        m_ProgramPath = programPath;
        m_RootPath = rootPath;
    }
    ConsoleText("Program path: " + programPath + "\nRoot path: " + rootPath + "\n");

    if (m_LogFile != nullptr) std::fputs("\n", m_LogFile);
    // Three file lines are counted: the title, the date and the blank line.
    m_LineCount += 3;
}

// ---------------------------------------------------------------- seams

void LogSingleton::SetLineObserver(LineObserver observer) {
    std::lock_guard<std::mutex> lock(m_ObserverMutex);
    m_HasObserver.store(static_cast<bool>(observer), std::memory_order_release);
    m_Observer = std::move(observer);
}

void LogSingleton::SetNowFunction(NowFunction now) {
    std::lock_guard<std::mutex> lock(m_ClockMutex);
    const bool overridden = static_cast<bool>(now);
    m_Now = std::move(now);
    // The flag is stored after the function, under the same lock that Now takes to read it.
    m_ClockOverridden.store(overridden, std::memory_order_release);
}

void LogSingleton::SetRenameFunction(RenameFunction rename) {
    // Under m_FileMutex because rotation reads m_Rename while holding it.
    std::lock_guard<std::mutex> lock(m_FileMutex);
    m_Rename = std::move(rename);
}

void LogSingleton::SetConsoleWriter(ConsoleWriter writer) {
    std::lock_guard<std::mutex> lock(m_Console->writerMutex);
    m_Console->writer = std::move(writer);
}

// ---------------------------------------------------------------- free functions

bool fileExists(const std::string& path) {
    // A file that exists but cannot be read counts as absent.
    std::FILE* file = std::fopen(path.c_str(), "r");
    if (file == nullptr) return false;
    std::fclose(file);
    return true;
}

void deleteFile(const std::string& path) {
    // The result of remove is ignored.
    if (fileExists(path)) std::remove(path.c_str());
}

void moveFile(const std::string& from, const std::string& to) {
    if (!fileExists(from) || fileExists(to)) return;
    // Uses std::rename directly, not the rename set by SetRenameFunction.
    if (std::rename(from.c_str(), to.c_str()) != 0) {
        const int err = errno;
        LogSingleton::instance()->addFormat("Moving file '%s' to '%s' failed: %s", from, to, std::strerror(err));
    }
}

std::string findRootDirectory(const std::string& start) {
    std::string current = start;
    for (;;) {
        // Each ancestor is tried, up to one directly under the top level: "/home/x/bin" with
        // "/home/x/Data" present gives "/home/x/".
        if (Filesystem::IsDirectory(current + "/Data")) return current + "/";
        const std::string::size_type slash = current.rfind('/');
        if (slash == std::string::npos || slash == 0) return start + "/";
        current.erase(slash);
    }
}

std::string GetHourString(int minutes) {
    char text[128];
    // 1500 minutes gives "  1 days   01 h   00 min".
    std::snprintf(text, sizeof(text), "%3.1d days   %.2d h   %.2d min", minutes / 1440, (minutes / 60) % 24,
                  minutes % 60);
    return text;
}
