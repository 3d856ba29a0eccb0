// The README's run command: beside another program on its remote-control
// port (its demonstration client resets, enables, references and starts a
// program, so it must never reach a controller the script did not start), and
// with each sample robot, whose own demonstration program the client runs.

#include "controller/BusJudge.h"
#include "controller/RobotMasterSimBus.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

namespace {

// The script's build directory is the one these tests were built in, so it finds nothing to rebuild.
std::string BuildDir() { return std::filesystem::path(KORVELLA_PROGRAM).parent_path().parent_path().string(); }

std::string Script() {
    return (std::filesystem::path(KORVELLA_SAMPLES_DIR).parent_path() / "scripts" / "run-sample.sh").string();
}

// A port free a moment ago on loopback, for a controller the script starts.
std::string FreePort() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (fd >= 0) close(fd);
        return "0";
    }
    close(fd);
    return std::to_string(ntohs(address.sin_port));
}

// Starts the run command with `settings` in its environment, its output appended to `output`,
// in a process group of its own so the controller it starts can be stopped with it; -1 if the
// fork failed.
pid_t StartScript(const std::vector<std::string>& settings, const std::string& output) {
    const std::string script = Script();
    const pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        setpgid(0, 0);
        const int out = open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        const int none = open("/dev/null", O_RDONLY);
        if (out < 0 || none < 0) _exit(127);
        dup2(none, 0);
        dup2(out, 1);
        dup2(out, 2);
        for (const std::string& s : settings) putenv(const_cast<char*>(s.c_str()));
        execl("/bin/bash", "bash", script.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    setpgid(pid, pid);
    return pid;
}

// Runs the script with the settings until its output holds `until` (or the
// bound passes), then stops it as Ctrl-C would and returns everything it printed.
std::string RunScriptUntil(const std::vector<std::string>& settings, const std::string& output,
                           const std::string& until) {
    const pid_t pid = StartScript(settings, output);
    if (pid < 0) return "fork failed";
    SimBusTest::WaitFor([&]() { return TestSupport::ReadFile(output).find(until) != std::string::npos; },
                        std::chrono::seconds(240));
    kill(-pid, SIGINT);
    int status = 0;
    if (!SimBusTest::WaitFor([&]() { return waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(60))) {
        kill(-pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    return TestSupport::ReadFile(output);
}

// The bus's verdict at exit: "korvella-cansim: judge setpoints ...".
SimBusTest::JudgeVerdict JudgeAtExit(const std::string& text) {
    const std::string mark = "korvella-cansim: judge ";
    const std::size_t at = text.rfind(mark);
    if (at == std::string::npos) return {};
    const std::size_t end = text.find('\n', at);
    SimBusTest::JudgeVerdict v = SimBusTest::ParseJudgeLine(text.substr(at + mark.size(), end - at - mark.size()));
    v.read = true;
    return v;
}

struct SampleCase {
    const char* sample;
    int joints;
};

class RunSampleRobots : public ::testing::TestWithParam<SampleCase> {};

// Each sample starts on the simulated bus with no more than the script's defaults: the bus
// makes its modules from the sample's own robot file, and the demonstration client
// references every joint and runs the sample's program within the joints' limits.
TEST_P(RunSampleRobots, StartsOnTheSimulatedBusAndRunsItsDemonstration) {
    const SampleCase& c = GetParam();
    TestSupport::ScratchRoot folder;
    const std::string text = RunScriptUntil(
        {"BUILD_DIR=" + BuildDir(), "RUN_DIR=" + folder.File("run"), std::string("SAMPLE=samples/") + c.sample,
         "KORVELLA_HXP_PORT=" + FreePort(), "DEMO_SECONDS=2", "DEMO_WAIT_SECONDS=60"},
        folder.File("run-sample.txt"), "demo: done");
    EXPECT_NE(text.find("demo: robot with " + std::to_string(c.joints) + " joints"), std::string::npos) << text;
    EXPECT_NE(text.find("demo: done"), std::string::npos) << text;
    // A serious fail is a log line "ERROR: <number> <text>" (other lines may carry "ERROR:" inside,
    // as a device's error answer does).
    EXPECT_FALSE(std::regex_search(text, std::regex(R"re((^|\n)[0-9:]+ +ERROR: [0-9]+ )re"))) << "a serious fail\n" << text;
    EXPECT_EQ(text.find("program error"), std::string::npos) << text;
    const SimBusTest::JudgeVerdict verdict = JudgeAtExit(text);
    EXPECT_TRUE(verdict.read) << text;
    EXPECT_GT(verdict.setPoints, 0u) << verdict.line;
    EXPECT_EQ(verdict.counted, 0u) << verdict.line;
}

INSTANTIATE_TEST_SUITE_P(Samples, RunSampleRobots,
                         ::testing::Values(SampleCase{"six-axis", 6}, SampleCase{"six-axis-canopen", 6},
                                           SampleCase{"scara", 4}, SampleCase{"delta", 4}, SampleCase{"gantry", 3},
                                           SampleCase{"separate-joints", 3}, SampleCase{"planar", 3}),
                         [](const ::testing::TestParamInfo<SampleCase>& info) {
                             std::string name = info.param.sample;
                             for (char& ch : name) {
                                 if (ch == '-') ch = '_';
                             }
                             return name;
                         });

// A program written for the six-axis arm on the four-joint SCARA: the client says that it does
// not fit and stops it, rather than reporting a referencing failure or printing on.
TEST(RunSampleBlackBox, TheDemonstrationSaysWhenTheProgramDoesNotFitTheRobot) {
    TestSupport::ScratchRoot folder;
    const std::string run = folder.File("run");
    std::filesystem::copy(std::string(KORVELLA_SAMPLES_DIR) + "/scara", run, std::filesystem::copy_options::recursive);
    std::filesystem::copy_file(std::string(KORVELLA_SAMPLES_DIR) + "/six-axis/Data/Programs/Demo.xml",
                               run + "/Data/Programs/Demo.xml", std::filesystem::copy_options::overwrite_existing);
    std::filesystem::copy_file(std::string(KORVELLA_SAMPLES_DIR) + "/six-axis/Data/Programs/DemoTally.xml",
                               run + "/Data/Programs/DemoTally.xml");
    const std::string text = RunScriptUntil({"BUILD_DIR=" + BuildDir(), "RUN_DIR=" + run,
                                             "KORVELLA_HXP_PORT=" + FreePort(), "DEMO_SECONDS=60",
                                             "DEMO_WAIT_SECONDS=60"},
                                            folder.File("run-sample.txt"), "does not fit");
    EXPECT_NE(text.find("demo: robot with 4 joints"), std::string::npos) << text;
    EXPECT_EQ(text.find("did not reference"), std::string::npos) << text;
    EXPECT_NE(text.find("demo: Demo.xml does not fit this 4-joint robot"), std::string::npos) << text;
}

TEST(RunSampleBlackBox, TheDemonstrationNeverConnectsToAnotherProgramOnItsPort) {
    TestSupport::ScratchRoot folder;
    // Another program on the port: a listener that counts who connects.
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(listen(listener, 8), 0);
    socklen_t length = sizeof(address);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::string port = std::to_string(ntohs(address.sin_port));

    const std::string output = folder.File("run-sample.txt");
    const std::vector<std::string> settings = {"BUILD_DIR=" + BuildDir(), "RUN_DIR=" + folder.File("run"),
                                             "KORVELLA_HXP_PORT=" + port, "DEMO_SECONDS=1", "DEMO_WAIT_SECONDS=10"};
    const pid_t pid = StartScript(settings, output);
    ASSERT_GE(pid, 0);

    int connections = 0;
    const auto countConnections = [&]() {
        for (int fd; (fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)) >= 0; ++connections) close(fd);
    };
    const std::string why = "run-sample: no demonstration client: this controller did not get port " + port;
    const bool said = SimBusTest::WaitFor(
        [&]() {
            countConnections();
            return TestSupport::ReadFile(output).find(why) != std::string::npos;
        },
        std::chrono::seconds(240));
    countConnections();

    kill(-pid, SIGTERM);
    int status = 0;
    if (!SimBusTest::WaitFor([&]() { return waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(60))) {
        kill(-pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    close(listener);

    const std::string text = TestSupport::ReadFile(output);
    EXPECT_TRUE(said) << text;
    EXPECT_NE(text.find("run-sample: port " + port + " is already taken by another program"), std::string::npos)
        << text;
    EXPECT_EQ(connections, 0) << "something connected to the other program's port\n" << text;
    // The script's own controller did start, and found the port taken.
    EXPECT_NE(text.find("remote-control port " + port + " not available"), std::string::npos) << text;
}

}  // namespace
