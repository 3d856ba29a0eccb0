// File upload through the command interpreter, in a scratch root: lines
// arrive byte-exact below Data/, names that would leave it are refused, and a
// file being replaced stays whole until the upload is finished.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/LogSingleton.h"
#include "controller/RobotMaster.h"
#include "server/ComServer.h"
#include "server/HXPUploadFile.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"
#include "vision/CameraManager.h"

namespace {

namespace fs = std::filesystem;

class UploadTest : public ::testing::Test {
protected:
    UploadTest() : connection(std::make_shared<ComServer>(&rm, nullptr, nullptr, -1)) {
        LogSingleton::instance()->serverMessageCallback = [this](const std::string& text) { messages.push_back(text); };
    }
    ~UploadTest() override { LogSingleton::instance()->serverMessageCallback = nullptr; }

    void Frame(const std::string& frame) {
        std::vector<char> buffer(frame.begin(), frame.end());
        buffer.push_back('\0');
        ASSERT_TRUE(connection->ParseMessage(buffer.data(), static_cast<int>(frame.size())));
    }
    void Init(const std::string& name, int lines) {
        Frame("HXPSTART 1 CMD UploadFileInit " + name + " " + std::to_string(lines) + " HXPEND");
    }
    void Line(const std::string& text) { Frame("HXPSTART 2 CMD UploadFileLine " + text + " HXPEND"); }
    void Finish() { Frame("HXPSTART 3 CMD UploadFileFinish HXPEND"); }
    std::string Data(const std::string& relative) const { return root.File("Data/" + relative); }
    // Every file below the root, relative to it.
    std::vector<std::string> Files() const {
        std::vector<std::string> files;
        for (const auto& entry : fs::recursive_directory_iterator(root.Path()))
            if (entry.is_regular_file()) files.push_back(fs::relative(entry.path(), root.Path()).string());
        std::sort(files.begin(), files.end());
        return files;
    }

    std::vector<std::string> DataFiles() const {
        std::vector<std::string> files = Files();
        files.erase(std::remove_if(files.begin(), files.end(), [](const std::string& f) { return f.rfind("Data/", 0) != 0; }),
                    files.end());
        return files;
    }

    TestSupport::ScratchRoot root;
    RobotMaster rm;
    std::shared_ptr<ComServer> connection;
    TestSupport::LogCapture log;
    std::vector<std::string> messages;
};

TEST_F(UploadTest, LinesArriveByteExactInNewDirectoriesAndTheFinishIsAnnounced) {
    Init("Programs/new/deep/Pick.xml", 5);
    EXPECT_TRUE(log.Has("HXP-Server: Starting file upload: Programs/new/deep/Pick.xml, 5"));
    EXPECT_TRUE(log.Has("   Full path: " + Data("Programs/new/deep/Pick.xml")));
    Line("<Program>");
    Line("  two  blanks\tand a tab  ");
    Frame("HXPSTART 2 CMD UploadFileLine  HXPEND");  // two blanks: an empty line
    Frame("HXPSTART 2 CMD UploadFileLine HXPEND");   // one blank: also an empty line, never the end token
    Frame("HXPSTART 12345 CMD UploadFileLine </Program> HXPEND");
    EXPECT_TRUE(log.Has("   File upload line 1:   two  blanks\tand a tab  "));
    // Nothing is in place before the finish.
    EXPECT_FALSE(fs::exists(Data("Programs/new/deep/Pick.xml")));
    Finish();

    EXPECT_EQ(TestSupport::ReadFile(Data("Programs/new/deep/Pick.xml")),
              "<Program>\n  two  blanks\tand a tab  \n\n\n</Program>\n");
    EXPECT_FALSE(fs::exists(Data("Programs/new/deep/Pick.xml_tmp")));
    EXPECT_EQ(messages, std::vector<std::string>{"Programs/new/deep/Pick.xml uploaded, 5 lines"});
    EXPECT_TRUE(connection->QueuedBodies().empty());

    // Lines and finish without an open upload are ignored.
    Line("stray");
    Finish();
    EXPECT_EQ(messages.size(), 1u);
}

// Every way an upload can arrive incomplete or too large: refused with the reason
// and both counts, nothing put in place, the stored file byte for byte as it was.
TEST_F(UploadTest, AnIncompleteOrOversizedUploadIsRefusedAndTheStoredFileKept) {
    const std::string stored = "<Program>\n  <Wait Nr=\"1\" Type=\"Time\" Seconds=\"1\" />\n</Program>\n";
    const std::string huge(900, 'x');
    struct Case {
        const char* what;
        int announced;
        std::vector<std::string> steps;  // "L<text>" a line, "D" a frame the framing dropped
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"every line dropped", 3, {"D", "D", "D"}, "3 lines announced, 0 received, 3 frames dropped (too long)"},
        {"one dropped in the middle", 3, {"La", "D", "Lc"}, "3 lines announced, 2 received, 1 frames dropped (too long)"},
        {"fewer lines", 7, {"Lonly one"}, "7 lines announced, 1 received"},
        {"more lines", 1, {"La", "Lb"}, "1 lines announced, 2 received"},
        {"count missing", 0, {"La"}, "0 lines announced, 1 received"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestSupport::WriteFile(Data("Programs/Demo.xml"), stored);
        messages.clear();
        if (c.announced > 0)
            Init("Programs/Demo.xml", c.announced);
        else
            Frame("HXPSTART 1 CMD UploadFileInit Programs/Demo.xml HXPEND");
        for (const std::string& step : c.steps) {
            if (step == "D")
                connection->FrameDropped();
            else
                Line(step.substr(1));
        }
        Finish();
        EXPECT_EQ(TestSupport::ReadFile(Data("Programs/Demo.xml")), stored);
        const std::string text = "HXP-Server: Upload of Programs/Demo.xml refused, " + c.reason +
                                 "; the stored file is kept";
        EXPECT_EQ(messages, std::vector<std::string>{text});
        EXPECT_TRUE(log.HasError(text));
        ASSERT_FALSE(connection->QueuedBodies().empty());
        EXPECT_EQ(connection->QueuedBodies().back(), "CMDERROR 3 upload refused, " + c.reason);
        EXPECT_EQ(DataFiles(), std::vector<std::string>{"Data/Programs/Demo.xml"}) << "no temporary file left";
    }

    // Larger than the cap: the temporary file goes at once, the rest is only counted.
    TestSupport::WriteFile(Data("Programs/Demo.xml"), stored);
    messages.clear();
    const std::size_t lines = HXPUploadFile::MaxBytes / (huge.size() + 1) + 2;
    Init("Programs/Demo.xml", static_cast<int>(lines));
    log.Clear();
    for (std::size_t i = 0; i < lines; ++i) Line(huge);
    EXPECT_EQ(DataFiles(), std::vector<std::string>{"Data/Programs/Demo.xml"});
    EXPECT_EQ(log.CountContaining("   File upload line "), static_cast<int>(lines) - 1) << "lines past the cap flood the log";
    Finish();
    EXPECT_EQ(TestSupport::ReadFile(Data("Programs/Demo.xml")), stored);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], "HXP-Server: Upload of Programs/Demo.xml refused, larger than " +
                               std::to_string(HXPUploadFile::MaxBytes) + " bytes; the stored file is kept");
}

// A robot or project file replaces the stored one only when it would start: the start-up
// readers check the uploaded copy, and the running controller's state stays as it was.
TEST_F(UploadTest, ARobotOrProjectFileThatWouldNotStartIsRefusedAndTheStoredOneKept) {
    const std::string robot = TestSupport::ReadFile(TestSupport::FixturePath("rm-robot-sixaxis.xml"));
    const std::string project = TestSupport::ReadFile(TestSupport::FixturePath("proj-Cell4.prj"));
    ASSERT_FALSE(robot.empty());
    ASSERT_FALSE(project.empty());
    auto replaced = [](std::string text, const std::string& from, const std::string& to) {
        const std::size_t at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        if (at != std::string::npos) text.replace(at, from.size(), to);
        return text;
    };
    auto upload = [&](const std::string& name, const std::string& text) {
        std::vector<std::string> lines;
        std::size_t start = 0;
        while (start < text.size()) {
            const std::size_t end = text.find('\n', start);
            lines.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
            if (end == std::string::npos) break;
            start = end + 1;
        }
        Init(name, static_cast<int>(lines.size()));
        for (const std::string& line : lines) Line(line);
        Finish();
    };
    struct Case {
        const char* what;
        const char* name;
        std::string text;
        std::string reason;  // empty: put in place
        const char* sent = nullptr;  // the name as the client typed it, when not the name
    };
    const std::string tool =
        "<Tool>\n<OFFSET OffsetZ=\"80\"/>\n<KINEMATIC Motion=\"none\"/>\n<INTERFACE Protocol=\"none\"/>\n</Tool>";
    const std::vector<Case> cases = {
        {"garbage over the robot file", "Robots/Six/Six.xml", "\x01garbage", "32 Robot Ini file not valid"},
        {"garbage over the robot file, named from ./", "Robots/Six/Six.xml", "\x01garbage",
         "32 Robot Ini file not valid", "./Robots/Six/Six.xml"},
        {"garbage over the robot file, named through ./ inside", "Robots/Six/Six.xml", "\x01garbage",
         "32 Robot Ini file not valid", "Robots/./Six/./Six.xml"},
        {"garbage over the project file, named from ./", "Projects/Cell4.prj", "garbage!", "5 .prj not valid",
         "././Projects/Cell4.prj"},
        {"garbage over a tool file", "Tools/Gripper.xml", "\x01garbage", "42 Tool Ini file not valid"},
        {"a tool file without its interface", "Tools/Gripper.xml", "<Tool><OFFSET/><KINEMATIC Motion=\"none\"/></Tool>",
         "47 Tool Ini file not complete", "./Tools/Gripper.xml"},
        {"a good tool file", "Tools/Gripper.xml", tool, ""},
        {"no Robot line", "Robots/Six/Six.xml", "<Other/>", "33 Robot Ini file not complete"},
        {"a length that is no number", "Robots/Six/Six.xml", replaced(robot, "lx2=\"350\"", "lx2=\"35O\""),
         "54 Kinematic lx2 not a number"},
        {"an unknown geometry", "Robots/Six/Six.xml", replaced(robot, "StandardSixAxisPlus", "SixAxisPlus"),
         "10 robot type unknown"},
        {"a good robot file", "Robots/Six/Six.xml", robot, ""},
        {"garbage over the project file", "Projects/Cell4.prj", "garbage!", "5 .prj not valid"},
        {"no Robot line in the project", "Projects/Cell4.prj", "<ProjectFile/>", "7 .prj file not complete"},
        {"a robot line without its type", "Projects/Cell4.prj", replaced(project, "Type=\"Dravo\\VQTDravo4\"", ""),
         "9 .prj file not complete"},
        {"an external axis without its type", "Projects/Cell4.prj",
         replaced(project, "Type=\"Turntable\"", ""), "10 .prj file not complete"},
        {"an override typed with a letter", "Projects/Cell4.prj",
         replaced(project, "Override=\"65.5\"", "Override=\"6S.5\""), "12 Program Override not a number"},
        {"a home position typed with a letter", "Projects/Cell4.prj",
         replaced(project, "Homepos=\"0 10.5 -20", "Homepos=\"0 10.5 -2O"), "12 Robot Homepos not up to 9 numbers"},
        {"a velocity setting out of range", "Projects/Cell4.prj",
         replaced(project, "VelocitySetting=\"2\"", "VelocitySetting=\"100\""),
         "12 Robot VelocitySetting not a whole number from -1 to 99"},
        {"a module id out of range", "Projects/Cell4.prj", replaced(project, "ID=\"33\"", "ID=\"300\""),
         "12 DIOModule ID not a whole number from 0 to 255"},
        {"an axis whose minimum is not below its maximum", "Projects/Cell4.prj",
         replaced(project, "Min=\"-100\"", "Min=\"1500\""), "12 ExternalAxis Min not below Max"},
        {"a PLC channel that is no whole number", "Projects/Cell4.prj",
         replaced(project, "PlayNumber=\"3\"", "PlayNumber=\"3.5\""), "12 PLCInterfaceIn PlayNumber not"},
        {"an operation mode speed of 0", "Projects/Cell4.prj",
         replaced(project, "ManualMaxVelMMPerSec=\"125.5\"", "ManualMaxVelMMPerSec=\"0\""),
         "12 OperationModes ManualMaxVelMMPerSec not"},
        {"a project naming a robot without a robot file", "Projects/Cell4.prj",
         replaced(project, "Type=\"Dravo\\VQTDravo4\"", "Type=\"Dravo\\Gone\""),
         "robot file Robots/Dravo/Gone/Gone.xml: 31"},
        {"a project naming a robot file that would not start", "Projects/Cell4.prj",
         replaced(project, "Type=\"Dravo\\VQTDravo4\"", "Type=\"Broken\""),
         "robot file Robots/Broken/Broken.xml: 32 Robot Ini file not valid"},
        {"a home position short of the named arm's joints", "Projects/Cell4.prj",
         replaced(project, "Homepos=\"0 10.5 -20 30 0 45\"", "Homepos=\"0 10.5 -20\""),
         "12 Robot Homepos not up to 9 numbers, at least one for each of the arm's 6 joints"},
        {"a good project file", "Projects/Cell4.prj", project, ""},
        {"anything else is not checked", "Programs/Notes.txt", "\x01garbage", ""},
    };
    // What start-up would apply from the good project file differs from the running state here.
    LogSingleton* log = LogSingleton::instance();
    const std::string robotName = log->get_robotName();
    const bool plcActive = log->get_plcInterfaceNr().Active;
    const int32_t playInput = log->get_plcInterfaceNr().PlayNumber;
    const bool modesActive = log->Active;
    const float manualSpeed = log->ManualMaxVelMMPerSec;
    const std::size_t cameras = Camera::CameraManager::Instance()->GetCamerasAfterChanges().size();
    // The robot files the project names, as start-up reads them next.
    TestSupport::WriteFile(Data("Robots/Dravo/VQTDravo4/VQTDravo4.xml"), robot);
    TestSupport::WriteFile(Data("Robots/Broken/Broken.xml"), "\x01garbage");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string stored = "<stored/>\n";
        TestSupport::WriteFile(Data(c.name), stored);
        messages.clear();
        upload(c.sent != nullptr ? c.sent : c.name, c.text);
        EXPECT_EQ(LogSingleton::instance()->get_opMode(), opModeNormal) << "the running state was touched";
        EXPECT_EQ(LogSingleton::instance()->get_seriousFailReason(), "na");
        ASSERT_EQ(messages.size(), 1u);
        if (c.reason.empty()) {
            EXPECT_EQ(TestSupport::ReadFile(Data(c.name)), c.text + (c.text.back() == '\n' ? "" : "\n"));
            EXPECT_EQ(messages[0].rfind(std::string(c.name) + " uploaded, ", 0), 0u) << messages[0];
            continue;
        }
        EXPECT_EQ(TestSupport::ReadFile(Data(c.name)), stored);
        const std::string prefix = "HXP-Server: Upload of " + std::string(c.name) + " refused, it would not start: ";
        EXPECT_EQ(messages[0].rfind(prefix + c.reason, 0), 0u) << messages[0];
        EXPECT_EQ(messages[0].find("_tmp"), std::string::npos) << "names the checked copy: " << messages[0];
        EXPECT_EQ(messages[0].find(root.Path()), std::string::npos) << "names the machine's path: " << messages[0];
        ASSERT_FALSE(connection->QueuedBodies().empty());
        EXPECT_EQ(connection->QueuedBodies().back().rfind("CMDERROR 3 upload refused, it would not start: ", 0), 0u);
    }
    EXPECT_EQ(log->get_robotName(), robotName);
    EXPECT_EQ(log->get_plcInterfaceNr().Active, plcActive);
    EXPECT_EQ(log->get_plcInterfaceNr().PlayNumber, playInput);
    EXPECT_EQ(log->Active.load(), modesActive);
    EXPECT_EQ(log->ManualMaxVelMMPerSec.load(), manualSpeed);
    EXPECT_EQ(Camera::CameraManager::Instance()->GetCamerasAfterChanges().size(), cameras);
}

// Every init that is refused: the uploader hears CMDERROR, every client the reason, both
// naming the file relative to the data folder; nothing is written, inside Data/ or out.
TEST_F(UploadTest, RefusedInitsAreAnsweredNameThePathInDataAndWriteNothing) {
    TestSupport::WriteFile(root.File("keep.txt"), "outside");
    TestSupport::WriteFile(Data("plain"), "x");
    TestSupport::WriteFile(Data("Programs/Demo.xml"), "stored\n");
    fs::create_directories(Data("Programs/Folder"));
    const std::vector<std::string> before = Files();
    struct Case {
        const char* name;
        int lines;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"../keep.txt", 1, "HXP-Server: Invalid path: Data/../keep.txt, must not be relative!"},
        {"Programs/../../keep.txt", 1, "HXP-Server: Invalid path: Data/Programs/../../keep.txt, must not be relative!"},
        {"Pick..xml", 1, "HXP-Server: Invalid path: Data/Pick..xml, must not be relative!"},
        {"/tmp/evil.txt", 1, "HXP-Server: Invalid path: Data//tmp/evil.txt"},
        {"a//b.txt", 1, "HXP-Server: Invalid path: Data/a//b.txt"},
        {"dir/", 1, "HXP-Server: Invalid path: Data/dir/"},
        {"./dir/.", 1, "HXP-Server: Invalid path: Data/dir/"},
        {"plain/inner.txt", 1, "HXP-Server: Could not create path 'Data/plain': exists but is no directory"},
        {"Programs/Folder", 1, "HXP-Server: Invalid path: Data/Programs/Folder, a folder"},
        {"./Programs/Demo.xml", -2, "HXP-Server: Upload of Programs/Demo.xml refused: -2 lines announced, must be 0 or more"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        messages.clear();
        Init(c.name, c.lines);
        ASSERT_FALSE(connection->QueuedBodies().empty());
        EXPECT_EQ(connection->QueuedBodies().back(),
                  "CMDERROR 1 upload refused, " + c.message.substr(std::string("HXP-Server: ").size()));
        Line("payload");
        Finish();
        EXPECT_EQ(messages, std::vector<std::string>{c.message});
        EXPECT_TRUE(log.HasError(c.message));
    }
    EXPECT_EQ(Files(), before);
    EXPECT_FALSE(fs::exists("/tmp/evil.txt"));
    EXPECT_FALSE(fs::exists(Data("a")));
    EXPECT_EQ(TestSupport::ReadFile(root.File("keep.txt")), "outside");
    EXPECT_EQ(TestSupport::ReadFile(Data("plain")), "x");
    EXPECT_EQ(TestSupport::ReadFile(Data("Programs/Demo.xml")), "stored\n");
}

// A line is stored as sent or the upload is refused: the blanks of the head are no part of it,
// and a byte the frame cuts at would leave a different line.
TEST_F(UploadTest, ALineIsStoredAsSentOrTheUploadRefused) {
    struct Case {
        const char* what;
        std::string frame;
        std::string stored;  // empty: refused
    };
    static const char nulFrame[] = "HXPSTART 2 CMD UploadFileLine <a\0/> HXPEND";
    const std::vector<Case> cases = {
        {"two blanks before the counter", "HXPSTART  2 CMD UploadFileLine <a/> HXPEND", "<a/>\n"},
        {"two blanks before the keyword", "HXPSTART 2 CMD  UploadFileLine <a/> HXPEND", "<a/>\n"},
        {"two blanks after the type and a long counter", "HXPSTART 123456 CMD   UploadFileLine <a/> HXPEND", "<a/>\n"},
        {"a line holding NUL", std::string(nulFrame, sizeof(nulFrame) - 1), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestSupport::WriteFile(Data("Programs/Line.xml"), "stored\n");
        messages.clear();
        Init("Programs/Line.xml", 1);
        Frame(c.frame);
        Finish();
        ASSERT_EQ(messages.size(), 1u);
        if (!c.stored.empty()) {
            EXPECT_EQ(TestSupport::ReadFile(Data("Programs/Line.xml")), c.stored);
            continue;
        }
        EXPECT_EQ(TestSupport::ReadFile(Data("Programs/Line.xml")), "stored\n");
        EXPECT_EQ(messages[0], "HXP-Server: Upload of Programs/Line.xml refused, line 0 holds a NUL byte; the stored "
                               "file is kept");
        EXPECT_EQ(connection->QueuedBodies().back(), "CMDERROR 3 upload refused, line 0 holds a NUL byte");
    }
}

TEST_F(UploadTest, AnUnfinishedUploadNeverTouchesTheFileItWouldReplace) {
    TestSupport::WriteFile(Data("Programs/Keep.xml"), "old content\n");
    Init("Programs/Keep.xml", 2);
    Line("half");
    // A new upload discards the unfinished one; its lines go to the new file only.
    Init("Programs/Other.xml", 1);
    EXPECT_TRUE(log.Has("HXP-Server: Discarding unfinished upload: Programs/Keep.xml"));
    Line("other");
    Finish();
    EXPECT_EQ(TestSupport::ReadFile(Data("Programs/Keep.xml")), "old content\n");
    EXPECT_EQ(TestSupport::ReadFile(Data("Programs/Other.xml")), "other\n");

    // A connection that ends mid-upload leaves the old file too.
    Init("Programs/Keep.xml", 2);
    Line("half again");
    connection.reset();
    EXPECT_EQ(TestSupport::ReadFile(Data("Programs/Keep.xml")), "old content\n");
    EXPECT_FALSE(fs::exists(Data("Programs/Keep.xml_tmp")));
}

TEST_F(UploadTest, PassiveClientsCannotUpload) {
    connection->SetActive(false);
    Init("p.txt", 1);
    Line("x");
    Finish();
    EXPECT_FALSE(fs::exists(Data("p.txt")));
    EXPECT_TRUE(messages.empty());
}

}  // namespace
