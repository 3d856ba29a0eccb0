// Persistent counters of the log singleton and their file "variableStorage.xml".

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include <utility>

#include <tinyxml2.h>

#include "common/LogSingleton.h"

#include "common/Filesystem.h"

namespace {

// A whole decimal 32-bit number, nothing else but surrounding blanks.
bool ParseInt(const char* text, int32_t* value) {
    // strtol skips leading blanks itself; end == text catches input with no digits at all.
    if (text == nullptr) return false;
    errno = 0;
    char* end = nullptr;
    const long parsed = std::strtol(text, &end, 10);
    if (end == text || errno == ERANGE) return false;
    while (std::isspace(static_cast<unsigned char>(*end))) ++end;
    // Trailing blanks are allowed and anything else after the digits fails: " 42 " gives 42, while
    // "42x" is rejected.
    if (*end != '\0') return false;
    // long may be wider than 32 bits, so the range is checked again even when strtol reported no
    // ERANGE.
    if (parsed < INT32_MIN || parsed > INT32_MAX) return false;
    *value = static_cast<int32_t>(parsed);
    return true;
}

// Adds milliseconds to an accumulator and carries one full minute per call.
void AddMilliseconds(std::atomic<int32_t>& accumulator, std::atomic<int32_t>& minutes, int amount) {
    // Counters hold whole minutes and the accumulator keeps the leftover milliseconds: 59500 plus
    // 1000 gives 60500, so one minute is added and 500 stays.
    int32_t value = accumulator.load(std::memory_order_relaxed) + amount;
    if (value > 59999) {
        minutes.fetch_add(1, std::memory_order_relaxed);
        value -= 60000;
    }
    accumulator.store(value, std::memory_order_relaxed);
}

}  // namespace

void LogSingleton::ReadVariablesFromStorage() {
    // Takes m_StorageMutex, the same lock WriteVariables holds, so loading and storing never
    // overlap.
    std::lock_guard<std::mutex> storageLock(m_StorageMutex);
    const std::string path = get_rootPath() + m_PersistentFileName;
    addFormat("Reading persistent variables from %s", path);
    // Cleared so the interval throttle in WriteVariables applies again until a new write fails.
    m_VariableWriteFailed = false;

    // The fopen probe only tells a missing file apart from one tinyxml2 cannot parse, for the log
    // text; the handle is closed at once.
    std::FILE* file = std::fopen(path.c_str(), "r");
    if (file == nullptr) {
        addError("ERROR - variable Storage file not found - reseting persistent variables!");
        return;
    }
    std::fclose(file);

    tinyxml2::XMLDocument doc;
    if (doc.LoadFile(path.c_str()) != tinyxml2::XML_SUCCESS) {
        addError("Could not read file storage file correctly! Reseting persistent variables!");
        return;
    }
    // A missing Data or SystemVariables element ends the load here, before any counter is touched.
    const tinyxml2::XMLElement* data = doc.FirstChildElement("Data");
    if (data == nullptr) {
        addError("LogSingleton: line Data not found in variableStorage file!");
        return;
    }
    const tinyxml2::XMLElement* system = data->FirstChildElement("SystemVariables");
    if (system == nullptr) {
        addError("LogSingleton: line SystemVariables not found in variableStorage file!");
        return;
    }

    struct UpTime {
        const char* name;
        const char* line;
        std::atomic<int32_t>* counter;
    };
    // Each entry binds an attribute name to its counter and log line, so all four uptimes share
    // one parse path.
    const UpTime upTimes[] = {
        {"UpTimeComplete", "System Variable: UpTimeComplete = %s", &m_UpTimeComplete},
        {"UpTimeLast", "System Variable: UpTimeLast =     %s", &m_UpTimeLast},
        {"UpTimeEnabled", "System Variable: UpTimeEnabled =  %s", &m_UpTimeEnabled},
        {"UpTimeMotion", "System Variable: UpTimeMotion =   %s", &m_UpTimeMotion},
    };
    for (const UpTime& upTime : upTimes) {
        int32_t value = 0;
        // A missing or malformed attribute sets this counter to 0, unlike the user and joint
        // counters below, which keep their current value.
        if (ParseInt(system->Attribute(upTime.name), &value)) {
            upTime.counter->store(value);
            addFormat(upTime.line, GetHourString(value));
        } else {
            upTime.counter->store(0);
            addErrorFormat("SystemVariable %s not found: reset to 0!", upTime.name);
        }
    }
    // The stored value was the previous run's; this run counts from 0.
    m_UpTimeLast.store(0);

    int32_t programStarts = 0;
    if (ParseInt(system->Attribute("ProgramStarts"), &programStarts)) {
        m_ProgramStarts.store(programStarts);
        add("System Variable: ProgramStarts =   ", static_cast<int>(programStarts));
    } else {
        m_ProgramStarts.store(0);
        addError("SystemVariable ProgramStarts not found: reset to 0!");
    }

    const tinyxml2::XMLElement* user = data->FirstChildElement("UserVariables");
    if (user != nullptr) {
        int32_t value = 0;
        // value is reused, but a counter is stored only when its own attribute parses, so a bad
        // PartsBad leaves PartsBad as it was.
        if (ParseInt(user->Attribute("PartsGood"), &value)) PartsGood.store(value);
        if (ParseInt(user->Attribute("PartsBad"), &value)) PartsBad.store(value);
    } else {
        addError("LogSingleton: line UserVariables not found in variableStorage file!");
    }

    const tinyxml2::XMLElement* joints = data->FirstChildElement("JointDirChanges");
    if (joints != nullptr) {
        for (int j = 0; j < 9; ++j) {
            // Attributes J1 to J9 fill slots 0 to 8; absent or malformed ones keep the current
            // count.
            const std::string name = "J" + std::to_string(j + 1);
            int32_t value = 0;
            if (ParseInt(joints->Attribute(name.c_str()), &value)) m_JointDirChanges[j].store(value);
        }
        addFormat("System Variable: DirectionChanges = %d %d %d %d %d %d %d %d %d", m_JointDirChanges[0],
                  m_JointDirChanges[1], m_JointDirChanges[2], m_JointDirChanges[3], m_JointDirChanges[4],
                  m_JointDirChanges[5], m_JointDirChanges[6], m_JointDirChanges[7], m_JointDirChanges[8]);
    } else {
        addError("LogSingleton: line JointDirChanges not found in variableStorage file!");
    }
}

void LogSingleton::WriteVariablesToStorage() { WriteVariables(false); }

void LogSingleton::ForceWriteVariablesToStorage() { WriteVariables(true); }

void LogSingleton::WriteVariables(bool force) {
    std::lock_guard<std::mutex> storageLock(m_StorageMutex);
    const timespec now = Now(CLOCK_REALTIME);
    // Skipped unless forced, the last write failed, or m_StorageIntervalS seconds have passed:
    // with a 60 s interval and a write at 100 s, a call at 130 s returns here.
    if (!force && !m_VariableWriteFailed.load() && now.tv_sec - m_LastWriteTime.tv_sec < m_StorageIntervalS) return;
    // Stamped before writing, so a failed write still restarts the interval; the failure flag is
    // what lets the next call retry.
    m_LastWriteTime = now;

    std::string content;
    char line[1024];
    content += "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";
    content += "<!-- Storage for Korvella persistent system and user variable -->\n";
    content += "<Data>\n";
    std::snprintf(line, sizeof(line),
                  "<SystemVariables UpTimeComplete=\"%d\" UpTimeLast=\"%d\" UpTimeEnabled=\"%d\" "
                  "UpTimeMotion=\"%d\" ProgramStarts=\"%d\"/>\n",
                  m_UpTimeComplete.load(), m_UpTimeLast.load(), m_UpTimeEnabled.load(), m_UpTimeMotion.load(),
                  m_ProgramStarts.load());
    content += line;
    std::snprintf(line, sizeof(line),
                  "<JointDirChanges J1=\"%d\" J2=\"%d\" J3=\"%d\" J4=\"%d\" J5=\"%d\" J6=\"%d\" J7=\"%d\" "
                  "J8=\"%d\" J9=\"%d\"/>\n",
                  m_JointDirChanges[0].load(), m_JointDirChanges[1].load(), m_JointDirChanges[2].load(),
                  m_JointDirChanges[3].load(), m_JointDirChanges[4].load(), m_JointDirChanges[5].load(),
                  m_JointDirChanges[6].load(), m_JointDirChanges[7].load(), m_JointDirChanges[8].load());
    content += line;
    content += "<UserVariables   ";
    // User1 to User10 are always written as 1.0; only PartsGood and PartsBad carry counts.
    for (int i = 1; i <= 10; ++i) content += "User" + std::to_string(i) + "=\"1.0\" ";
    std::snprintf(line, sizeof(line), "PartsGood=\"%d\" PartsBad=\"%d\"/>\n", PartsGood.load(), PartsBad.load());
    content += line;
    content += "</Data>\n";

    // Written beside the file and renamed over it, so a crash mid-write
    // leaves the previous counters whole; WriteAtomically puts the file and its
    // folder on the disk (fsync), no sync() of the whole machine.
    const std::string path = get_rootPath() + m_PersistentFileName;
    if (m_VariableWriter) {
        // path is captured by copy, so the completion callback holds no reference into this call's
        // frame, and content is moved to the writer.
        m_VariableWriter->Write(path, std::move(content), [this, path](const Filesystem::AtomicWriteResult& written) {
            NoteVariableWrite(written.ok, written.error, path);
        });
        // The end of the process stores what the counters are now.
        if (force) m_VariableWriter->WaitIdle();
        return;
    }
    // Without a background writer the write runs here, still under m_StorageMutex, and counts as
    // done only if every byte was written.
    const Filesystem::AtomicWriteResult written = Filesystem::WriteAtomically(
        path, [&](std::FILE* file) { return std::fwrite(content.data(), 1, content.size(), file) == content.size(); });
    NoteVariableWrite(written.ok, written.error, path);
}

void LogSingleton::NoteVariableWrite(bool ok, int error, const std::string& path) {
    // Said once while the writes fail (each pass tries again), and once when one lands.
    const bool failedBefore = m_VariableWriteFailed.exchange(!ok);
    if (!ok && !failedBefore)
        addErrorFormat("LogSingleton: Could not write persistent variables to %s: %s", path, std::strerror(error));
    if (ok && failedBefore) addFormat("LogSingleton: persistent variables written to %s again", path);
}

void LogSingleton::SetVariableWritesInBackground(bool background) {
    // WriteVariables reads m_VariableWriter under m_StorageMutex, which is why the same mutex is
    // handed over here.
    SwitchBackgroundWriter(m_VariableWriter, m_StorageMutex, background);
}

void LogSingleton::WaitForVariableWrites() { WaitForBackgroundWriter(m_VariableWriter, m_StorageMutex); }

// Uptime amounts are milliseconds and ProgramStarts adds amount as given, while a joint id adds 1
// whatever amount is.
void LogSingleton::IncreaseSystemVariables(int id, int amount) {
    switch (id) {
        case sysVarUpTimeComplete:
            AddMilliseconds(m_AccuComplete, m_UpTimeComplete, amount);
            // Complete time also drives the time of this run, so UpTimeLast grows from the 0 set
            // at load.
            AddMilliseconds(m_AccuLast, m_UpTimeLast, amount);
            break;
        case sysVarUpTimeEnabled:
            AddMilliseconds(m_AccuEnabled, m_UpTimeEnabled, amount);
            break;
        case sysVarUpTimeMotion:
            AddMilliseconds(m_AccuMotion, m_UpTimeMotion, amount);
            break;
        case sysVarProgramStarts:
            m_ProgramStarts.fetch_add(amount, std::memory_order_relaxed);
            break;
        // Ids not matched above and outside sysVarJ1..sysVarJ9 change nothing.
        default:
            if (id >= sysVarJ1 && id <= sysVarJ9) {
                m_JointDirChanges[id - sysVarJ1].fetch_add(1, std::memory_order_relaxed);
            }
            break;
    }
}

int LogSingleton::GetSystemVar(SystemVar id) const {
    switch (id) {
        case sysVarUpTimeComplete: return m_UpTimeComplete.load();
        case sysVarUpTimeLast: return m_UpTimeLast.load();
        case sysVarUpTimeEnabled: return m_UpTimeEnabled.load();
        case sysVarUpTimeMotion: return m_UpTimeMotion.load();
        case sysVarProgramStarts: return m_ProgramStarts.load();
        default:
            if (id >= sysVarJ1 && id <= sysVarJ9) return m_JointDirChanges[id - sysVarJ1].load();
            // -1 marks an id that names no counter.
            return -1;
    }
}
