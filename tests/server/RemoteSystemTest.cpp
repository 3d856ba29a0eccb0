// "SYSTEM" and "CANBridge" messages over loopback: power-off and reboot
// through a recording command runner, temperatures, and the CAN bridge mode
// with the frames it refuses.

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "controller/CommandRunner.h"
#include "controller/Shutdown.h"
#include "server/RemoteTestSupport.h"

namespace {

using Bodies = std::vector<std::string>;

// Fixture whose command runner only records each command it is handed and reports success, so
// power-off and reboot are observed without ever reaching the host.
class RemoteSystem : public RemoteTest::Remote {
protected:
    void SetUp() override {
        // The recorder appends under commandsMutex because Commands() reads the same vector;
        // returning 0 makes every recorded command look successful to the caller.
        CommandRunner::SetRunFunction([this](const std::string& command) {
            std::lock_guard<std::mutex> lock(commandsMutex);
            commands.push_back(command);
            return 0;
        });
        Shutdown::Init(nullptr, nullptr);
        // The robot is initialised before the server is given its address, and rm, a member,
        // outlives the server for the whole test.
        InitRobot(rm);
        StartServer(&rm);
    }
    void TearDown() override {
        Remote::TearDown();
        // The recording lambda captures this, so it is swapped out once the base teardown has run
        // and before the fixture is destroyed; any later call then gets -1 instead of touching a
        // destroyed object.
        CommandRunner::SetRunFunction([](const std::string&) { return -1; });
    }
    // Returns a copy taken under the lock, so callers can compare sizes and read elements without
    // holding it.
    std::vector<std::string> Commands() {
        std::lock_guard<std::mutex> lock(commandsMutex);
        return commands;
    }

    RobotMaster rm;
    std::mutex commandsMutex;
    std::vector<std::string> commands;
};

// Each body must draw no reply and leave its log line. Only codes 100 and 101 add exactly one
// command. A fractional code (100.5), a code too large for the parse (99999999999) or a missing
// code are refused as incorrect, and an unknown verb is logged with its whole framed message.
TEST_F(RemoteSystem, ShutdownCodesPowerOffRebootOrAreRefused) {
    struct Case {
        const char* body;
        const char* command;  // null: none runs
        const char* logLine;
    };
    const Case cases[] = {
        {"SYSTEM Shutdown 100", "systemctl poweroff", "Shutting down the system..."},
        {"SYSTEM Shutdown 101", "systemctl reboot", "Rebooting the system..."},
        {"SYSTEM Shutdown 102", nullptr, "HXP-Server: Unknown shutdown code 102"},
        {"SYSTEM Shutdown", nullptr, "HXP-Server: Incomplete or incorrect shutdown command"},
        {"SYSTEM Shutdown 100.5", nullptr, "HXP-Server: Incomplete or incorrect shutdown command"},
        {"SYSTEM Shutdown 99999999999", nullptr, "HXP-Server: Incomplete or incorrect shutdown command"},
        {"SYSTEM Reboot", nullptr, "HXP-Server: ERROR Could not parse system command 'HXPSTART 7 SYSTEM Reboot HXPEND'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        // The log is cleared and the count taken per case, so each case is judged only by what its
        // own message caused.
        log.Clear();
        const size_t before = Commands().size();
        EXPECT_EQ(Replies(c.body), Bodies{});
        EXPECT_TRUE(log.Has(c.logLine));
        const std::vector<std::string> now = Commands();
        if (c.command != nullptr) {
            // ASSERT rather than EXPECT, so back() is never read when no command was added.
            ASSERT_EQ(now.size(), before + 1);
            EXPECT_EQ(now.back(), c.command);
        } else {
            EXPECT_EQ(now.size(), before);
        }
    }
}

// A second connection only reads. Its shutdown and unknown verb run nothing and log no server line
// at all, while its temperature requests are answered.
TEST_F(RemoteSystem, PassiveClientCannotShutDownButReadsTemperatures) {
    auto passive = Connect();
    ASSERT_TRUE(passive != nullptr);
    DataTypes::RobotState state;
    state.jointTemperatures[0] = 21.5f;
    state.jointTemperatures[15] = -3.25f;
    state.jointTemperatures2[1] = 40.0f;
    // Board temperatures are set at indices 0 and 15 and motor temperatures at index 1, so the
    // replies show where each index lands.
    manager->CallSetCurrentPos(state);
    log.Clear();

    EXPECT_EQ(Replies(*passive, "SYSTEM Shutdown 100"), Bodies{});
    EXPECT_EQ(Replies(*passive, "SYSTEM Reboot"), Bodies{});
    EXPECT_TRUE(Commands().empty());
    EXPECT_FALSE(log.Has("Shutting down the system..."));
    EXPECT_EQ(log.CountContaining("HXP-Server"), 0);

    // Sixteen values with six decimals, each followed by a space: 21.500000 at index 0, fourteen
    // zeros for 1..14, then -3.250000 at index 15.
    std::string board = "INFO BoardTemp 21.500000 ";
    for (int i = 1; i < 15; ++i) board += "0.000000 ";
    board += "-3.250000 ";
    EXPECT_EQ(Replies(*passive, "SYSTEM GetBoardTemp"), Bodies{board});

    // The motor reply is read from the second array: index 0 is 0, index 1 is 40, and indices
    // 2..15 are zeros. The not-implemented line is still logged although values are returned.
    std::string motor = "INFO MotorTemp 0.000000 40.000000 ";
    for (int i = 2; i < 16; ++i) motor += "0.000000 ";
    EXPECT_EQ(Replies(*passive, "SYSTEM GetMotorTemp"), Bodies{motor});
    EXPECT_TRUE(log.Has("HXP-Server: GetMotorTemp - not implemented!"));
}

TEST_F(RemoteSystem, BridgeModeIsEnteredAfterTheMotorsAreOffAndLeftBySwitchOffOrClosing) {
    LogSingleton* log_ = LogSingleton::instance();
    EXPECT_EQ(Replies("CANBridge SwitchOn"), Bodies{});
    EXPECT_EQ(log_->get_opMode(), opModeCANBridge);
    const std::vector<std::string> lines = log.Lines();
    const auto disabled = std::find(lines.begin(), lines.end(), "RobotMaster: Disabling Motors");
    const auto switched = std::find(lines.begin(), lines.end(), "HXP-Server: Switch on CANBridge");
    ASSERT_NE(disabled, lines.end());
    ASSERT_NE(switched, lines.end());
    // The motors must be disabled before the switch is logged; the positions of the two lines in
    // the log prove that order.
    EXPECT_LT(disabled - lines.begin(), switched - lines.begin());

    EXPECT_EQ(Replies("CANBridge SwitchOff"), Bodies{});
    EXPECT_EQ(log_->get_opMode(), opModeNormal);
    EXPECT_TRUE(log.Has("HXP-Server: Switch off CANBridge"));

    // A passive client can neither enter nor leave it.
    auto passive = Connect();
    ASSERT_TRUE(passive != nullptr);
    EXPECT_EQ(Replies(*passive, "CANBridge SwitchOn"), Bodies{});
    EXPECT_EQ(log_->get_opMode(), opModeNormal);

    // The active client going away ends the mode.
    EXPECT_EQ(Replies("CANBridge SwitchOn"), Bodies{});
    // The passive client's SwitchOff is ignored, so the mode the active client entered stays.
    EXPECT_EQ(Replies(*passive, "CANBridge SwitchOff"), Bodies{});
    EXPECT_EQ(log_->get_opMode(), opModeCANBridge);
    active->Close();
    // Closing the active client is handled by the server on its own time, so the return to normal
    // mode is polled for.
    EXPECT_TRUE(RemoteTest::WaitFor([&]() { return log_->get_opMode() == opModeNormal; }));
}

TEST_F(RemoteSystem, SeriousFailureIsNeitherReplacedNorCleared) {
    LogSingleton* log_ = LogSingleton::instance();
    // Serious-fail is not replaced by bridge mode, not cleared by SwitchOff and not cleared by
    // closing the client.
    log_->set_opMode(opModeSeriousFail);
    EXPECT_EQ(Replies("CANBridge SwitchOn"), Bodies{});
    EXPECT_EQ(log_->get_opMode(), opModeSeriousFail);
    EXPECT_FALSE(log.Has("HXP-Server: Switch on CANBridge"));
    EXPECT_TRUE(log.HasError("HXP-Server: CANBridge not switched on: the controller is in serious-fail mode"));
    EXPECT_EQ(Replies("CANBridge SwitchOff"), Bodies{});
    EXPECT_EQ(log_->get_opMode(), opModeSeriousFail);
    // Closing the client leaves it too.
    active->Close();
    // Waiting until the manager holds no instances proves the close was handled before the mode is
    // checked.
    EXPECT_TRUE(RemoteTest::WaitFor([&]() { return manager->GetInstances().empty(); }));
    EXPECT_EQ(log_->get_opMode(), opModeSeriousFail);
}

TEST_F(RemoteSystem, BridgedFramesAreRefusedOutsideTheModeAndWhenMalformed) {
    // A frame is refused before bridge mode is on, even when its fields are valid.
    EXPECT_EQ(Replies("CANBridge Msg ID 1537 Len 2 Data 1 300 0 0 0 0 0 0"), Bodies{});
    EXPECT_TRUE(log.Has("Request to send CAN message: switch to CANBridge mode first!"));

    ASSERT_EQ(Replies("CANBridge SwitchOn"), Bodies{});
    struct Case {
        const char* body;
        const char* logLine;
    };
    // IDs must lie in 0..2047 and Len in 0..8, and a missing field is reported as -1. A token that
    // is not a plain decimal number (hex, nan, trailing letters) refuses the whole message, and an
    // unknown subcommand is logged with the framed text.
    const Case cases[] = {
        {"CANBridge Msg Len 2 Data 1 2", "HXP-Server: CANBridge frame dropped, ID -1 is missing or outside 0..2047"},
        {"CANBridge Msg ID -1 Len 2 Data 1 2", "HXP-Server: CANBridge frame dropped, ID -1 is missing or outside 0..2047"},
        {"CANBridge Msg ID 2048 Len 2 Data 1 2",
         "HXP-Server: CANBridge frame dropped, ID 2048 is missing or outside 0..2047"},
        {"CANBridge Msg ID 0x10 Len 2 Data 1 2", "HXP-Server: CANBridge Msg refused, invalid number \"0x10\""},
        // A malformed byte would go on the bus as 0.
        {"CANBridge Msg ID 16 Len 2 Data 1 2x", "HXP-Server: CANBridge Msg refused, invalid number \"2x\""},
        {"CANBridge Msg ID 16", "HXP-Server: CANBridge frame dropped, Len -1 is missing or outside 0..8"},
        {"CANBridge Msg ID 16 Len 9 Data 1 2", "HXP-Server: CANBridge frame dropped, Len 9 is missing or outside 0..8"},
        {"CANBridge Msg ID 16 Len -3 Data 1 2", "HXP-Server: CANBridge frame dropped, Len -3 is missing or outside 0..8"},
        {"CANBridge Msg ID 16 Len nan Data 1 2", "HXP-Server: CANBridge Msg refused, invalid number \"nan\""},
        {"CANBridge Frame", "HXP-Server: ERROR Could not parse CANBridge command: 'HXPSTART 7 CANBridge Frame HXPEND'"},
    };
    for (const Case& c : cases) {
        log.Clear();
        // The body is streamed onto each failure message, so a failing row names itself.
        EXPECT_EQ(Replies(c.body), Bodies{}) << c.body;
        EXPECT_TRUE(log.Has(c.logLine)) << c.body;
    }
}

}  // namespace
