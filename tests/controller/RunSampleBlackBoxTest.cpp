// The README's run command beside another program on its remote-control
// port: its demonstration client resets, enables, references and starts a
// program, so it must never reach a controller the script did not start.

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
#include <string>

namespace {

// The script's build directory is the one these tests were built in, so it finds nothing to rebuild.
std::string BuildDir() { return std::filesystem::path(KORVELLA_PROGRAM).parent_path().parent_path().string(); }

std::string Script() {
    return (std::filesystem::path(KORVELLA_SAMPLES_DIR).parent_path() / "scripts" / "run-sample.sh").string();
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
    const std::string script = Script();
    const std::string settings[] = {"BUILD_DIR=" + BuildDir(), "RUN_DIR=" + folder.File("run"),
                                    "KORVELLA_HXP_PORT=" + port, "DEMO_SECONDS=1", "DEMO_WAIT_SECONDS=10"};
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Its own process group, so the controller it starts can be stopped with it.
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
