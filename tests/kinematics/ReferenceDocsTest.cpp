// The user's reference of the robot and project files (docs/) against the code
// that reads them: every robot type the factory takes has its section, every
// attribute a geometry's reader asks for stands in that section's table (and the
// table lists nothing the reader does not read), and every attribute the
// controller, the bus drivers, the tool and the project reader ask for is named.
// A new type or attribute without its documentation fails here.

#include <cxxabi.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <typeinfo>
#include <vector>

#include "common/LogSingleton.h"
#include "kinematics/KinematicFactory.h"
#include "KinTestSupport.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

namespace {

// Checks that the Markdown reference under docs/ stays in step with the C++ code that reads robot
// and project files. Attribute names are taken from source text with regular expressions, and the
// robot-file document is split into its "###" sections, each with the set of names in its table's
// second column. For each type the factory accepts, the concrete class is found by demangling the
// runtime type and following the first public base named in each header down to RobotKinematic.
// The names read and the names documented are then compared in both directions. Other tests check
// that the readers' names appear anywhere in the document, check the unknown-type error text, and
// load every sample robot file through its geometry.
const std::string Source = KORVELLA_SOURCE_DIR;

// Paths are relative to the source tree root; every test asserts a document is non-empty before
// comparing against it.
std::string Read(const std::string& relative) { return TestSupport::ReadFile(Source + "/" + relative); }

// Attribute names a reader asks for, as literals in its source: the second argument of the
// attribute readers, names in a table of {"name", &field} or in an array of names.
std::set<std::string> AttributesReadIn(const std::string& text) {
    // Each pattern captures in group 1 a name that starts with a letter and has only letters and
    // digits after it. Examples of matching text are Attribute(e, "lz0" and Attribute("lz0" (the
    // first argument is optional), {"A1Max", &field} in a table, ConfigValue::Float(e, "lx2",
    // checked.Get(e, "A1"), and QueryFloat(e, "Wrist"). The patterns are static, so they are
    // compiled once for all calls.
    static const std::regex patterns[] = {
        std::regex(R"re(Attribute\(\s*(?:\w+\s*,\s*)?"([A-Za-z][A-Za-z0-9]*)")re"),
        std::regex(R"re(\{\s*"([A-Za-z][A-Za-z0-9]*)"\s*,\s*&)re"),
        std::regex(R"re(ConfigValue::\w+\(\s*\w+\s*,\s*"([A-Za-z][A-Za-z0-9]*)")re"),
        std::regex(R"re((?:checked|values|numbers)\.\w+\(\s*\w+\s*,\s*"([A-Za-z][A-Za-z0-9]*)")re"),
        std::regex(R"re((?:QueryFloat|QueryInt)\(\s*\w+\s*,\s*"([A-Za-z][A-Za-z0-9]*)")re"),
    };
    // A set, so a name read in several places or matched by several patterns is counted once.
    std::set<std::string> names;
    for (const std::regex& pattern : patterns) {
        for (std::sregex_iterator it(text.begin(), text.end(), pattern), end; it != end; ++it)
            names.insert((*it)[1].str());
    }
    // Catches name arrays such as const char* names[] = {"A1", "A2"}; the body is everything up to
    // the first closing brace, and each quoted name inside it is added.
    static const std::regex array(R"re(const char\*\s+\w+\[\d*\]\s*=\s*\{([^}]*)\})re");
    static const std::regex quoted(R"xx("([A-Za-z][A-Za-z0-9]*)")xx");
    for (std::sregex_iterator it(text.begin(), text.end(), array), end; it != end; ++it) {
        const std::string list = (*it)[1].str();
        for (std::sregex_iterator q(list.begin(), list.end(), quoted); q != end; ++q) names.insert((*q)[1].str());
    }
    return names;
}

// Falls back to the raw mangled name when demangling fails; std::free on a null result does
// nothing.
std::string ClassName(const RobotKinematic& kinematic) {
    int status = 0;
    char* name = abi::__cxa_demangle(typeid(kinematic).name(), nullptr, nullptr, &status);
    const std::string text = status == 0 && name != nullptr ? name : typeid(kinematic).name();
    std::free(name);
    return text;
}

// The class and its bases up to (not including) RobotKinematic, from the headers.
std::vector<std::string> ClassChain(std::string name) {
    std::vector<std::string> chain;
    // The walk stops at RobotKinematic, so the base's own attributes are left to the
    // shared-attribute check in the first test.
    while (!name.empty() && name != "RobotKinematic") {
        chain.push_back(name);
        const std::string header = Read("src/kinematics/" + name + ".h");
        std::smatch base;
        // Only the first public base is followed, and a header without the "class Name : public
        // Base" form ends the chain at that class. For example, class A : public B in A.h and
        // class B : public RobotKinematic in B.h give {A, B}.
        if (!std::regex_search(header, base, std::regex("class " + name + R"re(\s*:\s*public\s+(\w+))re"))) break;
        name = base[1].str();
    }
    return chain;
}

// One robot type's documentation, with its body running from the end of the heading line to the
// next heading of any level.
struct Section {
    std::string text;
    std::set<std::string> attributes;  // the second column of its table rows
};

// The robot file reference's "### `Name`[, `Other`]" sections, by each name in the heading.
std::map<std::string, Section> TypeSections(const std::string& doc) {
    std::map<std::string, Section> sections;
    static const std::regex backticked("`([^`]+)`");
    // Matches rows whose first cell begins with a backticked text and whose second cell is a
    // backticked identifier. For example, "| `Kinematic` | `lz0` | ..." yields lz0, and rows of
    // any other shape are ignored.
    static const std::regex row(R"re(^\| `[^`]+`[^|]*\| `([A-Za-z][A-Za-z0-9]*)`)re");
    std::size_t at = 0;
    while ((at = doc.find("\n### ", at)) != std::string::npos) {
        const std::size_t lineEnd = doc.find('\n', at + 1);
        const std::string heading = doc.substr(at + 1, lineEnd - at - 1);
        // Any line starting with '#' ends the section, so a deeper subheading also cuts it off.
        // Without another heading, the section runs to the end of the document.
        std::size_t next = doc.find("\n#", lineEnd);
        if (next == std::string::npos) next = doc.size();
        Section section;
        section.text = doc.substr(lineEnd, next - lineEnd);
        std::size_t line = 0;
        while (line < section.text.size()) {
            std::size_t stop = section.text.find('\n', line);
            if (stop == std::string::npos) stop = section.text.size();
            const std::string l = section.text.substr(line, stop - line);
            std::smatch m;
            if (std::regex_search(l, m, row)) section.attributes.insert(m[1].str());
            line = stop + 1;
        }
        // A heading naming several types, such as "### `SCARA-LRRR`, `SCARA-RRLR`", stores the
        // same section under each name. A later heading with the same name replaces the earlier
        // one.
        for (std::sregex_iterator it(heading.begin(), heading.end(), backticked), end; it != end; ++it)
            sections[(*it)[1].str()] = section;
        // The next search starts at the newline that ends this heading, which is where the next
        // heading's "\n###" could begin.
        at = lineEnd;
    }
    return sections;
}

// A loose check: the backticked name may appear anywhere in the document, not in any particular
// table.
bool Names(const std::string& doc, const std::string& attribute) {
    return doc.find("`" + attribute + "`") != std::string::npos;
}

TEST(ReferenceDocs, EveryRobotTypeAndEachGeometrysAttributesAreDocumented) {
    const std::string doc = Read("docs/robot-file.md");
    ASSERT_FALSE(doc.empty());
    const std::map<std::string, Section> sections = TypeSections(doc);
    const std::vector<std::string> types = KinematicFactory::TypeNames();
    // Guards against a short or empty type list, which would let the per-type loop pass with
    // nothing checked.
    ASSERT_GE(types.size(), 20u);
    for (const std::string& type : types) {
        SCOPED_TRACE(type);
        const auto section = sections.find(type);
        ASSERT_NE(section, sections.end()) << "docs/robot-file.md has no section \"### `" << type << "`\"";
        std::unique_ptr<RobotKinematic> kinematic = KinematicFactory::Create(type);
        ASSERT_NE(kinematic, nullptr);
        std::set<std::string> read;
        for (const std::string& cls : ClassChain(ClassName(*kinematic))) {
            // Each class in the chain is expected to have its reader in
            // src/kinematics/<Class>.cpp; the names from all of them are merged into one set.
            const std::set<std::string> own = AttributesReadIn(Read("src/kinematics/" + cls + ".cpp"));
            read.insert(own.begin(), own.end());
        }
        // First direction: every name the code reads must be a row in this type's table.
        for (const std::string& attribute : read)
            EXPECT_EQ(section->second.attributes.count(attribute), 1u)
                << "the reader of " << type << " reads \"" << attribute << "\", its table does not list it";
        // Second direction: every row in the table must be read by the code, so stale rows fail
        // too.
        for (const std::string& attribute : section->second.attributes)
            EXPECT_EQ(read.count(attribute), 1u)
                << "the table of " << type << " lists \"" << attribute << "\", which its reader does not read";
    }
    // The elements every geometry shares.
    for (const std::string& attribute : AttributesReadIn(Read("src/kinematics/RobotKinematic.cpp")))
        EXPECT_TRUE(Names(doc, attribute)) << "shared attribute \"" << attribute << "\" is not documented";
    // These four names are checked directly against the document and are not taken from a source
    // scan.
    for (const char* formed : {"A1Min", "A1Max", "A1Offset", "A1Dir"})
        EXPECT_TRUE(Names(doc, formed) || doc.find(std::string("`") + formed + "`,") != std::string::npos) << formed;
}

// Pairs each document with the sources whose attribute names it must mention.
TEST(ReferenceDocs, EveryAttributeTheReadersAskForIsDocumented) {
    const struct {
        const char* doc;
        std::vector<const char*> sources;
    } files[] = {
        {"docs/robot-file.md",
         {"src/controller/RobotMasterConfig.cpp", "src/hardware/HardwareProtocolVQTCAN.cpp",
          "src/hardware/HardwareProtocolVQTCANV2.cpp", "src/hardware/HardwareProtocolCANopen.cpp",
          "src/kinematics/Tool.cpp"}},
        {"docs/project-file.md", {"src/controller/ProjectManagerRead.cpp"}},
    };
    for (const auto& f : files) {
        const std::string doc = Read(f.doc);
        ASSERT_FALSE(doc.empty()) << f.doc;
        for (const char* source : f.sources) {
            const std::set<std::string> read = AttributesReadIn(Read(source));
            // An empty set fails, so a source whose reads no longer fit the patterns cannot pass
            // with nothing checked.
            EXPECT_FALSE(read.empty()) << source;
            for (const std::string& attribute : read)
                EXPECT_TRUE(Names(doc, attribute)) << f.doc << " does not name \"" << attribute << "\", read in " << source;
        }
    }
}

// A misspelt type names the ones that would have been taken.
TEST(ReferenceDocs, TheUnknownTypeErrorListsTheAcceptedNames) {
    // An unknown type sets LogSingleton's global serious-fail state, so it is reset before and
    // after to keep other tests clear of it.
    KinTest::ResetSeriousFail();
    TestSupport::LogCapture log;
    EXPECT_EQ(KinematicFactory::Create("SCARA"), nullptr);
    std::string accepted;
    // The expected list joins TypeNames in its own order with ", ", so the message must list the
    // names in that same order.
    for (const std::string& name : KinematicFactory::TypeNames()) accepted += (accepted.empty() ? "" : ", ") + name;
    EXPECT_TRUE(log.HasError("RobotMaster: could not recognize robot type SCARA (accepted: " + accepted + ")"));
    EXPECT_NE(accepted.find("SCARA-LRRR, SCARA-RRLR, SCARA-RRR"), std::string::npos) << accepted;
    KinTest::ResetSeriousFail();
}

// Each sample's robot file is read by its geometry without a refusal.
TEST(ReferenceDocs, EverySampleRobotFileIsReadWithoutError) {
    // Layout searched: samples/<sample>/Data/Robots/<folder>/<folder>.xml. A sample without a
    // Data/Robots directory is skipped.
    const std::string samples = Source + "/samples";
    int seen = 0;
    for (const auto& sample : std::filesystem::directory_iterator(samples)) {
        const std::filesystem::path robots = sample.path() / "Data" / "Robots";
        if (!std::filesystem::is_directory(robots)) continue;
        for (const auto& folder : std::filesystem::directory_iterator(robots)) {
            const std::string file = (folder.path() / (folder.path().filename().string() + ".xml")).string();
            SCOPED_TRACE(file);
            tinyxml2::XMLDocument xml;
            ASSERT_EQ(xml.LoadFile(file.c_str()), tinyxml2::XML_SUCCESS);
            const char* type = xml.RootElement()->FirstChildElement("Kinematic")->Attribute("Type");
            ASSERT_NE(type, nullptr);
            KinTest::ResetSeriousFail();
            TestSupport::LogCapture log;
            std::unique_ptr<RobotKinematic> kinematic = KinematicFactory::Create(type);
            ASSERT_NE(kinematic, nullptr);
            // Velocity set -1, as in the other tests' plain loads.
            kinematic->Init("sample", folder.path().filename().string(), file, -1);
            // Any refusal during Init switches the global mode to serious fail, and the message
            // shows the recorded reason.
            EXPECT_EQ(LogSingleton::instance()->get_opMode(), opModeNormal)
                << LogSingleton::instance()->get_seriousFailReason();
            const int joints = xml.RootElement()
                                   ->FirstChildElement("BusConfiguration")
                                   ->FirstChildElement("Joints")
                                   ->IntAttribute("NrOfJoints");
            // The geometry's joint count must agree with the bus configuration's NrOfJoints in the
            // same file.
            EXPECT_EQ(kinematic->nrOfJoints, joints);
            ++seen;
        }
    }
    // Ensures the directory walk actually found the samples and did not skip them all.
    EXPECT_GE(seen, 6);
    KinTest::ResetSeriousFail();
}

}  // namespace
