// The front-end file and opening a project through it.

#include <gtest/gtest.h>

#include "ProjectManagerTestSupport.h"

using namespace ProjectManagerTest;

namespace {

// Fixture for front-end tests: each test gets a ProjectRoot, a log capture, a ProjectManager
// rooted at that root and a FakeTarget that counts its init calls, with the process-wide settings
// reset before and after.
class Frontend : public ::testing::Test {
protected:
    // The op mode and serious-fail reason live in the LogSingleton instance, which outlives every
    // test, so they are reset before the manager is rooted; otherwise a serious fail left by an
    // earlier test would show up in this one's checks.
    void SetUp() override {
        ResetGlobalSettings();
        pm.SetRootPath(root.Path());
    }
    // Reset again afterwards, so a failing variant leaves no serious-fail mode behind for the next
    // suite.
    void TearDown() override { ResetGlobalSettings(); }

    // root.Path() is joined with no separator, so it is expected to end in one; this helper and
    // FrontendPath name the same file.
    void WriteFrontend(const std::string& text) { TestSupport::WriteFile(root.Path() + "VQTFrontend.xml", text); }
    std::string FrontendPath() const { return root.Path() + "VQTFrontend.xml"; }

    ProjectRoot root;
    LogCapture log;
    ProjectManager pm;
    FakeTarget target;
};

// A good front-end file makes ReadFrontend return 0 and give the project's name, logging the read
// and the project it loads. OpenProject then calls the target's init once, keeps the project's
// full path and leaves normal mode.
TEST_F(Frontend, NamesTheProjectAndOpensIt) {
    std::string name;
    EXPECT_EQ(pm.ReadFrontend(name), 0);
    EXPECT_EQ(name, ProjectName());
    EXPECT_TRUE(log.Has("Reading VQTFrontend.xml...", false));
    EXPECT_TRUE(log.Has("ProjectManager: loading project Data/Projects/Cell4/Cell4.prj", false));

    EXPECT_EQ(pm.OpenProject(&target), 0);
    EXPECT_EQ(target.initCalls, 1);
    EXPECT_EQ(pm.GetProjectFile(), root.ProjectPath());
    EXPECT_EQ(LogSingleton::instance()->get_opMode(), opModeNormal);
}

// One broken front-end file per row: its content, what OpenProject must return and the
// serious-fail reason. In these rows the reason starts with the same digit as the result, e.g.
// result 2 with "2 VQTFrontend.xml not valid".
struct BadFrontend {
    const char* what;
    const char* content;  // null: no file at all
    int result;
    const char* reason;
};

// Gives gtest a readable name for the parameter in failure output.
void PrintTo(const BadFrontend& c, std::ostream* os) { *os << c.what; }

class FrontendFailure : public Frontend, public ::testing::WithParamInterface<BadFrontend> {};

// Every broken file must stop before the project is touched: no init call and no project file name
// kept.
TEST_P(FrontendFailure, SetsTheSeriousFailReasonAndReadsNoProject) {
    const BadFrontend& c = GetParam();
    // Removed first so the "missing" row really has no file; when nothing is there, remove fails
    // and that is ignored.
    std::remove(FrontendPath().c_str());
    if (c.content != nullptr) WriteFrontend(c.content);

    // Returns 1 for a missing file, 2 for one that is not valid and 3 for one that names no
    // project.
    EXPECT_EQ(pm.OpenProject(&target), c.result) << c.what;
    EXPECT_EQ(LogSingleton::instance()->get_seriousFailReason(), c.reason);
    EXPECT_EQ(LogSingleton::instance()->get_opMode(), opModeSeriousFail);
    EXPECT_EQ(target.initCalls, 0);
    EXPECT_TRUE(pm.GetProjectFile().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Variants, FrontendFailure,
    ::testing::Values(
        BadFrontend{"missing", nullptr, 1, "1 VQTFrontend.xml missing"},
        BadFrontend{"not xml", "<VQTModule><StartUp Project=\"x\"></VQTModule>", 2, "2 VQTFrontend.xml not valid"},
        BadFrontend{"empty file", "", 2, "2 VQTFrontend.xml not valid"},
        BadFrontend{"other root", "<Module><StartUp Project=\"Data/p.prj\"/></Module>", 2,
                    "2 VQTFrontend.xml not valid"},
        BadFrontend{"StartUp without Project", "<VQTModule><StartUp Name=\"x\"/></VQTModule>", 3,
                    "3 Project not named"},
        BadFrontend{"no StartUp", "<VQTModule><Logging FileCount=\"5\"/></VQTModule>", 3, "3 Project not named"}),
    [](const ::testing::TestParamInfo<BadFrontend>& info) {
        // Test names may hold only letters, digits and underscores, so "StartUp without Project"
        // becomes "StartUp_without_Project" and "not xml" becomes "not_xml".
        std::string n = info.param.what;
        for (char& ch : n) {
            // The cast keeps isalnum defined for chars with the high bit set, which would be
            // negative as plain char.
            if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
        }
        return n;
    });

// One error line each for a missing file, a wrong root element and a StartUp without Project; the
// return values are checked in the variants, so they are ignored here.
TEST_F(Frontend, FailureLines) {
    std::remove(FrontendPath().c_str());
    std::string name;
    pm.ReadFrontend(name);
    EXPECT_TRUE(log.HasError("File " + FrontendPath() + " not available! Aborting read()"));

    // Well-formed XML with the wrong root gives the "could not read correctly" line, not a parse
    // error.
    WriteFrontend("<Other/>");
    pm.ReadFrontend(name);
    EXPECT_TRUE(log.HasError("Could not read file VQTFrontend.xml correctly! Aborting! " + FrontendPath()));

    WriteFrontend("<VQTModule><StartUp/></VQTModule>");
    pm.ReadFrontend(name);
    EXPECT_TRUE(log.HasError("Error: File VQTFrontend.xml did not contain the project information, missing tag "
                             "\"Project\" in line \"StartUp\"?."));
}

// Each StartUp that has a Project is logged once as it is met, and the last such one names the
// project; the bare StartUp at the end does not clear b.prj.
TEST_F(Frontend, LastStartUpWins) {
    WriteFrontend(
        "<VQTModule><StartUp Project=\"Data/a.prj\"/><Other/><StartUp Project=\"Data/b.prj\"/><StartUp/></VQTModule>");
    std::string name;
    EXPECT_EQ(pm.ReadFrontend(name), 0);
    EXPECT_EQ(name, "Data/b.prj");
    EXPECT_EQ(log.Count("ProjectManager: loading project Data/a.prj"), 1);
    EXPECT_EQ(log.Count("ProjectManager: loading project Data/b.prj"), 1);
}

// Only an attribute that is given changes a logging setting: EntryCount 3000 is applied and the
// file count stays as it was.
TEST_F(Frontend, LoggingSettingsOnlyWhenGiven) {
    LogSingleton* logger = LogSingleton::instance();
    // Saved first so the entry count can be put back at the end; the file count is only compared,
    // never changed here.
    const int files = logger->GetLogFileCount();
    const unsigned int entries = logger->GetMaxEntries();

    WriteFrontend("<VQTModule><StartUp Project=\"Data/a.prj\"/><Logging EntryCount=\"3000\"/></VQTModule>");
    std::string name;
    EXPECT_EQ(pm.ReadFrontend(name), 0);
    EXPECT_EQ(logger->GetLogFileCount(), files);
    EXPECT_EQ(logger->GetMaxEntries(), 3000u);

    // A count the log cannot use is left out with one line naming the file,
    // element, attribute and value: negative (a huge unsigned one), 0, a word,
    // a word behind a number.
    for (const char* line : {"<Logging FileCount=\"-1\"/>", "<Logging FileCount=\"abc\"/>",
                             "<Logging EntryCount=\"0\"/>", "<Logging EntryCount=\"50x\"/>"}) {
        // Labels any failure inside the loop with the Logging line being tried.
        SCOPED_TRACE(line);
        WriteFrontend(std::string("<VQTModule><StartUp Project=\"Data/a.prj\"/>") + line + "</VQTModule>");
        // Kept to show that reading the file does not rewrite it.
        const std::string before = TestSupport::ReadFile(FrontendPath());
        EXPECT_EQ(pm.ReadFrontend(name), 0);
        // A rejected count keeps the value from before, here the 3000 set above, and does not fall
        // back to a default.
        EXPECT_EQ(logger->GetLogFileCount(), files);
        EXPECT_EQ(logger->GetMaxEntries(), 3000u);
        EXPECT_TRUE(log.HasErrorContaining("in line \"Logging\" of front-end file " + FrontendPath()));
        EXPECT_EQ(TestSupport::ReadFile(FrontendPath()), before);
    }

    // The logger outlives the test, so the entry count it was given is put back by hand.
    logger->SetMaxEntries(entries);
}

// A front-end file that names a project which is not there: OpenProject returns 1 while the reason
// is "4 project file not found", so the result and the reason's digit need not match.
TEST_F(Frontend, ProjectNamedButMissing) {
    std::remove(root.ProjectPath().c_str());
    EXPECT_EQ(pm.OpenProject(&target), 1);
    EXPECT_EQ(LogSingleton::instance()->get_seriousFailReason(), "4 project file not found");
    EXPECT_TRUE(log.HasError("Project: Could not find project file " + root.ProjectPath()));
    EXPECT_EQ(target.initCalls, 0);
}

// Project names come from a file: they must not reach outside Data/.
TEST_F(Frontend, ProjectNameStaysBelowData) {
    // A real project file is placed just outside Data, so each name below is refused for leaving
    // Data and not merely for naming nothing.
    TestSupport::CopyFixture("proj-Cell4.prj", root.Path() + "Outside.prj");
    const std::vector<std::string> names = {"Outside.prj", "Data/../Outside.prj", "Data/Projects/../../Outside.prj",
                                            "//" + root.Path() + "Outside.prj", "Data\\..\\Outside.prj"};
    for (const std::string& bad : names) {
        // Each refused name sets a serious fail, so the settings are reset before the next one is
        // tried.
        ResetGlobalSettings();
        EXPECT_EQ(pm.ReadProjectFile(bad, &target), 1) << bad;
        EXPECT_EQ(LogSingleton::instance()->get_seriousFailReason(), "4 project file not found") << bad;
    }
    EXPECT_EQ(target.initCalls, 0);
}

// Each accepted form reads into a fresh manager and target, so the second form cannot pass on the
// project file the first one left.
TEST_F(Frontend, ProjectNameForms) {
    // One leading slash is dropped and backslashes become slashes.
    for (const char* good : {"/Data/Projects/Cell4/Cell4.prj", "Data\\Projects\\Cell4\\Cell4.prj"}) {
        ResetGlobalSettings();
        ProjectManager fresh;
        fresh.SetRootPath(root.Path());
        FakeTarget t;
        EXPECT_EQ(fresh.ReadProjectFile(good, &t), 0) << good;
        EXPECT_EQ(fresh.GetProjectFile(), root.ProjectPath());
    }
    ResetGlobalSettings();
    // An empty name gets its own error line, but the same "4" reason as a file that is not found.
    EXPECT_EQ(pm.ReadProjectFile("", &target), 1);
    EXPECT_TRUE(log.HasError("Project: empty project file name"));
    EXPECT_EQ(LogSingleton::instance()->get_seriousFailReason(), "4 project file not found");
}

// TranslateXmlError returns true only for XML_SUCCESS, where it empties the text; the text starts
// as "x" to show that it is overwritten.
TEST(ProjectManagerXmlError, Texts) {
    std::string text = "x";
    EXPECT_TRUE(ProjectManager::TranslateXmlError(tinyxml2::XML_SUCCESS, text));
    EXPECT_EQ(text, "");
    const std::pair<tinyxml2::XMLError, const char*> cases[] = {
        {tinyxml2::XML_NO_ATTRIBUTE, "no attribute"},
        {tinyxml2::XML_ERROR_FILE_NOT_FOUND, "file not found"},
        {tinyxml2::XML_ERROR_PARSING_ELEMENT, "error parsing element"},
        {tinyxml2::XML_ERROR_PARSING_CDATA, "error parsing data"},
        {tinyxml2::XML_ERROR_EMPTY_DOCUMENT, "empty document"},
        {tinyxml2::XML_ERROR_MISMATCHED_ELEMENT, "mismatched element"},
        {tinyxml2::XML_NO_TEXT_NODE, "no text node"},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(ProjectManager::TranslateXmlError(c.first, text));
        EXPECT_EQ(text, c.second);
    }
    // A code outside the table gives "unknown error" and false.
    EXPECT_FALSE(ProjectManager::TranslateXmlError(999, text));
    EXPECT_EQ(text, "unknown error");
}

// QueryIntAttribOrDefault gives the attribute's number, or the default when the attribute is
// missing or is not wholly a number.
TEST(ProjectManagerXmlError, QueryIntAttribOrDefault) {
    tinyxml2::XMLDocument document;
    document.Parse("<E A=\"7\" B=\"x\" D=\"7x\"/>");
    const tinyxml2::XMLElement* e = document.RootElement();
    EXPECT_EQ(ProjectManager::QueryIntAttribOrDefault(e, "A", -1), 7);
    EXPECT_EQ(ProjectManager::QueryIntAttribOrDefault(e, "B", -1), -1);
    EXPECT_EQ(ProjectManager::QueryIntAttribOrDefault(e, "C", 5), 5);
    EXPECT_EQ(ProjectManager::QueryIntAttribOrDefault(e, "D", -1), -1);  // not the 7 in front
}

}  // namespace
