// Joints for a place stored for later: the arm's own configuration when it
// reaches within the limits, else the configuration a Joint move reaches
// soonest; refused only when none reaches.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "ArmTestSupport.h"
#include "KinTestSupport.h"
#include "datatypes/RobotState.h"
#include "kinematics/KinematicFactory.h"
#include "kinematics/RobotKinematic.h"
#include "support/TestSupport.h"

namespace {

// Checks SolveStoredPlace, which picks the joints for a pose that is to be reached later from a
// given start. For each geometry the test builds its own expected answer. Targets come from
// forward kinematics of known joints. Every configuration is solved on a clone, each turning joint
// is moved by whole turns toward the start, and solutions outside the limits are dropped. The rule
// then expects the start's own configuration when it is fully decided and reaches. Otherwise it
// expects the shortest joint move among the configurations that agree with the start's decided
// bits, or else the shortest of all. The arm's API takes user joint values, while limits and
// solutions are compared in internal values.
constexpr int kJoints = RobotKinematic::maxJoints;

// Zero-initialized, so joints beyond a geometry's count stay 0.
struct Joints {
    float q[kJoints] = {};
};

// Returns null when the factory refuses the type; the cycle time is set after Init.
std::unique_ptr<RobotKinematic> Load(const std::string& type, const std::string& fixture) {
    std::unique_ptr<RobotKinematic> kin = KinematicFactory::Create(type);
    if (kin) {
        kin->Init("StoreBot", type, TestSupport::FixturePath(fixture), -1);
        kin->cycleTimeMs = 4;
    }
    return kin;
}

// Internal joint values (what the geometry computes with) to user values.
Joints ToUser(const RobotKinematic& kin, const std::vector<float>& internal) {
    Joints j;
    for (int i = 0; i < kJoints; ++i) {
        const float v = i < static_cast<int>(internal.size()) ? internal[static_cast<std::size_t>(i)] : 0.0f;
        // user = direction × (internal − offset). For example, internal 0 with offset 90 and
        // direction 1 gives user −90, and internal 10 with direction −1 gives −10. Positions past
        // the given values are treated as internal 0.
        j.q[i] = kin.jointDirections[i] * (v - kin.jointOffsets[i]);
    }
    return j;
}

Joints ToInternal(const RobotKinematic& kin, const Joints& user) {
    Joints j;
    // The inverse of ToUser: because each direction is ±1, ToInternal(ToUser(x)) returns x.
    for (int i = 0; i < kJoints; ++i) j.q[i] = kin.jointDirections[i] * user.q[i] + kin.jointOffsets[i];
    return j;
}

DataTypes::Matrix44 PoseOf(RobotKinematic& kin, const Joints& user) {
    // Works on a clone, so the arm's own joints are not moved by the probe.
    std::unique_ptr<RobotKinematic> probe(kin.clone());
    probe->SetJoints(user.q, false);
    DataTypes::RobotState s;
    probe->GetPosition(&s);
    return s.pose;
}

bool Limited(const RobotKinematic& kin, int i) {
    // A joint whose two limits are both within 0.001 of zero counts as unlimited.
    return std::fabs(kin.jointLimits[i][0]) > 0.001f || std::fabs(kin.jointLimits[i][1]) > 0.001f;
}

bool InLimits(const RobotKinematic& kin, const Joints& internal) {
    for (int i = 0; i < kin.nrOfJoints && i < 6; ++i) {
        if (!Limited(kin, i)) continue;
        if (internal.q[i] < kin.jointLimits[i][0] || internal.q[i] > kin.jointLimits[i][1]) return false;
    }
    return true;
}

// The time is that of the slowest joint at its top velocity, with all joints moving at once. For
// example, A1 moving 30 at 40 takes 0.75 and A2 moving 10 at 20 takes 0.5, so the move takes 0.75.
double MoveTime(const RobotKinematic& kin, const Joints& from, const Joints& to) {
    double t = 0;
    for (int i = 0; i < kin.nrOfJoints && i < 6; ++i) {
        t = std::max(t, std::fabs(static_cast<double>(to.q[i]) - from.q[i]) / kin.maxJointVelocities[i]);
    }
    return t;
}

// The solution of configuration c (internal joints), each turning joint
// turned by whole turns to the value within its limits nearest the start;
// false when the configuration does not reach within the limits.
bool Forced(RobotKinematic& kin, const Joints& startUser, const DataTypes::Matrix44& target, int c, Joints* out) {
    std::unique_ptr<RobotKinematic> probe(kin.clone());
    probe->SetJoints(startUser.q, false);
    const Joints start = ToInternal(kin, startUser);
    // The configuration is forced on the clone so that SolvePosition solves for c and not for the
    // start's own configuration.
    probe->SetConfiguration(c);
    const float ext[kJoints] = {};
    try {
        // A throw means configuration c has no solution for the target.
        probe->SolvePosition(target, ext, out->q);
    } catch (...) {
        return false;
    }
    for (int i = 0; i < kin.nrOfJoints && i < 6; ++i) {
        if (!std::isfinite(out->q[i])) return false;
        if (!kin.JointTurns(i)) continue;
        double best = std::numeric_limits<double>::infinity();
        float chosen = out->q[i];
        // Shifts from −1080 to +1080 are tried. For example, a solution of −350 from start 0 with
        // limits ±360 becomes 10, because 370 is out of range. If no shift fits, the raw value
        // stays and InLimits rejects the solution.
        for (int k = -3; k <= 3; ++k) {
            const float v = out->q[i] + 360.0f * k;
            if (Limited(kin, i) && (v < kin.jointLimits[i][0] || v > kin.jointLimits[i][1])) continue;
            if (std::fabs(v - start.q[i]) < best) {
                best = std::fabs(v - start.q[i]);
                chosen = v;
            }
        }
        out->q[i] = chosen;
    }
    return InLimits(kin, *out);
}

struct Geometry {
    const char* type;
    const char* fixture;
    // Starts in internal joint values: the stretched arm, each configuration, one at a joint limit.
    std::vector<std::pair<const char*, std::vector<float>>> starts;
    // Reachable places, as internal joints whose pose they are.
    std::vector<std::vector<float>> places;
    // A place out of reach.
    DataTypes::Matrix44 outOfReach;
    // Bits the stretched start (the first) leaves undecided.
    int stretchedUndecided;
    // The arm has no joint of its own for the turn about the approach: it follows the side the arm works from.
    bool rollFollows = false;
};

// Same position and approach direction, and with `roll` the same turn about it.
::testing::AssertionResult SamePlace(const DataTypes::Matrix44& a, const DataTypes::Matrix44& b, bool roll) {
    // With roll compared, the whole pose must match. Otherwise only the third rotation column (the
    // approach) and the translation are compared.
    if (roll) return ArmTest::SamePose(a, b, 0.05, 5e-4);
    DataTypes::Matrix44 x = a, y = b;
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 2; ++c) x(r, c) = y(r, c) = 0.0f;
    }
    return ArmTest::SamePose(x, y, 0.05, 5e-4);
}

// 5000 along x is beyond the reach of the fixtures that use it; the three-axis plane arm uses its
// own point at 2000.
DataTypes::Matrix44 Far() { return KinTest::PointingDown(5000, 0, 300); }

// The undecided bits of the stretched start are 7 for the six-axis arm (back, elbow down and wrist
// flipped, as 1, 2 and 4), 3 for the Dravo and plane arms, and 1 for the SCARA arms.
std::vector<Geometry> Geometries() {
    return {
        {"StandardSixAxisPlus",
         "kin-robot-sixaxis.xml",
         {{"stretched", {0, 0, 0, 0, 0, 0}},
          {"front elbow up", {10, 0, 90, 0, 60, 0}},
          {"wrist flipped", {10, 0, 90, 0, -60, 0}},
          {"elbow down", {10, 60, -60, 0, 60, 0}},
          {"back", {150, -30, -90, 0, 60, 0}},
          {"back elbow down", {-150, -60, 60, 20, -60, 0}},
          {"A1 at its limit", {170, 10, 80, 0, 50, 0}},
          {"A4 at its limit", {0, 10, 80, 175, 50, 0}}},
         {{0, 16.8f, 87.3f, 0, 75.9f, 0},
          {12.5f, 12, 87, 30, 80, -20},
          {-60, 40, 40, -40, -50, 100},
          {120, -20, -100, 10, 70, 0},
          {-165, 30, 60, 170, 30, 300}},
         Far(),
         7},
        {"VQT3AxisPlane",
         "kin2-robot-3axisplane.xml",
         {{"stretched", {0, 0, 0}},
          {"elbow up", {20, 60, 30}},
          {"elbow down", {60, -60, 30}},
          {"back", {-20, -60, 30}},
          {"A1 at its limit", {160, -40, 0}}},
         {{30, 50, 10}, {70, -50, 100}, {-40, -70, -20}, {-60, 40, 0}},
         KinTest::PointingDown(2000, 0, 300),
         3},
        {"VQTDravo4",
         "kin2-robot-dravo4.xml",
         {{"stretched", {0, 0, 0, 0}},
          {"front elbow up", {10, 20, 60, 30}},
          {"front elbow down", {10, 60, -50, 30}},
          {"back", {-160, -30, -60, 10}},
          {"A1 at its limit", {170, 20, 60, 0}}},
         {{20, 30, 50, 40}, {-100, 60, -60, 10}, {150, -40, -40, 0}, {-10, -20, 90, -60}},
         Far(),
         3,
         true},
        {"VQTDravo5",
         "kin2-robot-dravo5.xml",
         {{"stretched", {0, 0, 0, 0, 0}},
          {"front elbow up", {10, 20, 60, 30, 20}},
          {"front elbow down", {10, 60, -50, 30, 20}},
          {"back", {-160, -30, -60, 10, 0}},
          {"A5 at its limit", {0, 20, 60, 30, 350}}},
         {{20, 30, 50, 40, 10}, {-100, 60, -60, 10, -200}, {150, -40, -40, 0, 90}, {-10, -20, 90, -60, 300}},
         Far(),
         3},
        {"SCARA-LRRR",
         "kin3-robot-scara-lrrr.xml",
         {{"stretched", {100, 0, 0, 0}},
          {"elbow negative", {100, 20, -60, 0}},
          {"elbow positive", {100, -20, 50, 0}},
          {"A2 at its limit", {100, 170, -40, 10}}},
         {{50, 30, -70, 20}, {150, -60, 40, -100}, {200, 120, -20, 160}},
         Far(),
         1},
        {"SCARA-RRLR",
         "kin3-robot-scara-rrlr.xml",
         {{"stretched", {100, 0, 0, 0}},
          {"elbow negative", {100, 20, -60, 0}},
          {"elbow positive", {100, -20, 50, 0}},
          {"A2 at its limit", {100, -170, -40, 10}}},
         {{50, 30, -70, 20}, {150, -60, 40, -100}, {200, 120, -20, 160}},
         Far(),
         1},
        {"SCARA-RRR",
         "kin3-robot-scara-rrr.xml",
         {{"stretched", {0, 0, 0}},
          {"elbow negative", {20, -60, 0}},
          {"elbow positive", {-20, 50, 0}},
          {"A1 at its limit", {170, -40, 10}}},
         {{30, -70, 20}, {-60, 40, -100}, {120, -20, 160}},
         Far(),
         1},
    };
}

// One geometry's rows; a fatal failure ends only its own.
void CheckGeometry(const Geometry& g) {
    {
        std::unique_ptr<RobotKinematic> kin = Load(g.type, g.fixture);
        ASSERT_NE(kin, nullptr) << g.type;
        // With a single configuration there would be no choice for the rule to make.
        ASSERT_GT(kin->ConfigurationCount(), 1) << g.type;
        bool firstStart = true;
        for (const auto& [startName, startInternal] : g.starts) {
            const Joints start = ToUser(*kin, startInternal);
            kin->SetJoints(start.q, false);
            const int own = kin->Configuration();
            const int undecided = kin->UndecidedConfigurationBits();
            // Only the stretched start sits on a boundary between configurations; every other
            // start must decide every bit.
            if (firstStart) EXPECT_EQ(undecided, g.stretchedUndecided) << g.type << " from the stretched arm";
            else EXPECT_EQ(undecided, 0) << g.type << " from " << startName;
            firstStart = false;
            for (const std::vector<float>& placeInternal : g.places) {
                const DataTypes::Matrix44 target = PoseOf(*kin, ToUser(*kin, placeInternal));
                const std::string where = std::string(g.type) + " from " + startName + " to place A1 " +
                                          std::to_string(placeInternal[0]);

                // What each configuration gives, and which the rule picks.
                const Joints startInternalJoints = ToInternal(*kin, start);
                bool ownReaches = false;
                Joints ownSolution;
                double nearestOwn = std::numeric_limits<double>::infinity();
                double nearestAll = std::numeric_limits<double>::infinity();
                for (int c = 0; c < kin->ConfigurationCount(); ++c) {
                    Joints q;
                    if (!Forced(*kin, start, target, c, &q)) continue;
                    const double t = MoveTime(*kin, startInternalJoints, q);
                    nearestAll = std::min(nearestAll, t);
                    // c counts as a neighbour of the start when it matches the start's
                    // configuration on every decided bit. With own 0 and undecided 7, every c
                    // counts; with own 2 and undecided 0, only c = 2 counts.
                    if (((c ^ own) & ~undecided) == 0) nearestOwn = std::min(nearestOwn, t);
                    if (c == own) {
                        ownReaches = true;
                        ownSolution = q;
                    }
                }
                ASSERT_TRUE(std::isfinite(nearestAll)) << where << ": a place made by forward kinematics is reachable";

                Joints stored;
                const float ext[kJoints] = {};
                // The start and the result are user joint values.
                ASSERT_NO_THROW(kin->SolveStoredPlace(target, start.q, ext, stored.q)) << where;
                const Joints storedInternal = ToInternal(*kin, stored);
                EXPECT_TRUE(SamePlace(PoseOf(*kin, stored), target, !g.rollFollows)) << where;
                EXPECT_TRUE(InLimits(*kin, storedInternal)) << where;
                const double t = MoveTime(*kin, startInternalJoints, storedInternal);
                // First choice: the start's own solution, joint by joint. Next: the shortest move
                // among the neighbouring configurations. Last: the shortest move overall.
                if (undecided == 0 && ownReaches) {
                    for (int i = 0; i < kin->nrOfJoints; ++i) {
                        EXPECT_NEAR(storedInternal.q[i], ownSolution.q[i], 0.01) << where << ", own configuration, joint " << i;
                    }
                } else if (std::isfinite(nearestOwn)) {
                    EXPECT_NEAR(t, nearestOwn, 1e-4) << where << ", nearest of the configurations the start borders on";
                } else {
                    EXPECT_NEAR(t, nearestAll, 1e-4) << where << ", nearest configuration";
                }
                // The object stands where it was put.
                Joints after;
                // SolveStoredPlace must leave the arm at the start it was set to.
                kin->GetJoints(after.q);
                for (int i = 0; i < kin->nrOfJoints; ++i) EXPECT_NEAR(after.q[i], start.q[i], 1e-4) << where;
            }
            const float ext[kJoints] = {};
            Joints unused;
            // Each start must refuse the place out of reach with a non-zero thrown code.
            EXPECT_NE(KinTest::ThrownCode([&] { kin->SolveStoredPlace(g.outOfReach, start.q, ext, unused.q); }), 0)
                << g.type << " from " << startName << ": a place out of reach is refused";
        }
    }
}

TEST(StoredPlace, EachGeometryFromEachStartTakesItsOwnConfigurationElseTheNearest) {
    for (const Geometry& g : Geometries()) CheckGeometry(g);
}

// Starts and places whose answer is known beforehand, on the six-axis arm.
TEST(StoredPlace, SixAxisChoosesTheConfigurationANearbyPlaceNeeds) {
    std::unique_ptr<RobotKinematic> kin = Load("StandardSixAxisPlus", "kin-robot-sixaxis.xml");
    ASSERT_NE(kin, nullptr);
    struct Case {
        const char* start;
        std::vector<float> internal;
        std::vector<float> place;  // internal joints whose pose the place is
        // Bits combine, so 3 would mean back and elbow down.
        int configuration;         // 1 back, 2 elbow down, 4 wrist flipped
    };
    const Case cases[] = {
        // Stretched: no side of its own; the front is nearest, not the half turn behind the base.
        {"stretched", {0, 0, 0, 0, 0, 0}, {12.5f, 12, 87, 0, 80, 12.5f}, 0},
        {"front elbow up", {10, 0, 90, 0, 60, 0}, {12.5f, 12, 87, 0, 80, 12.5f}, 0},
        // Each start keeps its own configuration where that reaches.
        {"wrist flipped", {10, 0, 90, 0, -60, 0}, {10, 10, 80, 30, -50, 0}, 4},
        {"elbow down", {10, 60, -60, 0, 60, 0}, {20, 50, -50, 10, 50, 0}, 2},
        {"back", {150, -30, -90, 0, 60, 0}, {160, -20, -80, 10, 50, 0}, 1},
    };
    for (const Case& c : cases) {
        const Joints start = ToUser(*kin, c.internal);
        Joints stored;
        const float ext[kJoints] = {};
        const DataTypes::Matrix44 place = PoseOf(*kin, ToUser(*kin, c.place));
        ASSERT_NO_THROW(kin->SolveStoredPlace(place, start.q, ext, stored.q)) << c.start;
        std::unique_ptr<RobotKinematic> probe(kin->clone());
        probe->SetJoints(stored.q, false);
        EXPECT_EQ(probe->Configuration(), c.configuration) << c.start;
        EXPECT_TRUE(ArmTest::SamePose(PoseOf(*kin, stored), place, 0.05, 5e-4)) << c.start;
    }
}

// A place the own configuration cannot reach within the limits, but another can.
TEST(StoredPlace, SixAxisOwnConfigurationBeyondALimitGivesWayToTheNearestOther) {
    std::unique_ptr<RobotKinematic> kin = Load("StandardSixAxisPlus", "kin-robot-sixaxis.xml");
    ASSERT_NE(kin, nullptr);
    // With the wrist flipped, tool straight down needs A4 at 180, beyond 175.
    DataTypes::RobotState place;
    place.pose.SetTranslation(500, 0, 400);
    // The pose is 500 forward and 400 up with the tool straight down; reaching it with the wrist
    // flipped needs A4 at 180, past its 175 limit.
    place.pose.SetRotationABCDeg2(180, 0, 180);
    const Joints start = ToUser(*kin, {0, 0, 90, 0, -60, 0});
    TestSupport::LogCapture log;
    Joints stored;
    const float ext[kJoints] = {};
    ASSERT_NO_THROW(kin->SolveStoredPlace(place.pose, start.q, ext, stored.q));
    const Joints internal = ToInternal(*kin, stored);
    // A5 above 5 means configuration bit 4 (wrist flipped) has been left for another
    // configuration.
    EXPECT_GT(internal.q[4], 5.0f) << "the wrist is no longer flipped";
    EXPECT_NEAR(internal.q[3], 0.0f, 0.5f);
    EXPECT_TRUE(InLimits(*kin, internal));
    // The candidates that did not reach leave nothing in the log.
    EXPECT_EQ(log.CountContaining("JointLimits"), 0);
    EXPECT_EQ(log.CountContaining("InvKin"), 0);
}

}  // namespace
