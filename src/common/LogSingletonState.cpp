// Process-wide state and the message channels of the log singleton.

#include <cstdio>

#include "common/LogSingleton.h"

namespace {

// Capacity of the display queue; the oldest message is dropped once an eleventh arrives.
constexpr std::size_t MaxDisplayMessages = 10;
constexpr long long DisplayTimeMS = 500;

// Signed differences keep the borrow right: from 5 s + 900 ms to 6 s + 100 ms gives 1000 - 800 =
// 200 ms.
long long ElapsedMS(const timespec& since, const timespec& now) {
    return (static_cast<long long>(now.tv_sec) - since.tv_sec) * 1000 +
           (static_cast<long long>(now.tv_nsec) - since.tv_nsec) / 1000000;
}

}  // namespace

void LogSingleton::set_softwareVersion(const std::string& text, const SoftwareVersion& version) {
    // m_StateMutex guards the strings and the version record, which cannot be stored atomically
    // like the flag fields below.
    std::lock_guard<std::mutex> lock(m_StateMutex);
    m_SoftwareVersionText = text;
    m_SoftwareVersion = version;
}

std::string LogSingleton::get_softwareVersion() const {
    std::lock_guard<std::mutex> lock(m_StateMutex);
    return m_SoftwareVersionText;
}

int LogSingleton::get_softwareVersionMajor() const {
    std::lock_guard<std::mutex> lock(m_StateMutex);
    return m_SoftwareVersion.Minor;
}

int LogSingleton::get_softwreVersionMinor() const {
    std::lock_guard<std::mutex> lock(m_StateMutex);
    return m_SoftwareVersion.Patch;
}

SoftwareVersion LogSingleton::get_softwareVersionRecord() const {
    std::lock_guard<std::mutex> lock(m_StateMutex);
    return m_SoftwareVersion;
}

void LogSingleton::set_robotName(const std::string& text) {
    std::lock_guard<std::mutex> lock(m_StateMutex);
    m_RobotName = text;
}

void LogSingleton::set_robotType(const std::string& text) {
    std::lock_guard<std::mutex> lock(m_StateMutex);
    m_RobotType = text;
}

void LogSingleton::set_robotGripper(const std::string& text) {
    std::lock_guard<std::mutex> lock(m_StateMutex);
    m_RobotGripper = text;
}

std::string LogSingleton::get_robotName() const {
    std::lock_guard<std::mutex> lock(m_StateMutex);
    return m_RobotName;
}

std::string LogSingleton::get_robotType() const {
    std::lock_guard<std::mutex> lock(m_StateMutex);
    return m_RobotType;
}

std::string LogSingleton::get_robotGripper() const {
    std::lock_guard<std::mutex> lock(m_StateMutex);
    return m_RobotGripper;
}

void LogSingleton::set_pathGeneratorFlagOptimize(bool optimize) { m_PathGeneratorFlagOptimize.store(optimize); }

bool LogSingleton::get_pathGeneratorFlagOptimize() const { return m_PathGeneratorFlagOptimize.load(); }

void LogSingleton::set_pathGeneratorSlicingMS(int slicingMS) { m_PathGeneratorSlicingMS.store(slicingMS); }

int LogSingleton::get_pathGeneratorSlicingMS() const { return m_PathGeneratorSlicingMS.load(); }

namespace {
// Innermost CheckScope of this thread; scopes nest through m_Outer like a stack, so they must end
// in the reverse order of their creation.
thread_local LogSingleton::CheckScope* t_CheckScope = nullptr;
}

LogSingleton::CheckScope::CheckScope() : m_Outer(t_CheckScope) { t_CheckScope = this; }

LogSingleton::CheckScope::~CheckScope() { t_CheckScope = m_Outer; }

void LogSingleton::set_opMode(operationMode mode) {
    // Inside a CheckScope the mode is never changed: only opModeSeriousFail is noted, as m_Failed,
    // and any other mode is dropped.
    if (t_CheckScope != nullptr) {
        if (mode == opModeSeriousFail) t_CheckScope->m_Failed = true;
        return;
    }
    m_OpMode.store(mode);
}

operationMode LogSingleton::get_opMode() const { return m_OpMode.load(); }

void LogSingleton::set_seriousFailReason(const std::string& text) {
    // Within a scope the reason is kept in the scope only and reaches no server callback.
    if (t_CheckScope != nullptr) {
        t_CheckScope->m_Reason = text;
        return;
    }
    {
        std::lock_guard<std::mutex> lock(m_StateMutex);
        m_SeriousFailReason = text;
    }
    // The callback runs after m_StateMutex is released; an empty text clears the reason without
    // sending a message.
    if (!text.empty()) ServerSetMessage("Serious Failure " + text);
}

std::string LogSingleton::get_seriousFailReason() const {
    std::lock_guard<std::mutex> lock(m_StateMutex);
    return m_SeriousFailReason;
}

void LogSingleton::ServerSetMessage(const std::string& message) {
    // With no callback set, the message goes nowhere.
    if (serverMessageCallback) serverMessageCallback(message);
}

void LogSingleton::DisplayAndServerSetMessage(const std::string& message) {
    ServerSetMessage(message);
    std::lock_guard<std::mutex> lock(m_DisplayMutex);
    m_DisplayMessages.push_back(message);
    // Dropping the head resets the shown flag, so the new head gets its own full 500 ms.
    if (m_DisplayMessages.size() > MaxDisplayMessages) {
        m_DisplayMessages.pop_front();
        m_DisplayHeadShown = false;
    }
}

bool LogSingleton::DisplayGetMessage(std::string* out) {
    std::lock_guard<std::mutex> lock(m_DisplayMutex);
    if (m_DisplayMessages.empty()) return false;
    if (out != nullptr) *out = m_DisplayMessages.front();

    // Each message stays at the head for 500 ms from its first hand-out.
    const timespec now = Now(CLOCK_MONOTONIC);
    // The first call starts the clock, and the first call past 500 ms still returns the old head
    // before popping it: calls at 0, 300 and 600 ms all return A, the next returns B.
    if (!m_DisplayHeadShown) {
        m_DisplayHeadShown = true;
        m_DisplayShownSince = now;
    } else if (ElapsedMS(m_DisplayShownSince, now) > DisplayTimeMS) {
        m_DisplayMessages.pop_front();
        m_DisplayHeadShown = false;
    }
    return true;
}

void LogSingleton::DisplaySetFilename(const std::string& name) {
    std::lock_guard<std::mutex> lock(m_DisplayMutex);
    m_DisplayFilename = name;
    m_DisplayFilenameNew = true;
}

// One-shot: each DisplaySetFilename is handed out once, and later calls return false until the
// next set.
bool LogSingleton::DisplayGetFilename(std::string* out) {
    std::lock_guard<std::mutex> lock(m_DisplayMutex);
    if (!m_DisplayFilenameNew) return false;
    if (out != nullptr) *out = m_DisplayFilename;
    m_DisplayFilenameNew = false;
    return true;
}

std::string LogSingleton::getIPAdress() {
    std::string output;
    // If popen fails the output stays empty and only the prefix text is returned.
    std::FILE* pipe = popen("ifconfig", "r");
    if (pipe != nullptr) {
        char chunk[256];
        std::size_t got = 0;
        while ((got = std::fread(chunk, 1, sizeof(chunk), pipe)) > 0) output.append(chunk, got);
        pclose(pipe);
    }
    return ParseIPAddresses(output);
}

std::string LogSingleton::ParseIPAddresses(const std::string& ifconfigOutput) {
    std::string result = "Running on IP address: ";
    std::string::size_type begin = 0;
    while (begin < ifconfigOutput.size()) {
        std::string::size_type end = ifconfigOutput.find('\n', begin);
        if (end == std::string::npos) end = ifconfigOutput.size();
        const std::string line = ifconfigOutput.substr(begin, end - begin);
        begin = end + 1;

        const std::string::size_type inet = line.find("inet ");
        if (inet == std::string::npos) continue;
        const std::string::size_type colon = line.find(':', inet);
        if (colon == std::string::npos) continue;
        const std::string::size_type blank = line.find(' ', colon + 1);
        const std::string address =
            line.substr(colon + 1, blank == std::string::npos ? std::string::npos : blank - colon - 1);
        // Loopback is left out; each kept address is followed by three blanks.
        if (address != "127.0.0.1") result += address + "   ";
    }
    // The result is cut to at most 511 characters.
    if (result.size() > 511) result.resize(511);
    return result;
}
