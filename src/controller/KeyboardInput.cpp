/*
 * Reads operator lines on a reader thread and turns each one into state under one mutex that the
 * main loop collects: a command code with parameter and value, per-axis jog values, an override
 * step, or one SDO request. KeyboardLoop polls the input descriptor together with the read end of
 * a stop pipe, cuts the bytes at line ends, drops overlong lines and hands each line to
 * HandleLine, then pauses. TakeCommand and TakeSDORequest hand a value over once and clear it, so
 * a later line overwrites one not yet taken. Stop sets the flag and writes a byte to the pipe so
 * that the blocking poll wakes, then joins.
 */
#include "controller/KeyboardInput.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <iostream>
#include <poll.h>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "common/ConfigValue.h"
#include "common/LogSingleton.h"

namespace {

// Longer lines are no command; they are dropped up to their line end.
constexpr std::size_t MaxLineLength = 1024;
// The pause after each line; the main loop takes one command per pass (about 27 ms).
constexpr int PauseAfterLineMs = 100;

// The three one-line keys of one axis: plus adds 10 to its jog value, zero sets it to 0 and minus
// subtracts 10.
struct JogKeys {
    const char* plus;
    const char* zero;
    const char* minus;
};

// Axes 0..6 (joints 1 to 6, external axis 1); the layouts differ only in "y" and "z".
const JogKeys GermanJogKeys[7] = {{"q", "a", "y"}, {"w", "s", "x"}, {"e", "d", "c"}, {"r", "f", "v"},
                                  {"t", "g", "b"}, {"z", "h", "n"}, {"u", "j", "m"}};
const JogKeys USJogKeys[7] = {{"q", "a", "z"}, {"w", "s", "x"}, {"e", "d", "c"}, {"r", "f", "v"},
                              {"t", "g", "b"}, {"y", "h", "n"}, {"u", "j", "m"}};

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Runs of spaces and tabs separate tokens and never yield empty ones, e.g. " 1\t 2 " gives {"1",
// "2"}.
std::vector<std::string> SplitBlanks(const std::string& text) {
    std::vector<std::string> tokens;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && IsBlank(text[i])) ++i;
        const std::size_t start = i;
        while (i < text.size() && !IsBlank(text[i])) ++i;
        if (i > start) tokens.push_back(text.substr(start, i - start));
    }
    return tokens;
}

// Any character that is not a hex digit gives -1, which makes ToNumber refuse the whole text.
int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// What the reader prints goes to the console through the log's console
// writer: a console nobody reads never holds the main loop (the help text at
// start-up) or the reader. Each flush hands over what was written.
class ConsoleBuffer : public std::stringbuf {
protected:
    // Called on each flush: sends the collected text once, then empties the buffer so the next
    // flush sends only newer text.
    int sync() override {
        if (!str().empty()) LogSingleton::instance()->ConsoleText(str());
        str(std::string());
        return 0;
    }
};

// The global reader is built during static initialisation; the log singleton is built before it.
std::ostream& StandardOutput() {
    // The streams are function-local statics, built on the first call and not in an order fixed
    // across files.
    static std::ios_base::Init streams;
    static ConsoleBuffer buffer;
    static std::ostream stream(&buffer);
    return stream;
}

}  // namespace

bool ToNumber(const std::string& text, int& result) {
    if (text.empty()) return false;
    // "0x" alone has no digit and falls through to the decimal reader.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        // Up to 32 bits, so that any value of a 32-bit object can be written.
        if (text.size() > 10) return false;
        uint32_t value = 0;
        for (std::size_t i = 2; i < text.size(); ++i) {
            const int digit = HexDigit(text[i]);
            if (digit < 0) return false;
            value = value * 16u + static_cast<uint32_t>(digit);
        }
        // The bits are taken as a signed 32-bit value: "0xFFFFFFFF" gives -1 and "0x80000000"
        // gives the smallest int.
        result = static_cast<int>(static_cast<int32_t>(value));
        return true;
    }
    // Decimal numbers through the one strict reader: "+ 5", "5abc" or "2.5" are refused.
    if (text[0] == ' ' || text.back() == ' ') return false;
    long long value = 0;
    if (!ConfigValue::ParseInteger(text.c_str(), value) || value > 2147483647LL || value < -2147483648LL) return false;
    result = static_cast<int>(value);
    return true;
}

KeyboardInput::KeyboardInput() : KeyboardInput(STDIN_FILENO, StandardOutput()) {}

// With a negative descriptor, or when the pipe cannot be made, no thread starts and readerRunning
// stays false.
KeyboardInput::KeyboardInput(int fd, std::ostream& out) : inputFd(fd), output(out) {
    if (inputFd < 0) return;
    if (pipe2(stopPipe, O_CLOEXEC) != 0) {
        LogSingleton::instance()->addError("KeyboardInput: could not create the stop pipe, console not read");
        stopPipe[0] = stopPipe[1] = -1;
        return;
    }
    // Set before the thread exists, so IsReaderRunning is already true when the constructor
    // returns.
    readerRunning = true;
    reader = std::thread(&KeyboardInput::threadKeyboardLoop, this);
}

KeyboardInput::~KeyboardInput() {
    // The reader is joined before the pipe is closed, so it never polls a closed descriptor.
    Stop();
    for (int& fd : stopPipe) {
        if (fd >= 0) close(fd);
        fd = -1;
    }
}

void KeyboardInput::Stop() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        stop = true;
    }
    // The byte is never read, so the pipe stays readable and every later poll or WaitForStop
    // returns at once. A second call writes one more byte and skips the join.
    if (stopPipe[1] >= 0) {
        const char byte = 1;
        ssize_t written;
        do {
            written = write(stopPipe[1], &byte, 1);
        } while (written < 0 && errno == EINTR);
    }
    // A join from the reader's own thread would throw, so that case only sets the flag.
    if (reader.joinable() && reader.get_id() != std::this_thread::get_id()) reader.join();
}

bool KeyboardInput::IsReaderRunning() const {
    std::lock_guard<std::mutex> lock(mutex);
    return readerRunning;
}

void KeyboardInput::threadKeyboardLoop(KeyboardInput* self) { self->KeyboardLoop(); }

// EINTR restarts the full wait. The answer comes from the flag, not from poll, so a timeout
// without a stop gives false.
bool KeyboardInput::WaitForStop(int ms) {
    pollfd fd{stopPipe[0], POLLIN, 0};
    int result;
    do {
        result = poll(&fd, 1, ms);
    } while (result < 0 && errno == EINTR);
    std::lock_guard<std::mutex> lock(mutex);
    return stop;
}

void KeyboardInput::KeyboardLoop() {
    LogSingleton* log = LogSingleton::instance();
    std::string pending;
    bool discarding = false;  // inside a line that was too long
    char buffer[512];
    bool ended = false;
    while (!ended) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (stop) break;
        }
        // A line already buffered is handled before more is read, so a read that brings several
        // lines handles one per pass, each followed by the pause.
        const std::size_t lineEnd = pending.find('\n');
        if (lineEnd != std::string::npos) {
            std::string line = pending.substr(0, lineEnd);
            pending.erase(0, lineEnd + 1);
            // While discarding, the rest of a line whose start was dropped is dropped too. The
            // error is logged once per line.
            const bool tooLong = discarding || line.size() > MaxLineLength;
            if (line.size() > MaxLineLength && !discarding)
                log->addError("KeyboardInput: console line too long, ignored");
            discarding = false;
            if (tooLong) continue;
            // Accepts CRLF line ends.
            if (!line.empty() && line.back() == '\r') line.pop_back();
            HandleLine(line);
            // For example, three lines in one read take about 300 ms. A stop ends the pause early.
            if (WaitForStop(PauseAfterLineMs)) break;
            continue;
        }
        // No line end yet after more than 1024 bytes: e.g. 1500 bytes are cleared, and everything
        // up to the next line end is dropped.
        if (pending.size() > MaxLineLength) {
            if (!discarding) log->addError("KeyboardInput: console line too long, ignored");
            pending.clear();
            discarding = true;
        }

        pollfd fds[2] = {{inputFd, POLLIN, 0}, {stopPipe[0], POLLIN, 0}};
        // No timeout: only input or the stop pipe ends this wait.
        const int ready = poll(fds, 2, -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // Any event on the stop pipe ends the loop, hang-up and error included.
        if (fds[1].revents != 0) break;
        if ((fds[0].revents & POLLNVAL) != 0) break;
        // Hang-up and error still go to read, which then reports the end of input or the error.
        if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        const ssize_t count = read(inputFd, buffer, sizeof(buffer));
        if (count < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            break;
        }
        if (count == 0) {
            // End of input: a last line without its line end still counts.
            if (!pending.empty() && !discarding) {
                if (pending.size() > MaxLineLength) {
                    log->addError("KeyboardInput: console line too long, ignored");
                } else {
                    if (pending.back() == '\r') pending.pop_back();
                    HandleLine(pending);
                }
            }
            // Pending never holds a line end here, because complete lines are handled first. The
            // loop condition ends the loop.
            ended = true;
            continue;
        }
        pending.append(buffer, static_cast<std::size_t>(count));
    }
    // Cleared on every way out: stop, end of input and read or poll errors.
    std::lock_guard<std::mutex> lock(mutex);
    readerRunning = false;
}

void KeyboardInput::HandleLine(const std::string& line) {
    // Tested before the empty check. "sdo" alone is echoed like any unknown line, and SDO lines
    // are not echoed here.
    if (line.size() > 3 && line.compare(0, 3, "sdo") == 0) {
        HandleSDOLine(line);
        return;
    }
    if (line.empty()) return;
    {
        // The same lock as PrintHelp, so an echo and the help text never mix.
        std::lock_guard<std::mutex> lock(outputMutex);
        // One write per line: log lines from other threads go to the same console.
        output << ("You entered: \"" + line + "\"\n") << std::flush;
    }

    LogSingleton* log = LogSingleton::instance();
    if (line == "help") {
        PrintHelp();
    } else if (line == "us") {
        {
            std::lock_guard<std::mutex> lock(mutex);
            keyLayout = KeyLayoutUS;
        }
        log->add("Keyboard layout changed to US");
    } else if (line == "de") {
        {
            std::lock_guard<std::mutex> lock(mutex);
            keyLayout = KeyLayoutGerman;
        }
        log->add("Keyboard layout changed to GER");
    } else if (line == "5") {
        // Each digit overwrites a command not yet taken, with parameter and value 0.
        PostCommand(2, 0, 0);
    } else if (line == "6") {
        PostCommand(3, 0, 0);
    } else if (line == "7") {
        PostCommand(4, 0, 0);
    } else if (line == "1") {
        PostCommand(10, 0, 0);
    } else if (line == "2") {
        PostCommand(11, 0, 0);
    } else if (line == "8") {
        PostCommand(14, 0, 0);
    } else if (line == "9") {
        PostCommand(16, 0, 0);
    } else if (line == "0") {
        PostCommand(13, 0, 0);
    } else if (line == "o" || line == "l") {
        // The source is called while the mutex is held, so it must not call back into this object.
        std::lock_guard<std::mutex> lock(mutex);
        // A step from the override in force, which another source may have set meanwhile.
        if (overrideInForce) {
            const float current = overrideInForce();
            // The source is clamped to 0..100 and rounded, e.g. 37.6 gives 38. A NaN or infinite
            // value keeps the console's own value.
            if (std::isfinite(current)) override = static_cast<int>(std::lround(std::max(0.0f, std::min(100.0f, current))));
        }
        if (line == "o") {
            // E.g. 95 becomes 105 and is capped at 100.
            override += 10;
            if (override > 100) override = 100;
        } else if (override > 10) {
            // At 10 % or below "l" leaves the override as it is: a step down never speeds the arm up.
            override -= 10;
            // E.g. 15 drops to 5 and is raised to 10, while 20 gives exactly 10.
            if (override <= 9) override = 10;
        }
        // Set directly because the mutex is already held, which PostCommand would lock again.
        // Value carries the new percent.
        commandCode = 33;
        parameter = 0;
        value = override;
    } else {
        // The key tables are unique within a layout, so a line matches at most one axis and the
        // loop stops there.
        const JogKeys* keys = GetKeyLayout() == KeyLayoutUS ? USJogKeys : GermanJogKeys;
        for (int axis = 0; axis < 7; ++axis) {
            if (line == keys[axis].plus) {
                // Jog values add up: "q" typed three times gives 30 for axis 0 until its zero key
                // or ResetJogValues.
                AddJog(axis, 10.0f);
            } else if (line == keys[axis].zero) {
                SetJog(axis, 0.0f);
            } else if (line == keys[axis].minus) {
                AddJog(axis, -10.0f);
            } else {
                continue;
            }
            break;
        }
        // Anything else was echoed and is ignored.
    }
}

void KeyboardInput::HandleSDOLine(const std::string& line) {
    LogSingleton* log = LogSingleton::instance();
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Cleared first, so even an invalid line withdraws a request not yet taken.
        sdoPending = false;
    }
    // "sdo", one character, then the four numbers.
    const std::vector<std::string> tokens = SplitBlanks(line.size() > 4 ? line.substr(4) : std::string());
    // Up to four tokens for the error message; missing ones stay empty.
    std::string shown[4];
    for (std::size_t i = 0; i < 4 && i < tokens.size(); ++i) shown[i] = tokens[i];

    // Every number must parse and be in range: a request that is not exactly
    // what was typed must never reach a drive (an unparsed index would read 0).
    SDORequest request;
    // Tokens after the fourth are ignored. The value may be any int, so a hex value can carry all
    // 32 bits.
    const bool valid = tokens.size() >= 4 && ToNumber(tokens[0], request.device) &&
                       ToNumber(tokens[1], request.address) && ToNumber(tokens[2], request.subaddress) &&
                       ToNumber(tokens[3], request.value) && request.device >= 1 && request.device <= 127 &&
                       request.address >= 0 && request.address <= 0xFFFF && request.subaddress >= 0 &&
                       request.subaddress <= 0xFF;
    if (!valid) {
        log->addFormat("Invalid command for SDO: Got '%s' '%s' '%s' '%s'", shown[0], shown[1], shown[2], shown[3]);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        sdo = request;
        sdoPending = true;
    }
    char text[256];
    // The address is printed in hex and the value both ways, e.g. a value of -1 shows as "-1
    // (0xffffffff)".
    std::snprintf(text, sizeof(text), "You entered: sdo device %d address %x subaddress %d value %d (0x%x)",
                  request.device, static_cast<unsigned>(request.address), request.subaddress, request.value,
                  static_cast<unsigned>(request.value));
    log->add(text);
}

void KeyboardInput::PostCommand(int code, int newParameter, int newValue) {
    std::lock_guard<std::mutex> lock(mutex);
    commandCode = code;
    parameter = newParameter;
    value = newValue;
}

// Only axes 0 to 6 come from the key tables; entries 7 and 8 change only through ResetJogValues.
void KeyboardInput::AddJog(int axis, float delta) {
    std::lock_guard<std::mutex> lock(mutex);
    jogValues[axis] += delta;
}

void KeyboardInput::SetJog(int axis, float newValue) {
    std::lock_guard<std::mutex> lock(mutex);
    jogValues[axis] = newValue;
}

void KeyboardInput::ResetJogValues() {
    std::lock_guard<std::mutex> lock(mutex);
    for (float& v : jogValues) v = 0.0f;
}

// Copies all nine entries, so the caller's array must hold nine floats.
void KeyboardInput::GetJogValues(float values[9]) const {
    std::lock_guard<std::mutex> lock(mutex);
    for (int i = 0; i < 9; ++i) values[i] = jogValues[i];
}

bool KeyboardInput::TakeCommand(int& code, int& commandParameter, int& commandValue) {
    std::lock_guard<std::mutex> lock(mutex);
    // Code 0 means nothing pending. Only the code is cleared; the stale parameter and value are
    // never handed out on their own.
    if (commandCode == 0) return false;
    code = commandCode;
    commandParameter = parameter;
    commandValue = value;
    commandCode = 0;
    return true;
}

bool KeyboardInput::TakeSDORequest(SDORequest& request) {
    std::lock_guard<std::mutex> lock(mutex);
    // The request is handed out once; a second call returns false until another valid line
    // arrives.
    if (!sdoPending) return false;
    request = sdo;
    sdoPending = false;
    return true;
}

bool KeyboardInput::IsSDOPending() const {
    std::lock_guard<std::mutex> lock(mutex);
    return sdoPending;
}

void KeyboardInput::SetOverrideSource(std::function<float()> source) {
    std::lock_guard<std::mutex> lock(mutex);
    // Stored under the mutex that "o" and "l" hold while they call the source.
    overrideInForce = std::move(source);
}

int KeyboardInput::GetOverride() const {
    std::lock_guard<std::mutex> lock(mutex);
    // The console's own stepped value, changed only by "o" and "l".
    return override;
}

int KeyboardInput::GetKeyLayout() const {
    std::lock_guard<std::mutex> lock(mutex);
    return keyLayout;
}

void KeyboardInput::PrintHelp() {
    static const char* const Lines[] = {
        "",
        "",
        "Keyboard Commands:",
        "1: Load Joint Values and Reset",
        "2: Enable Motors",
        "567: Start/Pause/Stop",
        "8: Change motion mode Joint/Cart",
        "9: Reference All",
        "0: Set Joints to Zero",
        "qay: Joint 0 (qaz in US layout)",
        "wsx: Joint 1",
        "edc: Joint 2",
        "rfv: Joint 3",
        "tgb: Joint 4",
        "zhn: Joint 5 (yhn in US layout)",
        "ujm: Ext 1",
        "ol:  Override +/-",
        "\"sdo\" <device id> <address> <subaddress> <value>: Send CANopen SDO",
        "",
        "\"help\": print this help",
        "\"us\": use US key layout",
        "\"de\": use GER key layout (default)",
        "",
    };
    // The whole text is built first and then written in one locked write.
    std::string text;
    for (const char* line : Lines) text.append(line).append("\n");
    std::lock_guard<std::mutex> lock(outputMutex);
    output << text << std::flush;
}
