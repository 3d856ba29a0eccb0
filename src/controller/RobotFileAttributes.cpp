/*
 * Checks the attributes of every element below a robot file's root against a table of the names
 * the readers take, built once on first use. KnownOf finds an element's entry, also for numbered
 * elements such as "Joint3", and Check records each attribute outside it as a Finding. When that
 * attribute is within IsSlipOf distance of a known attribute the element lacks, the Finding names
 * it in `meant`. Report turns the findings into log lines; a slip also logs an error and sets the
 * serious-fail mode.
 */
#include "controller/RobotFileAttributes.h"

#include <strings.h>
#include <tinyxml2.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <set>

#include "common/LogSingleton.h"

namespace RobotFileAttributes {

namespace {

using Names = std::set<std::string>;

// "A1".."A9" with an ending ("A1Min"), or with a leading text ("AJJA0").
void Numbered(Names& names, const std::string& before, int first, int last, const std::string& after = "") {
    // Example: before "A", 1..9, after "Min" inserts "A1Min".."A9Min"; before "AJJA", 0..5 and no
    // ending inserts "AJJA0".."AJJA5". Being a set, a name inserted twice is kept once.
    for (int i = first; i <= last; ++i) names.insert(before + std::to_string(i) + after);
}

// What the readers take, by element. The "Kinematic" line holds the attributes
// of every geometry: each reads its own and a slip of another's is still no
// attribute any reader takes.
const std::map<std::string, Names>& Table() {
    // A function-local static is initialised once, on the first call, by this lambda; later calls
    // return the same map.
    static const std::map<std::string, Names> table = [] {
        std::map<std::string, Names> t;
        t["BusConfiguration"] = {"Protocol",   "CycleTimeMS", "TimingMode", "PreciseTiming",      "SpinMarginMS",
                                 "RealtimePriority", "GapMS", "SyncGapMS",  "UsePDOs", "AllowAlienMessages",
                                 "CanDumpSize"};
        t["Joints"] = {"NrOfJoints"};
        // "Joint0", "Joint1", ...: a "Joint" without number is a program's command, not a robot file's line.
        t["Joint#"] = {"ID",         "GearScale",    "GearZero", "GearPlay", "GearPlayInc",
                      "CurrentScale", "CurrentZero", "TempScale", "TempZero"};
        t["Referencing"] = {"Mandatory"};
        t["Kinematic"] = {"Type",    "lz0",       "lx1",       "lz1",      "lx2",       "lx3",       "lz3",
                          "lx4",     "lx6",       "Wrist",     "lz2",      "lz4",       "lz5",       "ly0",
                          "TCPXDirToFront", "WristRedundancyHandling", "FourthAxis", "hbase", "distx1",
                          "radius1", "radius2",   "radius3",   "distz1",   "distz2",    "distz3",    "h1",
                          "h2",      "h3",        "mountZ",    "distZ1",   "distZ2",    "lengthJoint", "distJoint",
                          "tcpRadius", "tcpHeight", "railLUX", "railLUZ",  "railLDX",   "railLDZ",   "railRUX",
                          "railRUZ", "railRDX",   "railRDZ",   "distStab", "connDepth", "tcpLeft",   "tcpRight",
                          "lx",      "ly",        "lz",        "xOffset",  "yOffset",   "zOffset",   "dirA1",
                          "dirA2",   "dirA3"};
        t["Linkage"] = {"MaxAngle"};
        // Both calls fill the same set; operator[] creates the entry on the first call.
        Numbered(t["SoftwareMinMax"], "A", 1, 9, "Min");
        Numbered(t["SoftwareMinMax"], "A", 1, 9, "Max");
        for (const char* rates : {"JointVelocities", "JointAccelerations", "JointAccelerationIncs", "ZeroTorque"})
            Numbered(t[rates], "A", 1, 9);
        t["CartVelocities"] = {"VelTrans", "VelOri"};
        t["CartAccelerations"] = {"AccLin", "AccLinInc", "AccOri", "AccOriInc"};
        t["ManufacturerJointConfig"] = {"zOffset"};
        Numbered(t["ManufacturerJointConfig"], "A", 1, 9, "Offset");
        Numbered(t["ManufacturerJointConfig"], "A", 1, 9, "Dir");
        t["SINGULARITIES"] = {"Wrist", "Center", "Ellbow"};
        t["Brake"] = {"Active", "DOutChannel", "DelayMS"};
        t["EStopMonitoring"] = {"DInChannel"};
        t["Korvella"] = {"DebugMode", "DisplayPort", "FunctionButtonRefAll", "IgnoreConsistencyCheck", "JogBias"};
        t["PathGeneration"] = {"Optimize", "SlicingMS", "LookAhead", "GeneratorType", "SmoothDistCart",
                               "SmoothDistJoint"};
        t["Velocities"] = {"JogCart", "JogOri", "JogJoint"};
        t["AccelerationJog"] = {"Active",
                                "AccelJogJointDegPerSec2",
                                "FastDecelJogJointDegPerSec2",
                                "AccelJogCartMMPerSec2",
                                "FastDecelJogCartMMPerSec2",
                                "AccelJogCartDegPerSec2",
                                "FastDecelJogCartDegPerSec2"};
        // Six entries each for AJJA and DJJA (0..5) and three each for AJJE and DJJE (0..2) below.
        for (const char* jog : {"AJJA", "DJJA"}) Numbered(t["AccelerationJog"], jog, 0, 5);
        for (const char* jog : {"AJJE", "DJJE"}) Numbered(t["AccelerationJog"], jog, 0, 2);
        return t;
    }();
    return table;
}

// The table's entry of an element: "Joint3" is a "Joint#", "JointVelocities1" a velocity set.
const Names* KnownOf(const std::string& element) {
    // The exact name wins first, so an element listed under its own name is never treated as a
    // numbered one.
    const std::map<std::string, Names>& table = Table();
    auto found = table.find(element);
    if (found != table.end()) return &found->second;
    // Strip the trailing digits: "Joint3" leaves "Joint", "JointVelocities1" leaves
    // "JointVelocities".
    std::size_t end = element.size();
    while (end > 0 && std::isdigit(static_cast<unsigned char>(element[end - 1])) != 0) --end;
    // No trailing digit (a bare "Joint") or nothing but digits gives no entry, so such elements
    // are left alone.
    if (end == element.size() || end == 0) return nullptr;
    const std::string base = element.substr(0, end);
    // The "#" entry is tried before the plain base, so "Joint3" takes "Joint#" while
    // "JointVelocities1" falls back to "JointVelocities".
    found = table.find(base + "#");
    if (found == table.end()) found = table.find(base);
    return found != table.end() ? &found->second : nullptr;
}

// Letters to change, insert, delete or swap (two neighbours) to turn a into b.
std::size_t Distance(const std::string& a, const std::string& b) {
    // d[i][j] is the distance between the first i letters of a and the first j of b. Example:
    // "radus1" to "radius1" is 1 (one insertion), and "lz5" to "l5z" is 1 (one swap).
    const std::size_t n = a.size();
    const std::size_t m = b.size();
    std::vector<std::vector<std::size_t>> d(n + 1, std::vector<std::size_t>(m + 1, 0));
    for (std::size_t i = 0; i <= n; ++i) d[i][0] = i;
    for (std::size_t j = 0; j <= m; ++j) d[0][j] = j;
    for (std::size_t i = 1; i <= n; ++i) {
        for (std::size_t j = 1; j <= m; ++j) {
            const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            // A swap of two neighbouring letters counts as one step instead of the two
            // substitutions it would otherwise cost.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    }
    return d[n][m];
}

}  // namespace

bool IsSlipOf(const std::string& written, const std::string& known) {
    // An identical name is the known attribute itself, never a slip of it.
    if (written == known) return false;
    if (strcasecmp(written.c_str(), known.c_str()) == 0) return true;
    // A letter or two of a long name, one of a short one: "lz6" is a slip of
    // "lz5", but any two letters are two slips from "lx".
    const std::size_t allowed = known.size() < 3 ? 0 : std::min<std::size_t>(2, (known.size() - 1) / 2);
    return Distance(written, known) <= allowed;
}

std::vector<Finding> Check(const tinyxml2::XMLElement* robot) {
    std::vector<Finding> findings;
    // A null root yields an empty list.
    if (robot == nullptr) return findings;
    // Depth first through every element below the root.
    std::vector<const tinyxml2::XMLElement*> pending;
    for (const tinyxml2::XMLElement* e = robot->FirstChildElement(); e != nullptr; e = e->NextSiblingElement())
        pending.push_back(e);
    // An index rather than an iterator is used because push_back may reallocate `pending` while it
    // is being walked.
    for (std::size_t k = 0; k < pending.size(); ++k) {
        const tinyxml2::XMLElement* e = pending[k];
        for (const tinyxml2::XMLElement* c = e->FirstChildElement(); c != nullptr; c = c->NextSiblingElement())
            pending.push_back(c);
        const Names* known = KnownOf(e->Name());
        // Children of an unknown element were already queued above, so known elements nested
        // inside it are still checked.
        if (known == nullptr) continue;
        for (const tinyxml2::XMLAttribute* a = e->FirstAttribute(); a != nullptr; a = a->Next()) {
            if (known->count(a->Name()) != 0) continue;
            Finding finding{e->Name(), a->Name(), e->GetLineNum(), std::string()};
            for (const std::string& name : *known) {
                // Only a known attribute the element does not carry counts; an element holding
                // both "radius1" and "radus1" reports "radus1" as merely not read. The set is
                // walked in sorted order, so the first matching name wins.
                if (e->Attribute(name.c_str()) != nullptr || !IsSlipOf(a->Name(), name)) continue;
                finding.meant = name;
                break;
            }
            findings.push_back(finding);
        }
    }
    return findings;
}

bool Report(const tinyxml2::XMLElement* robot, const std::string& path) {
    LogSingleton* log = LogSingleton::instance();
    // `clean` also marks the first slip, so only that slip becomes the serious-fail reason.
    bool clean = true;
    for (const Finding& f : Check(robot)) {
        const std::string where = "in line \"" + f.element + "\" of robot ini file " + path + " (line " +
                                  std::to_string(f.line) + ")";
        // An attribute that is merely unread gets an informational line and leaves the result
        // true.
        if (f.meant.empty()) {
            log->add("RobotMaster: attribute \"" + f.attribute + "\" " + where + " is not read by this controller");
            continue;
        }
        log->addError("RobotMaster: attribute \"" + f.attribute + "\" " + where + " is not read; \"" + f.meant +
                      "\" is meant? Without it \"" + f.meant + "\" would take its default.");
        // The first slip is the reason shown; the log names every one.
        if (clean)
            log->set_seriousFailReason("39 " + f.element + " " + f.attribute + " is no attribute, " + f.meant +
                                       " meant? in " + path + " line " + std::to_string(f.line));
        // Every slip sets the serious-fail mode again, and the function then returns false.
        log->set_opMode(opModeSeriousFail);
        clean = false;
    }
    return clean;
}

}  // namespace RobotFileAttributes
