#pragma once
// Watches every position set-point the simulated drives and modules take, as a
// real drive's monitoring does, and counts those beyond the robot file's
// limits: a step faster than the joint's velocity limit, a change of step
// beyond its acceleration limit, a change of the acceleration beyond its jerk
// limit (judged over a window of several cycles, so that the counts' rounding
// does not count) and a position outside the software limits (moving out or
// further out; an arm that stands outside a limit narrowed under it is not
// counted again).
//
// Time is the set-points' own: the cycle each one belongs to (the frame counter
// of the joint modules, the SYNC of the CANopen drives), never the time it came,
// so a late cycle on a loaded machine counts nothing. A cycle without a
// set-point (a frame that never came) spreads the next step over the cycles it
// spans, as the drive moves between the two set-points it got.
//
// A cut the controller is meant to make (E-stop, drive fault, dead node,
// power cut) stops every joint's judging from that moment until the joint's
// next enable; a joint's own disable stops its own. Every call comes from any
// thread.

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>
#include <time.h>

namespace CanSim {

class SimMotionJudge {
public:
    struct Limits {
        std::string name;            // "A1".."A6", "E1".."E3"
        double gearScale = 1.0;      // counts per joint unit
        double gearZero = 0.0;       // counts at joint 0
        double velocity = 0.0;       // joint units/s; 0: not judged
        double acceleration = 0.0;   // joint units/s^2; 0: not judged
        double jerk = 0.0;           // joint units/s^3; 0: not judged
        bool range = false;          // min and max judged
        double min = 0.0;
        double max = 0.0;
    };
    enum Kind { Velocity, Acceleration, Jerk, Range, KindCount };
    struct Worst {
        uint64_t count = 0;
        std::string joint;
        double time = 0.0;   // monotonic seconds, as in the frame log
        double value = 0.0;  // joint units (per second and so on)
        double limit = 0.0;
        double excess = 0.0;  // value over limit, the measure of the worst
    };
    struct Summary {
        uint64_t setPoints = 0;  // judged
        Worst kinds[KindCount];
        uint64_t cuts = 0;
        std::string firstCut;
        uint64_t Counted() const;
    };

    // `cycleSeconds`: the bus cycle; `windowSeconds`: the jerk's window;
    // `toleranceCounts`: rounding allowed on each step of a set-point.
    explicit SimMotionJudge(double cycleSeconds, double windowSeconds = 0.05, double toleranceCounts = 2.0);

    // A joint to follow; returns its index for the calls below.
    int AddJoint(const Limits& limits);
    // New limits for a joint (its name stays): from the next set-point on; a
    // narrowed range once the joint stands, as a move under way keeps the
    // limits it was planned with.
    void SetLimits(int joint, const Limits& limits);
    int JointCount() const;

    // The joint's drive took a set-point of `raw` counts in its cycle `cycle` (a
    // number that steps by one per bus cycle).
    void SetPoint(int joint, int64_t cycle, double raw, const timespec& time);
    // The joint's drive, driven by velocity, took a velocity set-point of `rawPerSecond` counts/s in
    // its cycle `cycle`: judged as the positions it turns to, cycle by cycle (its velocity, its
    // acceleration and its jerk over the window, as a position's); the range is not judged, as such
    // an axis turns on.
    void VelocitySetPoint(int joint, int64_t cycle, double rawPerSecond, const timespec& time);
    // The joint's drive was enabled (or began following again) standing at
    // `restRaw`: judging starts there, at rest.
    void Start(int joint, double restRaw);
    // The joint's own disable: its set-points are not judged until it starts again.
    void Stop(int joint);
    // A cut of the power (E-stop, drive fault, dead node): no joint is judged
    // until it starts again.
    void Cut(const std::string& reason);

    Summary Get() const;
    // One line: "setpoints N velocity C [worst] acceleration C [...] jerk C [...] range C [...] cuts C [first]".
    std::string Report() const;
    // The line's worst cases as "<joint> at <time> s: <value> against <limit>".
    static std::string Describe(const Worst& worst);
    static const char* KindName(Kind kind);

private:
    struct Track {
        Limits limits;
        bool armed = false;
        bool started = false;
        double rest = 0.0;       // joint units, where a start stands
        int64_t lastCycle = 0;
        std::vector<double> ring;  // the last positions, one per cycle
        size_t head = 0;           // index of the newest
        uint64_t samples = 0;      // positions in the ring since the start
        double rangeMin = 0.0;     // the range judged: the limits', or wider until the joint stands
        double rangeMax = 0.0;
        // Driven by velocity: the position its set-points turn to (counts) since the start.
        bool byVelocity = false;
        double turnedRaw = 0.0;
        double lastTurn = 0.0;  // what the last velocity set-point added, over its cycles
        int64_t lastTurnSteps = 1;
    };
    // A position set-point of `raw` counts (under the lock).
    void Take(Track& t, int64_t cycle, double raw, const timespec& time);
    double At(const Track& t, size_t back) const;
    void Push(Track& t, double position);
    void Judge(Track& t, double time);
    void Note(Kind kind, const Track& t, double time, double value, double limit);
    bool Standing(const Track& t) const;

    const double m_Cycle;
    const int m_Window;  // cycles
    const double m_Tolerance;
    mutable std::mutex m_Mutex;
    std::vector<Track> m_Tracks;
    Summary m_Summary;
};

}  // namespace CanSim
