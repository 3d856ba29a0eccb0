// A remote client jogs (hold-to-run: it repeats ALIVEJOG while the operator
// holds the key) and then goes silent with its link still open, as a hung
// client or a link lost without its end does. The jog ends a short time after
// the last ALIVEJOG that carried its values, long before the connection's own
// watchdog drops the client, which it still does.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "controller/CANopenFrameLog.h"
#include "hardware/VQTCANV2Codec.h"
#include "server/RemoteRobotSupport.h"

namespace {

using namespace std::chrono_literals;
using RemoteRobotTest::RemoteRobot;
using ServerTest::Client;
using ServerTest::WaitFor;

struct SetPoint {
    double time;  // monotonic seconds, as the bus logged it
    float degrees;
};

// Joint 1's position set-points (its module 0x10) in the frame log.
std::vector<SetPoint> Joint1SetPoints(const std::string& frameLog) {
    using Codec = Hardware::VQTCANV2Codec;
    std::vector<SetPoint> out;
    for (const SimBusTest::CANopenFrame& f : SimBusTest::ReadFrameLog(frameLog)) {
        if (f.id != RemoteRobotTest::ModuleIds[0] || f.data.size() > 8) continue;
        // A frame of up to 8 bytes (checked above), copied with its own length.
        std::array<uint8_t, 8> data{};
        std::transform(f.data.begin(), f.data.end(), data.begin(), [](int b) { return static_cast<uint8_t>(b); });
        const auto decoded = Codec::DecodeControllerFrame(f.id, static_cast<int>(f.data.size()), data.data());
        if (decoded.kind == Codec::ControllerFrame::PositionSetPoint)
            out.push_back({f.time, Codec::PositionFromRaw(decoded.positionRaw, RemoteRobotTest::GearScales[0], 0.0f)});
    }
    return out;
}

double MonotonicSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

TEST(RemoteJogBlackBox, AJogWhoseSenderGoesSilentWithTheLinkOpenEndsShortlyAfterItsLastAliveJog) {
    RemoteRobot robot;
    {
        Client client;
        ASSERT_NO_FATAL_FAILURE(robot.Connect(client));
        ASSERT_TRUE(client.SendFrame(901, "CMD Enable"));
        EXPECT_EQ(client.NextStartingWith("CMDACK", 20s).body, "CMDACK 901");
        ASSERT_TRUE(robot.StatusUntil(client, [](const std::string& status) {
            return status.find(" ERROR NoError ") != std::string::npos;
        })) << robot.korvella->Tail();
    }
    // The cycles a jog goes on after its last ALIVEJOG: its values' lifetime (300 ms, 30
    // cycles of 10 ms) and the braking after it, with room for a loaded machine. The
    // connection's watchdog alone would take 100 main-loop passes, 2.7 s at the least.
    constexpr int kMostCycles = 120;
    for (const int value : {100, 10}) {
        SCOPED_TRACE("jog value " + std::to_string(value));
        Client client;
        ASSERT_NO_FATAL_FAILURE(robot.Connect(client));
        ASSERT_TRUE(WaitFor([&] { return client.NextStartingWith("STATUS", 1s).counter >= 0; }, 20s));
        // The operator holds the key for 1.5 s: an ALIVEJOG every 100 ms.
        const std::string values = "ALIVEJOG " + std::to_string(value) + " 0 0 0 0 0 0 0 0";
        for (int i = 0; i < 15; ++i) {
            ASSERT_TRUE(client.SendFrame(1000 + i, values));
            std::this_thread::sleep_for(100ms);
        }
        ASSERT_TRUE(client.SendFrame(1015, values));
        const double lastAlive = MonotonicSeconds();
        // Silence, the link open: joint 1 comes to rest (its set-points unchanged for 30 cycles).
        std::vector<SetPoint> after;
        ASSERT_TRUE(WaitFor(
            [&] {
                after.clear();
                for (const SetPoint& s : Joint1SetPoints(robot.FrameLog()))
                    if (s.time > lastAlive) after.push_back(s);
                if (after.size() < 31) return false;
                for (std::size_t i = after.size() - 30; i < after.size(); ++i)
                    if (after[i].degrees != after.back().degrees) return false;
                return true;
            },
            30s))
            << "joint 1 never came to rest" << robot.korvella->Tail();
        std::size_t moving = after.size();
        while (moving > 0 && after[moving - 1].degrees == after.back().degrees) --moving;
        const double travel = std::fabs(after.back().degrees - after.front().degrees);
        std::printf("[ figures  ] jog value %d: joint 1 went on %zu cycles and %.1f deg after its last ALIVEJOG\n",
                    value, moving, travel);
        EXPECT_GT(moving, 0u) << "joint 1 was not jogging";
        EXPECT_LE(moving, static_cast<std::size_t>(kMostCycles)) << "travel " << travel << " deg";
        EXPECT_TRUE(robot.korvella->WaitForMessage("HXP-Server: no ALIVEJOG for 300 ms, jog values set to 0",
                                                   value == 100 ? 1 : 2));
        // The connection's own watchdog is as it was: it drops the silent client.
        EXPECT_TRUE(robot.korvella->WaitForMessage(
            "HXP-Server: client does not send anymore (watchdog), closing connection", value == 100 ? 1 : 2));
        EXPECT_TRUE(client.WaitClosed(20s));
    }
}

}  // namespace
