#pragma once
// Ramps the nine joint jog speeds requested each cycle so that each changes by
// at most its acceleration per cycle; when every requested speed is zero (the
// operator let go) the joints slow down with their faster deceleration.
// Used by the robot thread only; whoever resets it from another thread holds
// the robot master's working-state lock.

class JogAccelControlJoint {
public:
    static constexpr int Joints = 9;

    JogAccelControlJoint();
    virtual ~JogAccelControlJoint() = default;

    // cycleMs: the robot cycle. A rate that is not a positive finite number
    // keeps the joint's previous rate: a zero or negative deceleration would
    // never stop a jog.
    void Init(bool active, int cycleMs, const float acceleration[Joints], const float fastDeceleration[Joints]);
    // The next call starts from standstill.
    void Reset();
    // Speeds out, one cycle further toward the targets; targets pass through
    // unchanged while the ramp is off. `limit`: each joint's acceleration
    // limit (0: none); a jog ramp set steeper than its joint may take is
    // held to it. `jerk`: each joint's jerk limit (0: none): the ramp's
    // acceleration then builds up and falls off within it, so a start, a
    // release or a reversal meets the drive as smoothly as a planned path.
    // `travelled`, when given: how far each joint goes in this cycle (out × cycle
    // without a jerk limit, the ramp's own distance with one). `fast`, when given:
    // the joints that change speed with their fast deceleration, as on a let-go.
    void SetTargetVel(const double target[Joints], double out[Joints], const double* limit = nullptr,
                      const double* jerk = nullptr, double* travelled = nullptr, const bool* fast = nullptr);
    // The speed and acceleration a joint really ran at when something held it
    // below the ramp's (a limit ahead): the ramp goes on from there.
    void SetCurrent(int joint, double speed, double acceleration = 0.0);
    double GetCurrent(int joint) const;
    double GetCurrentAcceleration(int joint) const;
    // No joint moves or accelerates.
    bool AtRest() const;

    bool IsActive() const { return active; }
    double GetCycleSeconds() const { return cycleSeconds; }
    double GetAcceleration(int joint) const;
    double GetFastDeceleration(int joint) const;

private:
    bool active = false;
    double acceleration[Joints];
    double fastDeceleration[Joints];
    double current[Joints];
    double currentAcceleration[Joints];
    double cycleSeconds = 0.001;
};
