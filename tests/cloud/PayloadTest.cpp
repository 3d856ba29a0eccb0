// The telemetry texts and identity texts byte for byte from a driver and an
// interpreter with known contents.

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "PkgProgram/IPO.h"
#include "cloud/CameraData.h"
#include "cloud/TestPictures.h"
#include "cloud/TelemetryData.h"
#include "common/LogSingleton.h"
#include "hardware/HardwareProtocol.h"
#include "support/LogCapture.h"
#include "vision/CameraManager.h"

namespace {

using Hardware::HardwareProtocol;

// A driver whose state the test sets.
class FakeDriver : public HardwareProtocol {
public:
    // Passes no connection to the base; what the overrides below report comes from the public
    // fields the tests set.
    FakeDriver() : HardwareProtocol(nullptr) {}
    using HardwareProtocol::GetError;

    void GetError(std::string& text, std::string& code) override {
        text = status;
        code = shortCode;
    }
    // Copies all MaxModules records, so the caller's array must hold at least that many.
    void GetError(std::string* errors) override {
        for (int i = 0; i < MaxModules; ++i) errors[i] = moduleErrors[i];
    }
    // Throws before writing anything when failTemperatures is set, and otherwise copies only
    // temperatureCount values; the zeros that pad the expected temperature text are not written
    // here.
    void GetTempValues(float* values) override {
        if (failTemperatures) throw std::runtime_error("bus gone");
        for (int i = 0; i < temperatureCount; ++i) values[i] = temperatures[i];
    }

    std::string status;
    std::string shortCode;
    std::string moduleErrors[MaxModules];
    float temperatures[MaxModules] = {};
    int temperatureCount = 0;
    bool failTemperatures = false;
};

// Appends one program per pair, named by its path and holding that many default commands, in the
// given order; subPrograms later lists them in that order.
void Load(IPO& ipo, const std::vector<std::pair<std::string, int>>& programs) {
    for (const auto& p : programs) {
        RobotProgram program(p.first);
        program.commands.resize(static_cast<std::size_t>(p.second));
        ipo.programs.push_back(program);
    }
}

TEST(TelemetryDataTest, TextsFromDriverAndInterpreter) {
    FakeDriver driver;
    driver.status = "Status: MNE";
    driver.shortCode = "_MNE";
    driver.robotJointCount = 6;
    driver.dioModuleCount = 1;
    // Called after the per-kind counts are set; seven error records are set below, but the
    // expected errorCodes holds six, matching the six robot joints.
    driver.UpdateModuleCount();
    const char* errors[] = {"OK", "", "na", "OC", "LAG", "OK", "dio-not-shown"};
    for (int i = 0; i < 7; ++i) driver.moduleErrors[i] = errors[i];
    const float temps[] = {23.5f, 0.0f, 1234.0f, 41.25f, -5.0f, 0.000125f};
    for (int i = 0; i < 6; ++i) driver.temperatures[i] = temps[i];
    driver.temperatureCount = 6;

    IPO ipo(IPO::IpoTypeMain);
    Load(ipo, {{"Data/Programs/weld.xml", 12}, {"Data/Programs/sub/grip.xml", 4}, {"place.xml", 7}});
    // Naming weld.xml as loaded leaves it out of subPrograms, and only its file name reaches
    // programRunning.
    ipo.loadedProgramName = "Data/Programs/weld.xml";
    ipo.PublishOutline();
    // Program 1 is grip.xml with 4 commands; command index 2 is shown one-based, giving "Cmd 3 of
    // 4 in Prog 1", while the program index is shown as is.
    ipo.activeProgram = 1;
    ipo.currentCommand = 2;

    Cloud::TelemetryData data;
    data.CollectData(&driver, ipo);
    EXPECT_EQ(data.lastMessage, "Motors not enabled");
    EXPECT_EQ(data.errorString, "_MNE");
    // Empty and "na" records both become "n/a"; the rest pass unchanged, joined with '-'.
    EXPECT_EQ(data.errorCodes, "OK-n/a-n/a-OC-LAG-OK");
    // Always sixteen values separated by spaces; the expected text matches three significant
    // digits in %g style, so 1234 reads 1.23e+03 and 41.25 reads 41.2, and the ten slots past the
    // six read are 0.
    EXPECT_EQ(data.temperaturesPCB, "23.5 0 1.23e+03 41.2 -5 0.000125 0 0 0 0 0 0 0 0 0 0");
    EXPECT_EQ(data.programRunning, "weld.xml");
    EXPECT_EQ(data.currentCommand, "Cmd 3 of 4 in Prog 1");
    // The other programs keep their full paths, joined with ';' and with no trailing separator.
    EXPECT_EQ(data.subPrograms, "Data/Programs/sub/grip.xml;place.xml");
    const LogSingleton* log = LogSingleton::instance();
    // Both counters are read from the log singleton's system variables, so the test compares
    // against that same source instead of fixed numbers.
    EXPECT_EQ(data.upTimeComplete, std::to_string(log->GetSystemVar(sysVarUpTimeComplete)));
    EXPECT_EQ(data.programStarts, std::to_string(log->GetSystemVar(sysVarProgramStarts)));
}

TEST(TelemetryDataTest, NothingLoaded) {
    FakeDriver driver;  // no modules at all
    IPO ipo(IPO::IpoTypeMain);
    ipo.activeProgram = -1;
    ipo.currentCommand = -1;
    Cloud::TelemetryData data;
    data.CollectData(&driver, ipo);
    // With no program and currentCommand -1, the one-based command is 0 and the count is 0; the
    // program index -1 is printed unchanged.
    EXPECT_EQ(data.currentCommand, "Cmd 0 of 0 in Prog -1");
    EXPECT_EQ(data.subPrograms, "");
    EXPECT_EQ(data.programRunning, "");
    EXPECT_EQ(data.errorCodes, "");
    EXPECT_EQ(data.temperaturesPCB, "0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0");
}

TEST(TelemetryDataTest, ExceptionKeepsWhatWasCollectedAndLogs) {
    FakeDriver driver;
    driver.status = "Ctrl Running";
    driver.failTemperatures = true;
    IPO ipo(IPO::IpoTypeMain);
    TestSupport::LogCapture log;
    Cloud::TelemetryData data;
    data.currentCommand = "before";
    // Temperatures throw after the status was read, so lastMessage is already stored while
    // currentCommand keeps "before"; the exception is logged, not passed on.
    data.CollectData(&driver, ipo);
    EXPECT_TRUE(log.Has("Cloud: Exception while collecting data: bus gone"));
    EXPECT_EQ(data.lastMessage, "Ctrl running");
    EXPECT_EQ(data.currentCommand, "before");
}

TEST(TelemetryDataTest, ComparesAndSwapsAllTwelveTexts) {
    Cloud::TelemetryData a;
    Cloud::TelemetryData b;
    EXPECT_TRUE(a == b);
    std::string Cloud::TelemetryData::*fields[] = {
        &Cloud::TelemetryData::lastMessage,    &Cloud::TelemetryData::errorString,
        &Cloud::TelemetryData::errorCodes,     &Cloud::TelemetryData::temperaturesPCB,
        &Cloud::TelemetryData::programRunning, &Cloud::TelemetryData::subPrograms,
        &Cloud::TelemetryData::currentCommand, &Cloud::TelemetryData::upTimeComplete,
        &Cloud::TelemetryData::upTimeLast,     &Cloud::TelemetryData::upTimeEnabled,
        &Cloud::TelemetryData::upTimeMotion,   &Cloud::TelemetryData::programStarts};
    for (auto field : fields) {
        Cloud::TelemetryData changed;
        // A default object with only this one field changed must differ from a default one, and
        // the swap must move just that field into b.
        changed.*field = "x";
        EXPECT_TRUE(changed != b);
        changed.swap(b);
        EXPECT_EQ(b.*field, "x");
        EXPECT_TRUE(changed == Cloud::TelemetryData());
        // Resets b so the next field starts from two default objects.
        b = Cloud::TelemetryData();
    }
}

struct TextCase {
    const char* in;
    const char* out;
};

TEST(PayloadTextTest, ProgramRunningAndRobotType) {
    // Names are cut after the last '/' or '\\', so mixed separators work; "na" and "n/a" both
    // become "none" instead of being cut at the slash.
    const TextCase programs[] = {{"Data/Programs/weld.xml", "weld.xml"}, {"na", "none"}, {"n/a", "none"},
                                 {"", ""},          {"C:\\progs\\a.xml", "a.xml"},  {"a/b\\c/d.xml", "d.xml"},
                                 {"plain.xml", "plain.xml"}};
    for (const TextCase& c : programs) EXPECT_EQ(Cloud::ProgramRunningText(c.in), c.out) << c.in;

    // Robot types are cut the same way, but a text ending in a separator is kept whole rather than
    // becoming empty.
    const TextCase types[] = {{"KorvellaSix", "KorvellaSix"}, {"VQT/Dravo4", "Dravo4"}, {"a\\b/c", "c"},
                              {"a/b\\c", "c"},              {"Robots/", "Robots/"},   {"", ""}};
    for (const TextCase& c : types) EXPECT_EQ(Cloud::RobotTypeText(c.in), c.out) << c.in;
}

TEST(PayloadTextTest, ModuleCount) {
    FakeDriver driver;
    driver.robotJointCount = 6;
    driver.toolJointCount = 1;
    driver.dioModuleCount = 1;
    // Fields are printed in the order robot, external, tool, platform, DIO; counts never set read
    // 0.
    EXPECT_EQ(Cloud::ModuleCountText(driver), "R=6 E=0 G=1 P=0 IO=1");
    driver.externalJointCount = 3;
    driver.platformJointCount = 2;
    EXPECT_EQ(Cloud::ModuleCountText(driver), "R=6 E=3 G=1 P=2 IO=1");
}

TEST(PayloadTextTest, ErrorCodesAtMostSixteenModules) {
    FakeDriver driver;
    driver.robotJointCount = 18;  // more than the records hold
    driver.UpdateModuleCount();
    for (auto& e : driver.moduleErrors) e = "E";
    IPO ipo(IPO::IpoTypeMain);
    Cloud::TelemetryData data;
    data.CollectData(&driver, ipo);
    // The text stops at sixteen codes although eighteen joints are counted.
    EXPECT_EQ(data.errorCodes, "E-E-E-E-E-E-E-E-E-E-E-E-E-E-E-E");
}

TEST(CameraDataTest, NameChangesAreReportedOnce) {
    Cloud::CameraData slot;
    EXPECT_TRUE(slot.CollectData()) << "the start counts as a change";
    EXPECT_FALSE(slot.CollectData());
    slot.SetCameraName("envcam");
    // Setting the same name twice is still one change, reported by the next CollectData only.
    slot.SetCameraName("envcam");
    EXPECT_EQ(slot.GetCameraName(), "envcam");
    EXPECT_TRUE(slot.CollectData());
    EXPECT_FALSE(slot.CollectData());
    EXPECT_FALSE(slot.HasImage());
    // An empty name is a change too.
    slot.SetCameraName("");
    EXPECT_TRUE(slot.CollectData());
    EXPECT_FALSE(slot.CollectData());
}

// The slot's picture state through a camera of the camera manager.
class CameraSlot : public ::testing::Test {
protected:
    // The CollectData after setting the name uses up the name change, so each test starts with
    // CollectData reporting only picture changes.
    CameraSlot() {
        camera = new CloudTest::TestCamera("slotcam");
        Camera::CameraManager::Instance()->Add(camera);
        slot.SetCameraName("SlotCam");  // names are compared without case
        slot.CollectData();
    }
    // Removes the camera from the shared manager by name, so it does not linger for later tests.
    ~CameraSlot() override { Camera::CameraManager::Instance()->Remove("slotcam"); }

    Cloud::CameraData slot;
    CloudTest::TestCamera* camera;
};

TEST_F(CameraSlot, EncodesOnlyNewerPicturesAndReportsALostOne) {
    EXPECT_FALSE(slot.CollectData()) << "no picture yet";

    auto first = std::make_shared<CloudTest::StampedPicture>(1000, 40);
    camera->SetImage(first);
    // The first picture is encoded and reported; imageData must equal the bytes the test helper
    // produces for that picture.
    EXPECT_TRUE(slot.CollectData());
    EXPECT_TRUE(slot.HasImage());
    EXPECT_EQ(slot.imageData, CloudTest::CloudBytes(*first));
    ASSERT_GE(slot.imageData.size(), 2u);
    EXPECT_EQ(slot.imageData[0], 0xFF);
    EXPECT_EQ(slot.imageData[1], 0xD8);
    EXPECT_FALSE(slot.CollectData()) << "the same picture again";

    // A new picture within the same second is not encoded again.
    camera->SetImage(std::make_shared<CloudTest::StampedPicture>(1000, 200));
    // Stamp 1000 again is not a later second, so nothing is reported and the earlier bytes stay.
    EXPECT_FALSE(slot.CollectData());
    EXPECT_EQ(slot.imageData, CloudTest::CloudBytes(*first));

    auto later = std::make_shared<CloudTest::StampedPicture>(1001, 200);
    camera->SetImage(later);
    // 1001 is a later second than the encoded 1000, so this picture is encoded.
    EXPECT_TRUE(slot.CollectData());
    EXPECT_EQ(slot.imageData, CloudTest::CloudBytes(*later));

    camera->SetImage(nullptr);
    // Losing the picture is itself a change; a second pass with still no picture reports nothing.
    EXPECT_TRUE(slot.CollectData());
    EXPECT_FALSE(slot.HasImage());
    EXPECT_FALSE(slot.CollectData());
}

TEST_F(CameraSlot, RenamingKeepsTheLastPictureTime) {
    camera->SetImage(std::make_shared<CloudTest::StampedPicture>(2000, 10));
    ASSERT_TRUE(slot.CollectData());
    slot.SetCameraName("unknown camera");
    // Switching to a name no camera has reports the change and drops the image.
    EXPECT_TRUE(slot.CollectData());
    EXPECT_FALSE(slot.HasImage());
    EXPECT_FALSE(slot.CollectData()) << "an unknown camera reports only the name change";

    // Back on the first camera: its picture is no newer than the one encoded.
    slot.SetCameraName("slotcam");
    // The change back is reported, but stamp 2000 equals the last encoded one, which survived both
    // renames, so nothing is encoded.
    EXPECT_TRUE(slot.CollectData());
    EXPECT_FALSE(slot.HasImage());
    EXPECT_FALSE(slot.CollectData());
}

TEST_F(CameraSlot, FailedEncodingIsLoggedAndLeavesTheSlot) {
    TestSupport::LogCapture log;
    camera->SetImage(std::make_shared<CloudTest::BrokenPicture>(3000));
    // Encoding throws; CollectData reports no change and logs the exception text.
    EXPECT_FALSE(slot.CollectData());
    EXPECT_TRUE(log.Has("Cloud: Exception while converting camera image: no encoder"));
    EXPECT_FALSE(slot.HasImage());
    // Tried again with the next pass: it is still the newest picture.
    EXPECT_FALSE(slot.CollectData());
    // The failed picture is not taken as encoded, so every pass tries it and logs again.
    EXPECT_EQ(log.Count("Cloud: Exception while converting camera image: no encoder"), 2);
}

}  // namespace
