/*
 * Tests the camera manager through its public calls: adding, replacing, removing and clearing
 * cameras, reading and writing the camera XML, and the text lines it builds for results, pictures,
 * configuration and the console. The two helper factories differ only in the updater pause. With a
 * one-hour pause, a test can check the state before any change is applied; with a 10 ms pause,
 * WaitFor sees applied changes. Get sees Add, Remove and Clear at once, but Count, starts and
 * stops change only after the updater runs. A fake clock steps the time-based throttling, and a
 * counting project manager records rewrite requests.
 */
#include <gtest/gtest.h>

#include <tinyxml2.h>

#include <string>
#include <vector>

#include "controller/ProjectManager.h"
#include "support/LogCapture.h"
#include "vision/CameraManager.h"
#include "vision/CameraSimulated.h"
#include "vision/CameraUSB.h"
#include "vision/FakeCameras.h"

using Camera::CameraManager;
using VisionTest::LetterImage;
using VisionTest::TestCamera;
using VisionTest::WaitFor;

namespace {

// Its updater never gets to the queue: requests stay pending.
std::unique_ptr<CameraManager> Frozen(VisionTest::FakeClock* clock = nullptr) {
    // The clock argument lets a test swap in the fake clock's function so throttling can be
    // stepped by hand; otherwise the manager reads the monotonic clock.
    return std::make_unique<CameraManager>(std::chrono::hours(1),
                                           clock ? clock->Function() : Camera::MonotonicClock(Camera::MonotonicNow));
}

std::unique_ptr<CameraManager> Live(VisionTest::FakeClock* clock = nullptr) {
    // A 10 ms pause means the WaitFor loops see queued changes applied almost at once.
    return std::make_unique<CameraManager>(std::chrono::milliseconds(10),
                                           clock ? clock->Function() : Camera::MonotonicClock(Camera::MonotonicNow));
}

// Keys come out in map order; the expected lists in the tests are lowercased names in sorted
// order.
std::vector<std::string> Keys(const CameraManager::CameraMap& map) {
    std::vector<std::string> keys;
    for (const auto& entry : map) keys.push_back(entry.first);
    return keys;
}

void ReadCameras(CameraManager& manager, const std::string& xml) {
    tinyxml2::XMLDocument document;
    // A fatal assertion inside a void helper returns only from this helper, so a parse failure
    // leaves Read uncalled but the test carries on.
    ASSERT_EQ(document.Parse(xml.c_str()), tinyxml2::XML_SUCCESS);
    manager.Read(document.RootElement());
}

// A project manager that counts the rewrite requests it is given (each reads its clock once).
struct CountingProject {
    CountingProject() {
        // Each call counts one request and returns a fixed time, so `requests` equals the number
        // of rewrite requests.
        project.SetClock([this] {
            ++requests;
            return std::time_t(1000);
        });
    }
    // Atomic because the tests read it while another thread may be asking for rewrites.
    std::atomic<int> requests{0};
    ProjectManager project;
};

std::string WriteCameras(CameraManager& manager) {
    tinyxml2::XMLDocument document;
    document.InsertEndChild(manager.Write(document));
    // Compact mode prints no whitespace, so the output can be compared with single-line expected
    // strings.
    tinyxml2::XMLPrinter printer(nullptr, true);
    document.Print(&printer);
    return printer.CStr();
}

}  // namespace

TEST(CameraManager, QueuedCameraIsVisibleToGetAtOnceAndToCountAfterTheUpdater) {
    auto frozen = Frozen();
    // Ownership passes to the manager: Get hands back a shared pointer to this same object, and
    // the test never deletes it.
    auto* camera = new TestCamera("Cam1");
    frozen->Add(camera);
    // Lookup ignores case, and the frozen manager already returns the queued camera even though
    // Count is still 0 and it was never started.
    EXPECT_EQ(frozen->Get("cam1").get(), camera);
    EXPECT_EQ(frozen->Get("CAM1").get(), camera);
    EXPECT_EQ(frozen->Count(), 0u);
    EXPECT_EQ(camera->starts, 0);
    EXPECT_TRUE(frozen->GetHXPResultStrings().empty());

    auto live = Live();
    auto* started = new TestCamera("Cam1");
    live->Add(started);
    EXPECT_TRUE(WaitFor([&] { return live->Count() == 1 && started->starts == 1; }));
    EXPECT_EQ(live->Get("cam1").get(), started);
}

TEST(CameraManager, ClearThenAddLeavesOnlyTheNewCamera) {
    auto manager = Live();
    auto* old = new TestCamera("old");
    manager->Add(old);
    ASSERT_TRUE(WaitFor([&] { return manager->Count() == 1; }));
    const auto held = manager->Get("old");  // keeps it to look at once it is cleared
    manager->Clear();
    auto* fresh = new TestCamera("a");
    manager->Add(fresh);
    EXPECT_EQ(manager->Get("a").get(), fresh);
    // The cleared name is gone at once, before the updater has applied the Clear.
    EXPECT_EQ(manager->Get("old"), nullptr);
    EXPECT_EQ(Keys(manager->GetCamerasAfterChanges()), std::vector<std::string>{"a"});
    // The updater stops the old camera once and starts the new one, which leaves exactly one
    // applied camera.
    EXPECT_TRUE(WaitFor([&] { return old->stops == 1 && fresh->starts == 1 && manager->Count() == 1; }));
}

TEST(CameraManager, RemoveComparesNamesWithoutCase) {
    TestSupport::LogCapture log;
    auto manager = Live();
    std::atomic<bool> destroyed{false};
    auto* camera = new TestCamera("cam");
    // The flag lets the test see when the manager finally releases the camera object.
    camera->destroyed = &destroyed;
    manager->Add(camera);
    ASSERT_TRUE(WaitFor([&] { return manager->Count() == 1; }));
    manager->Remove("CAM");
    EXPECT_EQ(manager->Get("cam"), nullptr);
    EXPECT_TRUE(WaitFor([&] { return destroyed.load(); }));
    EXPECT_EQ(manager->Count(), 0u);
    // The log lines keep the casing passed to Remove, "CAM", not the stored name "cam".
    EXPECT_TRUE(log.HasNote("Removing camera CAM"));
    EXPECT_TRUE(log.HasNote("Camera CAM removed"));
}

// A camera added under a name in use replaces the old one, which is stopped
// before the new one starts and then released.
TEST(CameraManager, AddUnderAUsedNameStopsAndReleasesTheOldCamera) {
    auto manager = Live();
    std::atomic<bool> oldGone{false};
    auto* old = new TestCamera("Same");
    old->destroyed = &oldGone;
    manager->Add(old);
    ASSERT_TRUE(WaitFor([&] { return manager->Count() == 1 && old->starts == 1; }));
    auto* replacement = new TestCamera("SAME");
    manager->Add(replacement);
    EXPECT_EQ(manager->Get("same").get(), replacement);
    EXPECT_TRUE(WaitFor([&] { return oldGone.load() && replacement->starts == 1; }));
    // The replacement takes the old slot, so the applied count stays at 1.
    EXPECT_EQ(manager->Count(), 1u);
}

// Simulated cameras replaced or removed while their picture threads run.
TEST(CameraManager, SimulatedCamerasRemovedOrReplacedWhileRunning) {
    auto manager = Live();
    // Each pass replaces the running simulated camera. The wait for an image makes sure its
    // picture thread is producing before the next read replaces it.
    for (int i = 0; i < 3; ++i) {
        ReadCameras(*manager, "<Cameras><HwCamera Type=\"Sim\" Name=\"s\" ImageEnabled=\"1\"/></Cameras>");
        auto current = manager->Get("s");
        ASSERT_TRUE(WaitFor([&] { return current->GetImage() != nullptr; }));
    }
    auto* replacement = new Camera::CameraSimulated("S");
    manager->Add(replacement);
    // Add and Remove are queued back to back under the same name in different case, so the removal
    // takes the replacement too and nothing is left.
    manager->Remove("s");
    EXPECT_TRUE(WaitFor([&] { return manager->Count() == 0 && manager->Get("s") == nullptr; }));
}

TEST(CameraManager, ReadTakesEveryElementFromTheFirstHwCameraOn) {
    TestSupport::LogCapture log;
    auto manager = Frozen();
    // Of the elements left out ("before", "noType" and "lower"), exactly two are logged. "Thing"
    // is read as a camera despite its tag, and the type match is case-sensitive, so "sim" fails
    // where "Sim" works.
    ReadCameras(*manager,
                "<Cameras>"
                "<Other Type=\"Sim\" Name=\"before\"/>"
                "<HwCamera Type=\"Sim\" Name=\"simB\" X=\"1\"/>"
                "<Thing Type=\"Sim\" Name=\"simA\"/>"
                "<HwCamera Name=\"noType\"/>"
                "<HwCamera Type=\"IFMO2D\" Name=\"smart\"/>"
                "<HwCamera Type=\"SolutionBinPicking\" Name=\"bin\"/>"
                "<HwCamera Type=\"sim\" Name=\"lower\"/>"
                "<HwCamera Type=\"USB\" Name=\"usb1\" Active=\"false\" DeviceNum=\"3\"/>"
                "</Cameras>");
    EXPECT_EQ(Keys(manager->GetCamerasAfterChanges()),
              (std::vector<std::string>{"bin", "sima", "simb", "smart", "usb1"}));
    EXPECT_EQ(log.Count("Camera manager: Could not read camera, invalid tag"), 1);
    EXPECT_TRUE(log.HasError("Camera manager: Could not read camera 'lower': unknown type 'sim'"));
    EXPECT_EQ(log.CountContaining("Camera manager: Could not read camera"), 2);
    EXPECT_EQ(manager->Get("Smart")->GetTypeId(), "IFMO2D");
    // Written bin-picking cameras come back at the next start.
    EXPECT_EQ(manager->Get("BIN")->GetTypeId(), "SolutionBinPicking");
    auto usb = std::dynamic_pointer_cast<Camera::CameraUSB>(manager->Get("USB1"));
    ASSERT_NE(usb, nullptr);
    // DeviceNum="3" becomes the device path "/dev/video3".
    EXPECT_EQ(usb->GetDevicePath(), "/dev/video3");

    // A second read replaces the whole set.
    ReadCameras(*manager, "<Cameras><HwCamera Type=\"Sim\" Name=\"only\"/></Cameras>");
    EXPECT_EQ(Keys(manager->GetCamerasAfterChanges()), std::vector<std::string>{"only"});
}

TEST(CameraManager, WritesCamerasInKeyOrderAndReadsThemBack) {
    auto manager = Frozen();
    ReadCameras(*manager,
                "<Cameras>"
                "<HwCamera Type=\"Sim\" Name=\"zeta\" X=\"1\" A=\"270\" ImageEnabled=\"1\"/>"
                "<HwCamera Type=\"USB\" Name=\"Alpha\" Active=\"True\" ImageEnabled=\"false\" Description=\"door\" "
                "DeviceNum=\"2\"/>"
                "<HwCamera Type=\"Sim\" Name=\"mid\"/>"
                "</Cameras>");
    const std::string written = WriteCameras(*manager);
    // Cameras are written in key order (Alpha, mid, zeta) with their names in the original case.
    // Simulated cameras always write all six pose values, defaulting to 0, and ImageEnabled is
    // normalised to True or False.
    EXPECT_EQ(written,
              "<Cameras>"
              "<HwCamera Type=\"USB\" Name=\"Alpha\" Active=\"True\" ImageEnabled=\"False\" Description=\"door\" "
              "DeviceNum=\"2\"/>"
              "<HwCamera Type=\"Sim\" Name=\"mid\" X=\"0\" Y=\"0\" Z=\"0\" A=\"0\" B=\"0\" C=\"0\" "
              "ImageEnabled=\"False\"/>"
              "<HwCamera Type=\"Sim\" Name=\"zeta\" X=\"1\" Y=\"0\" Z=\"0\" A=\"270\" B=\"0\" C=\"0\" "
              "ImageEnabled=\"True\"/>"
              "</Cameras>");
    auto again = Frozen();
    // Reading the written text back and writing again gives identical text.
    ReadCameras(*again, written);
    EXPECT_EQ(WriteCameras(*again), written);

    auto empty = Frozen();
    // A manager with no cameras writes a self-closing element.
    EXPECT_EQ(WriteCameras(*empty), "<Cameras/>");
}

TEST(CameraManager, ResultLinesWhenNewOrAfterFiveSeconds) {
    VisionTest::FakeClock clock;
    auto manager = Live(&clock);
    auto* camera = new TestCamera("c1");
    camera->hasTarget = true;
    // 1234567 is printed with six significant digits as 1.23457e+06.
    camera->position = DataTypes::Vector3(100.0f, 0.5f, 1234567.0f);
    camera->orientation = DataTypes::Vector3(0.0f, -90.0f, 0.25f);
    camera->modelClass = 3;
    manager->Add(camera);
    auto* blind = new TestCamera("c2", "USB");
    manager->Add(blind);
    ASSERT_TRUE(WaitFor([&] { return manager->Count() == 2; }));

    // Both lines come out on the first call because both results are new. The camera without a
    // target reports zeros and model class -1, and the type field comes from the type id passed to
    // the constructor.
    EXPECT_EQ(manager->GetHXPResultStrings(),
              (std::vector<std::string>{"CAMINFO CameraResult Test c1 CONNECTED 100 0.5 1.23457e+06 0 -90 0.25 3",
                                        "CAMINFO CameraResult USB c2 CONNECTED 0 0 0 0 0 0 -1"}));
    // Nothing is new and no time has passed, so the second call is empty.
    EXPECT_TRUE(manager->GetHXPResultStrings().empty());
    camera->MarkNewResult();
    // A new result brings back only that camera's line, without waiting.
    EXPECT_EQ(manager->GetHXPResultStrings().size(), 1u);
    clock.Advance(5000);
    // At exactly 5000 ms nothing repeats; by 6000 ms both lines come again.
    EXPECT_EQ(manager->GetHXPResultStrings().size(), 0u);
    clock.Advance(1000);
    EXPECT_EQ(manager->GetHXPResultStrings().size(), 2u);
}

TEST(CameraManager, SimulatedCameraResultLineAndConsoleText) {
    VisionTest::FakeClock clock;
    auto manager = Live(&clock);
    // A="270" is reported below as -90, and a simulated camera reports model class 1.
    ReadCameras(*manager, "<Cameras><HwCamera Type=\"Sim\" Name=\"sim1\" X=\"1\" Y=\"2\" Z=\"3\" A=\"270\"/></Cameras>");
    ASSERT_TRUE(WaitFor([&] { return manager->Count() == 1; }));
    EXPECT_EQ(manager->GetHXPResultStrings(),
              std::vector<std::string>{"CAMINFO CameraResult Sim sim1 CONNECTED 1 2 3 -90 0 0 1"});
    EXPECT_EQ(manager->GetCLIStateString(), "   Cam: CONNECTED Pos (1.0, 2.0, 3.0), Ori (-90.0, 0.0, 0.0) Mod 1");
    // The count in the config line is the number of applied cameras: here 1, and 0 for the frozen
    // manager in the next test.
    EXPECT_EQ(manager->GetHXPConfigStrings(), std::vector<std::string>{"CONFIG Camera 1 Sim sim1"});
}

TEST(CameraManager, NoCamerasGiveNoLines) {
    auto manager = Live();
    EXPECT_TRUE(manager->GetHXPResultStrings().empty());
    EXPECT_TRUE(manager->GetHXPImageStrings().empty());
    EXPECT_TRUE(manager->GetHXPConfigStrings().empty());
    EXPECT_EQ(manager->GetCLIStateString(), "");
}

TEST(CameraManager, ConfigLinesCountOnlyAppliedCameras) {
    auto manager = Frozen();
    manager->Add(new TestCamera("b"));
    manager->Add(new TestCamera("A"));
    // The lines follow key order, so "A" comes before "b".
    EXPECT_EQ(manager->GetHXPConfigStrings(),
              (std::vector<std::string>{"CONFIG Camera 0 Test A", "CONFIG Camera 0 Test b"}));
}

TEST(CameraManager, PictureLinesAtMostOnceASecondAndNoImageWhenEmpty) {
    VisionTest::FakeClock clock;
    auto manager = Live(&clock);
    auto* camera = new TestCamera("c1");
    auto* empty = new TestCamera("c2");
    manager->Add(camera);
    manager->Add(empty);
    ASSERT_TRUE(WaitFor([&] { return manager->Count() == 2; }));
    EXPECT_TRUE(manager->GetHXPImageStrings().empty());

    // A LetterImage of 'a' and length 3 encodes to "aaa". The zero-length image on c2 yields
    // NOIMAGE instead of text.
    camera->SetImage(std::make_shared<LetterImage>('a', 3));
    camera->CheckEncodeHXPImage();
    empty->SetImage(std::make_shared<LetterImage>('x', 0));
    empty->CheckEncodeHXPImage();
    EXPECT_EQ(manager->GetHXPImageStrings(),
              (std::vector<std::string>{"CAMINFO CameraImage c1 aaa", "CAMINFO CameraImage c2 NOIMAGE"}));
    // Reading the picture lines uses up the camera's new-encoding flag.
    EXPECT_FALSE(camera->HasNewEncodedImage());

    camera->SetImage(std::make_shared<LetterImage>('b', 2));
    camera->CheckEncodeHXPImage();
    // A second picture within the same second is held back: at +1000 ms it is still held, and it
    // goes out only at +1001 ms.
    EXPECT_TRUE(manager->GetHXPImageStrings().empty());
    clock.Advance(1000);
    EXPECT_TRUE(manager->GetHXPImageStrings().empty());
    clock.Advance(1);
    EXPECT_EQ(manager->GetHXPImageStrings(), std::vector<std::string>{"CAMINFO CameraImage c1 bb"});
    // Without a new encoding pass nothing is sent again.
    clock.Advance(5000);
    EXPECT_TRUE(manager->GetHXPImageStrings().empty());
}

// Uptimes beyond 24.8 days: a 32-bit millisecond clock would wrap negative
// and stop the picture lines.
TEST(CameraManager, PictureLinesKeepComingAfterLongUptimes) {
    // The clock starts at 40 days, which is 3,456,000,000 ms, above the 2,147,483,647 that a
    // signed 32-bit count can hold.
    VisionTest::FakeClock clock(int64_t{40} * 24 * 3600 * 1000);
    auto manager = Live(&clock);
    auto* camera = new TestCamera("c1");
    manager->Add(camera);
    ASSERT_TRUE(WaitFor([&] { return manager->Count() == 1; }));
    for (int i = 0; i < 3; ++i) {
        camera->SetImage(std::make_shared<LetterImage>('a', 1));
        camera->CheckEncodeHXPImage();
        EXPECT_EQ(manager->GetHXPImageStrings().size(), 1u) << i;
        // Each step of 1001 ms is just past the one-second gap, so every pass must yield a line.
        clock.Advance(1001);
    }
}

TEST(CameraManager, BurstOfChangesAsksForOneRewrite) {
    CountingProject counting;
    const std::atomic<int>& requests = counting.requests;
    ProjectManager& project = counting.project;
    // The burst must fall within the updater's first pause, also on a loaded machine.
    CameraManager manager(std::chrono::seconds(2));
    manager.SetProjectManager(&project);
    manager.Add(new TestCamera("a"));
    manager.Add(new TestCamera("b"));
    manager.Remove("a");
    // Removing a name that is not there is part of the burst and must not add a request.
    manager.Remove("not-there");
    ASSERT_TRUE(WaitFor([&] { return requests > 0; }));
    // This extra wait gives any further request time to show up before the count is checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    // Four queued changes lead to a single rewrite request, and only "b" remains applied.
    EXPECT_EQ(requests, 1);
    EXPECT_EQ(manager.Count(), 1u);
    EXPECT_TRUE(project.IsRewritePending());

    // Without a project manager changes are applied and nobody is asked.
    manager.SetProjectManager(nullptr);
    manager.Remove("b");
    EXPECT_TRUE(WaitFor([&] { return manager.Count() == 0; }));
    // The count is unchanged, so no request was made for this removal.
    EXPECT_EQ(requests, 1);
}

// Reading the project file applies its cameras but asks for no rewrite of it.
TEST(CameraManager, ReadingTheProjectFileAsksForNoRewrite) {
    CountingProject counting;
    const std::atomic<int>& requests = counting.requests;
    ProjectManager& project = counting.project;
    CameraManager manager(std::chrono::milliseconds(10));
    manager.SetProjectManager(&project);
    ReadCameras(manager, "<Cameras><HwCamera Type=\"Sim\" Name=\"s\"/></Cameras>");
    ASSERT_TRUE(WaitFor([&] { return manager.Count() == 1; }));
    // The wait after the cameras are applied gives a rewrite request time to appear if one were
    // made.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(requests, 0);
    EXPECT_FALSE(project.IsRewritePending());
}
