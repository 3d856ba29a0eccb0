#pragma once
// The controller program beside the simulated bus (frame log on), on CANopen
// drives or on the maker's v3 joint modules, as the table's row says, and what
// the drives and modules say in the frame log. For black-box tests that drive
// the arm as an operator and judge it by the frames.

#include "controller/CANopenFrameLog.h"
#include "controller/RobotMasterSimBus.h"

#include <gtest/gtest.h>
#include <tinyxml2.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace BusRobotTest {

using Frame = SimBusTest::CANopenFrame;

// What the drives and modules of each bus say in the frame log.
inline int32_t Be32(const Frame& f, std::size_t at) {
    uint32_t v = 0;
    for (std::size_t k = 0; k < 4; ++k) v = (v << 8) | static_cast<uint32_t>(f.data[at + k] & 0xFF);
    return static_cast<int32_t>(v);
}
// The sample's v3 modules: 0x10 to 0x60, the status on the identifier after.
inline bool IsModule(int id) { return id >= 0x10 && id <= 0x60 && id % 0x10 == 0; }
inline bool IsV3Report(const Frame& f) { return IsModule(f.id - 1) && f.data.size() == 8; }
inline bool IsV3PositionSetPoint(const Frame& f) { return IsModule(f.id) && f.data.size() == 8 && f.data[0] == 0x14; }
inline bool IsV3VelocitySetPoint(const Frame& f) { return IsModule(f.id) && f.data.size() == 4 && f.data[0] == 0x25; }

// A controlword written to a drive that takes it out of operation: disable operation or quick stop.
inline bool IsCANopenDisable(const Frame& f) {
    if (f.id <= 0x600 || f.id > 0x606 || f.data.size() != 8 || (f.data[0] & 0xE0) != 0x20) return false;
    if (f.data[1] != 0x40 || f.data[2] != 0x60 || f.data[3] != 0) return false;
    const int cw = f.data[4] | (f.data[5] << 8);
    return (cw & 0x000F) == 0x0007 || (cw & 0x0006) == 0x0002;
}

// Param has `canopen` (else v3 modules) and `moduleWatchdog` (v3 modules: their
// communication watchdog on).
template <class Param>
class BusRobotFixture : public ::testing::TestWithParam<Param> {
protected:
    void SetUp() override {
        sample.EditProject([this](tinyxml2::XMLElement* project) {
            tinyxml2::XMLElement* modbus = project->FirstChildElement("Environment")->FirstChildElement("ModbusServer");
            modbus->SetAttribute("Active", "True");
        });
        if (this->GetParam().canopen) {
            TestSupport::CopyFixture("canopen-robot.xml", sample.RobotFile());
        } else {
            // The sample's program runs without a referencing run first.
            sample.EditRobot([](tinyxml2::XMLElement* robot) {
                robot->FirstChildElement("Referencing")->SetAttribute("Mandatory", "false");
            });
        }
    }
    void TearDown() override {
        korvella.Kill();
        bus.Kill();
    }
    void StartBus() {
        bus.Start({KORVELLA_CANSIM_PROGRAM, "--socket", sample.Socket(), "--log", FrameLogPath(), "--robot",
                   sample.RobotFile(), "--dio", "112"},
                  sample.Root(), sample.File("cansim.txt"), {});
        struct stat info {};
        ASSERT_TRUE(SimBusTest::WaitFor([&]() { return stat(sample.Socket().c_str(), &info) == 0; }));
        if (!this->GetParam().canopen && !this->GetParam().moduleWatchdog) bus.Line("watchdog all off");
    }
    void StartController(const std::string& output) {
        korvella.Start({KORVELLA_PROGRAM}, sample.Root(), output,
                       {"KORVELLA_CAN_SIM=" + sample.Socket(), "KORVELLA_LOG_NO_WAIT=1",
                        "KORVELLA_HXP_PORT=0", "KORVELLA_MODBUS_PORT=0"});
    }
    // The bus, and the controller writing `output` connected to it.
    void StartCell(const std::string& output) {
        ASSERT_NO_FATAL_FAILURE(StartBus());
        StartController(output);
        ASSERT_TRUE(WaitLogged(output, Is(Connected()))) << Tail(output);
    }
    // The ports the controller writing `output` took.
    int ModbusPort(const std::string& output) const {
        return SimBusTest::LoggedPort(output, SimBusTest::ModbusPortLine, korvella);
    }
    int RemotePort(const std::string& output) const {
        return SimBusTest::LoggedPort(output, SimBusTest::RemotePortLine, korvella);
    }
    std::string FrameLogPath() const { return sample.File("frames.txt"); }
    static std::function<bool(const std::string&)> Is(const std::string& text) {
        return [text](const std::string& line) { return line == text; };
    }
    static std::function<bool(const std::string&)> StatusWith(const std::string& status) {
        return [status](const std::string& line) {
            return line.compare(0, 5, "Pos: ") == 0 && line.find("   Status: " + status + ",") != std::string::npos;
        };
    }
    std::string Connected() const {
        return this->GetParam().canopen ? "CANopen: initializing CSP mode for CANid 6, protocol cycle time 10 ms"
                                  : "ProtocolVQTCANV2: Connection succeeded";
    }
    std::string Ready() const { return this->GetParam().canopen ? "operation_enabled" : "NoError"; }

    bool WaitLogged(const std::string& output, const std::function<bool(const std::string&)>& match,
                    int seconds = 90, size_t from = 0) {
        const auto logged = [&] {
            const auto lines = SimBusTest::Messages(output);
            for (size_t i = from; i < lines.size(); ++i)
                if (match(lines[i])) return true;
            return false;
        };
        return SimBusTest::WaitFor([&] { return logged() || !korvella.Running(); }, std::chrono::seconds(seconds)) &&
               logged();
    }

    // The operator enables (on CANopen drives references all joints first) and
    // starts the sample's program, with nothing between.
    void EnableAndStartProgram(const std::string& first) {
        korvella.Line("2");
        ASSERT_TRUE(WaitLogged(first, StatusWith(Ready()))) << "not enabled" << Tail(first);
        if (this->GetParam().canopen) {
            korvella.Line("9");  // reference all joints
            ASSERT_TRUE(WaitLogged(first, Is("CANopen: robot is referenced now"), 120))
                << "not referenced" << Tail(first);
        }
        korvella.Line("5");  // start the program
        ASSERT_TRUE(WaitLogged(first, Is("Starting Program"))) << Tail(first);
    }

    // The cell started with its console in `output`, enabled, and the sample's program at speed;
    // `started` is the frame count when the program had started.
    void StartCellWithProgramAtSpeed(const std::string& output, size_t& started) {
        ASSERT_NO_FATAL_FAILURE(StartCell(output));
        ASSERT_NO_FATAL_FAILURE(EnableAndStartProgram(output));
        started = FrameCount();
        ASSERT_TRUE(SimBusTest::WaitFor([&] { return AtSpeedSince(started); }, std::chrono::seconds(30)))
            << "the program did not reach its speed" << Tail(output);
    }

    // The frames of the bus's frame log from frame `from` on.
    std::vector<Frame> FramesFrom(size_t from) const {
        std::vector<Frame> all = SimBusTest::ReadFrameLog(FrameLogPath());
        all.erase(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())));
        return all;
    }
    size_t FrameCount() const { return SimBusTest::ReadFrameLog(FrameLogPath()).size(); }
    static std::string Tail(const std::string& output) {
        const auto lines = SimBusTest::Messages(output);
        std::string out;
        for (size_t i = lines.size() > 40 ? lines.size() - 40 : 0; i < lines.size(); ++i)
            if (lines[i].compare(0, 5, "Pos: ") != 0) out += "\n" + lines[i];
        return out;
    }

    // Drive or module (node 1 to 6) of a frame it sent or was sent.
    int Node(const Frame& f) const {
        if (this->GetParam().canopen) return f.Node();
        return (IsV3Report(f) ? f.id - 1 : f.id) / 0x10;
    }
    // A position a drive reported (transmit PDO or a read of it) or a module's status.
    bool IsReport(const Frame& f) const {
        return this->GetParam().canopen ? (f.IsPositionReport() || f.IsPositionRead()) : IsV3Report(f);
    }
    int32_t Reported(const Frame& f) const { return this->GetParam().canopen ? f.ReportedPosition() : Be32(f, 1); }
    bool IsSetPoint(const Frame& f) const {
        return this->GetParam().canopen ? f.IsSetPoint() : IsV3PositionSetPoint(f);
    }
    int32_t SetPoint(const Frame& f) const { return this->GetParam().canopen ? f.Le32(0) : Be32(f, 2); }

    // Each joint's limit from the robot file (JointVelocities, JointAccelerations) as what its
    // set-points may step by in one cycle (`perCycle` 1), or change their step by from one cycle to
    // the next (2), in its drive's or module's counts (node 1 to 6).
    std::map<int, double> LimitCounts(const char* element, int perCycle) const {
        tinyxml2::XMLDocument doc;
        std::map<int, double> out;
        if (doc.LoadFile(sample.RobotFile().c_str()) != tinyxml2::XML_SUCCESS) return out;
        const tinyxml2::XMLElement* robot = doc.FirstChildElement("Robot");
        const tinyxml2::XMLElement* bus = robot->FirstChildElement("BusConfiguration");
        const double cycle = bus->DoubleAttribute("CycleTimeMS") / 1000.0;
        const tinyxml2::XMLElement* limits = robot->FirstChildElement(element);
        for (int node = 1; node <= 6; ++node) {
            const tinyxml2::XMLElement* joint = bus->FirstChildElement(("Joint" + std::to_string(node - 1)).c_str());
            const double gear = std::fabs(joint->DoubleAttribute("GearScale"));
            const double limit = limits->DoubleAttribute(("A" + std::to_string(node)).c_str());
            out[node] = limit * gear * std::pow(cycle, perCycle);
        }
        return out;
    }

    // At speed since frame `from`: a joint's set-points step by more than a fifth of what its velocity
    // limit allows in a cycle (the sample's program is not fast).
    bool AtSpeedSince(size_t from) const {
        const std::map<int, double> velocity = LimitCounts("JointVelocities", 1);
        std::map<int, int32_t> last;
        for (const Frame& f : FramesFrom(from)) {
            if (!IsSetPoint(f)) continue;
            const int node = Node(f);
            if (last.count(node) != 0 && std::abs(SetPoint(f) - last[node]) > velocity.at(node) / 5.0) return true;
            last[node] = SetPoint(f);
        }
        return false;
    }

    // Each node's set-points from frame `from` on, the ones before frame `asked` (a request)
    // only from the last two on: what a request meets, and all that follows it.
    std::map<int, std::vector<int32_t>> SetPointsFromTwoBefore(size_t from, size_t asked) const {
        std::map<int, std::vector<int32_t>> setPoints;
        const std::vector<Frame> frames = FramesFrom(from);
        for (size_t i = 0; i < frames.size(); ++i) {
            if (!IsSetPoint(frames[i])) continue;
            std::vector<int32_t>& p = setPoints[Node(frames[i])];
            p.push_back(SetPoint(frames[i]));
            if (from + i < asked && p.size() > 2) p.erase(p.begin());
        }
        return setPoints;
    }
    // Every node's set-points change their step within its acceleration limit (a count of
    // rounding either way); the peaks are printed as figures under `name`.
    void ExpectWithinAccelerationLimits(const std::map<int, std::vector<int32_t>>& setPoints,
                                        const std::string& name) const {
        const std::map<int, double> limit = LimitCounts("JointAccelerations", 2);
        constexpr int32_t slack = 1;
        for (const auto& s : setPoints) {
            const double peak = SimBusTest::PeakStepChange(s.second);
            std::cout << "[ figures  ] " << name << " node " << s.first << ": peak step change " << peak
                      << " counts per cycle, limit " << limit.at(s.first) << std::endl;
            EXPECT_LE(peak, limit.at(s.first) + 2.0 * slack) << "node " << s.first;
        }
    }

    // The last position each drive or module reported from frame `from` on.
    std::map<int, int32_t> Positions(size_t from) const {
        std::map<int, int32_t> out;
        for (const Frame& f : FramesFrom(from))
            if (IsReport(f)) out[Node(f)] = Reported(f);
        return out;
    }

    SimBusTest::Sample sample;
    SimBusTest::Process bus;
    SimBusTest::Process korvella;
};

}  // namespace BusRobotTest
