// The simulated bus's motion judge: scripted set-point streams with a step of
// each kind are counted, smooth ones (rounded to counts, with a lost frame) are
// not, and nothing is counted after a cut until the next enable.

#include "datatypes/JerkLimitedRamp.h"
#include "hardware/VQTCANV2Codec.h"
#include "korvella-cansim/Hub.h"
#include "korvella-cansim/SimCANopenDrive.h"
#include "korvella-cansim/SimFaultChannel.h"
#include "korvella-cansim/SimFrames.h"
#include "korvella-cansim/SimMotionJudge.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using Codec = Hardware::VQTCANV2Codec;
using CanSim::SimMotionJudge;

namespace {

constexpr double kCycle = 0.010;
constexpr double kGear = 190.0;

// The sample arm's first joint: 90 deg/s, 500 deg/s^2, 2000 deg/s^3, -170..170 deg.
SimMotionJudge::Limits FirstJoint() {
    SimMotionJudge::Limits l;
    l.name = "A1";
    l.gearScale = kGear;
    l.velocity = 90.0;
    l.acceleration = 500.0;
    l.jerk = 2000.0;
    l.range = true;
    l.min = -170.0;
    l.max = 170.0;
    return l;
}

// Positions in degrees, one per cycle.
using Stream = std::vector<double>;

// A cycloidal move of `distance` degrees from `from` in `seconds`, with rest before and after:
// peak velocity 2d/s, acceleration 2 pi d/s^2, jerk 4 pi^2 d/s^3.
Stream Cycloid(double from, double distance, double seconds) {
    Stream s(20, from);
    const int n = static_cast<int>(std::lround(seconds / kCycle));
    for (int k = 1; k <= n; ++k) {
        const double x = static_cast<double>(k) / n;
        s.push_back(from + distance * (x - std::sin(2.0 * M_PI * x) / (2.0 * M_PI)));
    }
    s.insert(s.end(), 20, from + distance);
    return s;
}

// Constant acceleration `a` for `seconds` from rest, then as fast on; a dead stop if `stop`.
Stream Ramp(double a, double seconds, bool stop) {
    Stream s(20, 0.0);
    double p = 0.0, v = 0.0;
    const int n = static_cast<int>(std::lround(seconds / kCycle));
    for (int k = 0; k < n; ++k) {
        v += a * kCycle;
        p += v * kCycle;
        s.push_back(p);
    }
    for (int k = 0; k < 20; ++k) {
        if (!stop) p += v * kCycle;
        s.push_back(p);
    }
    return s;
}

// Feeds the stream as the joint's drive takes it: whole counts, one cycle each, the ones
// in `lost` never arriving.
SimMotionJudge::Summary Judge(const Stream& stream, const std::vector<size_t>& lost = {}) {
    SimMotionJudge judge(kCycle);
    const int joint = judge.AddJoint(FirstJoint());
    judge.Start(joint, std::trunc(stream.front() * kGear));
    for (size_t k = 0; k < stream.size(); ++k) {
        if (std::find(lost.begin(), lost.end(), k) != lost.end()) continue;
        const timespec at{static_cast<time_t>(k / 100), static_cast<long>(k % 100) * 10000000L};
        judge.SetPoint(joint, static_cast<int64_t>(k), std::trunc(stream[k] * kGear), at);
    }
    return judge.Get();
}

struct Case {
    const char* name;
    std::function<Stream()> stream;
    std::vector<size_t> lost;
    // Counted kinds; every other kind must count nothing.
    std::vector<SimMotionJudge::Kind> counted;
};

TEST(SimMotionJudge, CountsEachKindOfStepAndNothingOfASmoothMove) {
    using K = SimMotionJudge;
    const std::vector<Case> cases = {
        {"smooth move within every limit", [] { return Cycloid(10.0, 40.0, 2.0); }, {}, {}},
        {"smooth move with two lost set-points", [] { return Cycloid(10.0, 40.0, 2.0); }, {60, 61}, {}},
        {"standing still with a count of jitter", [] { return Stream{0.0, 1.0 / kGear, 0.0, 1.0 / kGear, 0.0}; }, {}, {}},
        // 300 deg in 3 s: 200 deg/s, 209 deg/s^2, 439 deg/s^3.
        {"too fast", [] { return Cycloid(-150.0, 300.0, 3.0); }, {}, {K::Velocity}},
        // 50 deg/s, then no set-point moves any more.
        {"dead stop", [] { return Ramp(250.0, 0.2, true); }, {}, {K::Acceleration, K::Jerk}},
        // 300 deg/s^2 from one cycle to the next: a jump of the acceleration.
        {"acceleration switched on", [] { return Ramp(300.0, 0.2, false); }, {}, {K::Jerk}},
        {"beyond the software limit", [] { return Cycloid(160.0, 15.0, 3.0); }, {}, {K::Range}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const SimMotionJudge::Summary s = Judge(c.stream(), c.lost);
        EXPECT_GT(s.setPoints, 0u);
        for (int k = 0; k < SimMotionJudge::KindCount; ++k) {
            const auto kind = static_cast<SimMotionJudge::Kind>(k);
            const bool expected = std::find(c.counted.begin(), c.counted.end(), kind) != c.counted.end();
            EXPECT_EQ(s.kinds[k].count > 0, expected) << SimMotionJudge::KindName(kind) << ": " << s.kinds[k].count;
            if (expected) {
                EXPECT_EQ(s.kinds[k].joint, "A1");
                EXPECT_GT(std::fabs(s.kinds[k].value), std::fabs(s.kinds[k].limit));
            }
        }
    }
}

// A velocity-driven axis (a turntable: 90 deg/s, 180 deg/s^2, 720 deg/s^3, gear 100) judged by
// its velocity set-points, truncated to counts per second as the drivers send them: a jerk-limited
// ramp within the limits is not counted, whatever distance it turns (no range); a ramp by the
// acceleration from the first cycle is a jerk, a dead stop an acceleration too, a set-point above
// the velocity limit a velocity.
TEST(SimMotionJudge, JudgesAVelocityDrivenAxisByItsVelocitySetPoints) {
    using K = SimMotionJudge;
    constexpr double gear = 100.0;
    // Velocities in deg/s, one per cycle: jerk-limited from 0 to `top` and back (jerk `j`, acceleration
    // `a`), or with the acceleration switched on and off at once when `j` is 0; `cut` ends at once.
    const auto ramp = [](double top, double a, double j, bool cut) {
        std::vector<double> v(20, 0.0);
        double vel = 0.0, acc = 0.0;
        const auto toward = [&](double to) {
            if (!(j > 0.0)) {
                while (std::fabs(vel - to) > 1e-9) {
                    vel += std::max(-a * kCycle, std::min(a * kCycle, to - vel));
                    v.push_back(vel);
                }
                return;
            }
            const DataTypes::JerkLimitedRamp r(vel, acc, to, a, j);
            for (int k = 1; k * kCycle < r.Duration() + kCycle; ++k) {
                double s = 0.0;
                r.At(k * kCycle, vel, acc, s);
                v.push_back(vel);
            }
            vel = to;
            acc = 0.0;
        };
        toward(top);
        v.insert(v.end(), 300, top);  // 3 s at speed: 270 deg, past any range
        if (cut) {
            v.push_back(0.0);
        } else {
            toward(0.0);
        }
        v.insert(v.end(), 20, 0.0);
        return v;
    };
    struct VelocityCase {
        const char* name;
        std::vector<double> velocities;
        std::vector<SimMotionJudge::Kind> counted;
    };
    const std::vector<VelocityCase> cases = {
        {"jerk-limited ramps within every limit", ramp(90.0, 180.0, 720.0, false), {}},
        {"the acceleration switched on from the first cycle", ramp(90.0, 180.0, 0.0, false), {K::Jerk}},
        {"a dead stop from full speed", ramp(90.0, 180.0, 720.0, true), {K::Acceleration, K::Jerk}},
        {"faster than the limit", ramp(120.0, 180.0, 720.0, false), {K::Velocity}},
    };
    for (const VelocityCase& c : cases) {
        SCOPED_TRACE(c.name);
        SimMotionJudge judge(kCycle);
        SimMotionJudge::Limits l;
        l.name = "E2";
        l.gearScale = gear;
        l.velocity = 90.0;
        l.acceleration = 180.0;
        l.jerk = 720.0;
        l.range = true;
        l.min = -360.0;
        l.max = 360.0;
        const int joint = judge.AddJoint(l);
        judge.Start(joint, 0.0);
        for (size_t k = 0; k < c.velocities.size(); ++k) {
            const timespec at{static_cast<time_t>(k / 100), static_cast<long>(k % 100) * 10000000L};
            judge.VelocitySetPoint(joint, static_cast<int64_t>(k), std::trunc(c.velocities[k] * gear), at);
        }
        const SimMotionJudge::Summary s = judge.Get();
        EXPECT_EQ(s.setPoints, c.velocities.size());
        for (int k = 0; k < SimMotionJudge::KindCount; ++k) {
            const auto kind = static_cast<SimMotionJudge::Kind>(k);
            const bool expected = std::find(c.counted.begin(), c.counted.end(), kind) != c.counted.end();
            EXPECT_EQ(s.kinds[k].count > 0, expected) << SimMotionJudge::KindName(kind) << ": " << judge.Report();
        }
    }
}

// The drives take set-points truncated toward zero, so the count 0 stands for
// positions a count either side of it: a start from rest just above zero at the
// jerk limit's 0.999 carries more rounding through it than elsewhere (53 counts
// in the window against 47.45), and is not counted; a tenth over the limit is.
TEST(SimMotionJudge, AStartAtTheJerkLimitThroughTheZeroCountIsNotCounted) {
    const auto startFromRest = [](double jerk) {
        const double from = 0.059;  // deg
        Stream s(20, from);
        for (int k = 0; k <= 20; ++k) {
            const double t = std::max(0.0, k * kCycle - 0.0055);
            s.push_back(from - jerk * t * t * t / 6.0);
        }
        return s;
    };
    const SimMotionJudge::Summary within = Judge(startFromRest(2000.0 * 0.999));
    for (int k = 0; k < SimMotionJudge::KindCount; ++k)
        EXPECT_EQ(within.kinds[k].count, 0u) << SimMotionJudge::KindName(static_cast<SimMotionJudge::Kind>(k)) << " "
                                             << within.kinds[k].value;
    const SimMotionJudge::Summary over = Judge(startFromRest(2000.0 * 1.1));
    EXPECT_GT(over.kinds[SimMotionJudge::Jerk].count, 0u);
}

TEST(SimMotionJudge, NamesTheWorstCaseOfEachKind) {
    SimMotionJudge judge(kCycle);
    const int joint = judge.AddJoint(FirstJoint());
    judge.Start(joint, 0.0);
    // Steps of 1, 2 and 1.5 degrees a cycle: 100, 200 and 150 deg/s against 90.
    const double steps[] = {1.0, 2.0, 1.5};
    double p = 0.0;
    for (int k = 0; k < 3; ++k) {
        p += steps[k];
        judge.SetPoint(joint, k, p * kGear, timespec{7, k * 10000000L});
    }
    const SimMotionJudge::Summary s = judge.Get();
    EXPECT_EQ(s.kinds[SimMotionJudge::Velocity].count, 3u);
    EXPECT_NEAR(s.kinds[SimMotionJudge::Velocity].value, 200.0, 1e-6);
    EXPECT_DOUBLE_EQ(s.kinds[SimMotionJudge::Velocity].limit, 90.0);
    EXPECT_NEAR(s.kinds[SimMotionJudge::Velocity].time, 7.01, 1e-9);
    const std::string report = judge.Report();
    EXPECT_NE(report.find("velocity 3 [A1 at 7.010000 s: 200.000 against 90.000]"), std::string::npos) << report;
    EXPECT_NE(report.find(" cuts 0"), std::string::npos) << report;
}

// The bus of a one-joint arm on protocol v3, driven frame by frame as the controller does.
class JudgedModule : public ::testing::Test {
protected:
    struct Quiet : CanSim::Bus {
        void Send(const can_frame&) override {}
        timespec Now() const override { return timespec{0, 0}; }
    };

    void SetUp() override {
        config.protocol = "VQTCANV3";
        CanSim::SimRobotConfig::Joint j;
        j.canId = 0x10;
        j.gearScale = static_cast<float>(kGear);
        j.velocity = 90.0f;
        j.acceleration = 500.0f;
        j.jerk = 2000.0f;
        j.range = true;
        j.min = -30.0f;
        j.max = 30.0f;
        config.joints.push_back(j);
        std::string error;
        ASSERT_TRUE(channel.Populate(config, error)) << error;
        module = channel.Joint(0x10);
        ASSERT_NE(module, nullptr);
        module->SetCommWatchdog(0);
    }
    void Frame(const Codec::Frame& f) {
        const timespec at{static_cast<time_t>(cycle / 100), static_cast<long>(cycle % 100) * 10000000L};
        module->OnFrame(CanSim::ToCanFrame(f), at, bus);
    }
    void Enable() { Frame(Codec::EncodeEnableMotor(0x10)); }
    // One cycle's set-point, `degrees` from zero.
    void SetPoint(double degrees) {
        counter = Codec::NextCounter(counter);
        ++cycle;
        Frame(Codec::EncodePositionSetPoint(0x10, 128, static_cast<int32_t>(degrees * kGear), counter, 0));
    }
    std::string Verdict() { return channel.HandleLine("judge"); }

    CanSim::SimRobotConfig config;
    CanSim::Hub hub;  // never started: the test hands the module its frames itself
    CanSim::SimFaultChannel channel{hub};
    std::shared_ptr<CanSim::SimJointModuleV2> module;
    Quiet bus;
    int counter = 0;
    int64_t cycle = 0;
};

TEST_F(JudgedModule, NothingIsCountedAfterAnEStopUntilTheNextEnable) {
    Enable();
    for (int k = 0; k < 300; ++k) SetPoint(0.5 * (1.0 - std::cos(M_PI * k / 299.0)) * 20.0);  // smooth, 300 counter wraps
    EXPECT_EQ(Verdict(), "OK judge setpoints 300 velocity 0 acceleration 0 jerk 0 range 0 cuts 0");

    // The E-stop cuts the power: the set-points may stop dead, or jump.
    EXPECT_EQ(channel.HandleLine("estop on"), "OK");
    SetPoint(40.0);
    SetPoint(40.0);
    EXPECT_EQ(Verdict(), "OK judge setpoints 300 velocity 0 acceleration 0 jerk 0 range 0 cuts 1 [estop on]");

    // Enabled again, it is judged from where the module stands (it never moved: no ticks here).
    EXPECT_EQ(channel.HandleLine("estop off"), "OK");
    Enable();
    SetPoint(0.0);
    SetPoint(5.0);  // 500 deg/s
    const std::string verdict = Verdict();
    EXPECT_NE(verdict.find("setpoints 302 velocity 1 [A1 at "), std::string::npos) << verdict;
    EXPECT_NE(verdict.find("500.000 against 90.000]"), std::string::npos) << verdict;
}

TEST_F(JudgedModule, ADisabledModuleIsNotJudgedAndADisableIsNoCut) {
    Enable();
    SetPoint(0.0);
    Frame(Codec::EncodeDisableMotor(0x10));
    SetPoint(10.0);  // not followed while disabled
    EXPECT_EQ(Verdict(), "OK judge setpoints 1 velocity 0 acceleration 0 jerk 0 range 0 cuts 0");
}

TEST_F(JudgedModule, LimitsReadAgainFromTheRobotFileHoldFromTheNextSetPoint) {
    Enable();
    for (int k = 0; k <= 100; ++k) SetPoint(0.5 * (1.0 - std::cos(M_PI * k / 100.0)) * 32.0);  // to 32 deg
    EXPECT_NE(Verdict().find(" range "), std::string::npos);
    const std::string before = Verdict();
    EXPECT_EQ(before.find(" range 0 "), std::string::npos) << before;

    // A client widened the limit; the controller rewrote the file.
    config.joints[0].max = 40.0f;
    channel.UpdateJudgeLimits(config);
    const std::string counted = before.substr(before.find(" range "), before.find(" cuts ") - before.find(" range "));
    for (int k = 1; k <= 100; ++k) SetPoint(32.0 + 0.5 * (1.0 - std::cos(M_PI * k / 100.0)) * 4.0);  // on to 36 deg
    const std::string after = Verdict();
    EXPECT_NE(after.find(counted), std::string::npos) << "no more counts on the way to 36 deg within 40: " << after;
}

// A client narrowed the limit under a move that keeps the limits it was planned with: it runs on
// to its end beyond the new limit uncounted; from the stand on the new limit holds.
TEST_F(JudgedModule, ANarrowedLimitHoldsOnceTheJointStands) {
    Enable();
    for (int k = 0; k < 10; ++k) SetPoint(0.0);
    for (int k = 0; k <= 100; ++k) {
        SetPoint(0.5 * (1.0 - std::cos(M_PI * k / 100.0)) * 16.0);  // out to 16 deg
        if (k == 10) {
            config.joints[0].max = 12.0f;
            channel.UpdateJudgeLimits(config);
        }
    }
    for (int k = 0; k < 10; ++k) SetPoint(16.0);
    EXPECT_EQ(Verdict(), "OK judge setpoints 121 velocity 0 acceleration 0 jerk 0 range 0 cuts 0");
    // The next move further out is beyond it.
    for (int k = 1; k <= 100; ++k) SetPoint(16.0 + 0.5 * (1.0 - std::cos(M_PI * k / 100.0)) * 2.0);  // to 18 deg
    const std::string verdict = Verdict();
    EXPECT_EQ(verdict.find(" range 0 "), std::string::npos) << verdict;
    EXPECT_NE(verdict.find("against 12.000]"), std::string::npos) << verdict;
}

TEST_F(JudgedModule, ACutTheTestMakesItselfIsNamedAndNothingIsCountedUntilTheNextEnable) {
    Enable();
    for (int k = 0; k <= 100; ++k) SetPoint(0.5 * (1.0 - std::cos(M_PI * k / 200.0)) * 20.0);  // at speed
    EXPECT_EQ(channel.HandleLine("cut"), "ERROR usage: cut <reason>");
    EXPECT_EQ(channel.HandleLine("cut controller killed"), "OK");
    for (int k = 0; k < 20; ++k) SetPoint(10.0);  // a dead stop
    EXPECT_EQ(Verdict(), "OK judge setpoints 101 velocity 0 acceleration 0 jerk 0 range 0 cuts 1 [cut controller killed]");
    Enable();  // judged from where the module stands (it never moved: no ticks here)
    SetPoint(0.0);
    SetPoint(5.0);  // 500 deg/s
    EXPECT_NE(Verdict().find("setpoints 103 velocity 1 [A1 at "), std::string::npos) << Verdict();
}

// A CANopen drive by SDO only, driven frame by frame at times the test gives: the controller
// sends each set-point after its SYNC and the next only once the drive answered it.
class SdoDrivenDrive : public ::testing::Test, public CanSim::Bus {
protected:
    void SetUp() override {
        CanSim::SimCANopenNode::Config config;
        config.nodeId = 1;
        drive = std::make_unique<CanSim::SimCANopenDrive>(config);
        judge = std::make_shared<SimMotionJudge>(kCycle);
        SimMotionJudge::Limits limits;
        limits.name = "A1";
        // 50 counts a cycle from rest is 500,000 counts/s^2; a step of twice that after a standstill is twice that.
        limits.velocity = 20000.0;
        limits.acceleration = 600000.0;
        judge->AddJoint(limits);
        drive->SetJudge(judge, 0);
        Tick();  // boot-up
        Frame(0x000, {0x01, 0x01});
        for (const std::vector<uint8_t>& write :
             std::vector<std::vector<uint8_t>>{{0x2F, 0x60, 0x60, 0x00, 8, 0, 0, 0},
                                               {0x2B, 0x40, 0x60, 0x00, 6, 0, 0, 0},
                                               {0x2B, 0x40, 0x60, 0x00, 7, 0, 0, 0},
                                               {0x2B, 0x40, 0x60, 0x00, 15, 0, 0, 0}}) {
            Frame(0x601, write);
            Tick();
        }
        ASSERT_EQ(drive->GetState(), CanSim::SimCANopenDrive::State::OperationEnabled);
    }

    void Send(const can_frame&) override {}
    timespec Now() const override { return At(nowUs); }
    static timespec At(int64_t us) { return timespec{static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000}; }

    void Frame(int id, const std::vector<uint8_t>& data) {
        nowUs += 50;
        can_frame f{};
        f.can_id = static_cast<canid_t>(id);
        f.can_dlc = static_cast<uint8_t>(data.size());
        std::copy(data.begin(), data.end(), f.data);
        drive->OnFrame(f, At(nowUs), *this);
    }
    void Tick() {
        nowUs += 500;
        drive->OnTick(At(nowUs), *this);
    }
    void Sync() { Frame(0x080, {}); }
    void SetPoint(int32_t counts) {
        const uint32_t v = static_cast<uint32_t>(counts);
        Frame(0x601, {0x23, 0x7A, 0x60, 0x00, static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8),
                      static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 24)});
    }
    // Cycle k's SYNC, k cycles after the first.
    void AtCycle(int cycle) {
        if (cycle == 0) firstUs = nowUs + 10000;
        nowUs = firstUs + static_cast<int64_t>(cycle) * 10000;
    }

    std::unique_ptr<CanSim::SimCANopenDrive> drive;
    std::shared_ptr<SimMotionJudge> judge;
    int64_t nowUs = 1000000;
    int64_t firstUs = 0;
};

// At 50 counts per cycle: a SYNC the controller sent with no set-point before it is a standstill
// it commanded, counted; but where this process was held up with the drive's answer unsent,
// the controller could not send the next one in time (it waits for the answer), and the SYNCs
// until it comes are cycles without a set-point.
TEST_F(SdoDrivenDrive, SyncsThatCameWhileThisProcessHeldTheAnswerUpAreCyclesWithoutASetPoint) {
    struct Case {
        const char* name;
        bool heldUp;
        bool counted;
    };
    for (const Case& c : {Case{"the controller sent no set-point, the drive ticking", false, true},
                          Case{"this process held up with the answer unsent", true, false}}) {
        SCOPED_TRACE(c.name);
        SetUp();
        int32_t p = 0;
        for (int k = 0; k < 60; ++k) {
            AtCycle(k);
            Sync();
            if (k == 30 && c.heldUp) {
                // Its set-point came, then nothing ran here until the next two SYNCs were read.
                SetPoint(p += 50);
                AtCycle(k + 1);
                Sync();
                AtCycle(k + 2);
                Sync();
                Tick();
                SetPoint(p += 100);
                Tick();
                k += 2;
                continue;
            }
            if (k == 30) {
                // The cycle's set-point never came: the drive holds the last one.
                p += 50;
                Tick();
                continue;
            }
            SetPoint(p += 50);
            Tick();
        }
        EXPECT_EQ(judge->Get().Counted() > 0, c.counted) << judge->Report();
    }
}

}  // namespace
