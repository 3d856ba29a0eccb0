// The reference tables of docs/robot-file.md and docs/project-file.md against
// what the controller does at start-up. For every row of an attribute the
// controller reads at start-up, the controller is started on the six-axis
// sample with that attribute left out:
// - a row that says "(required)" must stop it (the serious fail "ERROR: ..."),
//   and one that gives a default must not;
// - where the row gives a value, a second start with that value written in
//   the file must not log a line of the start-up with another value than the
//   first (the lines that say the attribute was missing aside): a default in a
//   row that is not the one the controller takes shows where the controller
//   logs what it took.
// A row and the code that disagree fail here.

#include <gtest/gtest.h>
#include <tinyxml2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "controller/RobotMasterSimBus.h"
#include "support/TestSupport.h"

namespace {

const std::string Source = KORVELLA_SOURCE_DIR;

// One attribute's row: where it is, and what its default column says.
struct Row {
    std::string doc;        // the page
    std::string file;       // the file it describes, relative to the run directory
    std::string parent;     // the element the element stands in (empty: the root)
    std::string element;
    std::string attribute;
    std::string defaultText;  // as the row has it
};

std::string Trim(std::string s) {
    const auto notBlank = [](unsigned char c) { return !std::isspace(c); };
    s.erase(s.begin(), std::find_if(s.begin(), s.end(), notBlank));
    s.erase(std::find_if(s.rbegin(), s.rend(), notBlank).base(), s.end());
    return s;
}

std::vector<std::string> Cells(const std::string& line) {
    std::vector<std::string> cells;
    std::stringstream in(line);
    std::string cell;
    std::getline(in, cell, '|');  // before the first bar
    while (std::getline(in, cell, '|')) cells.push_back(Trim(cell));
    if (!cells.empty() && cells.back().empty()) cells.pop_back();
    return cells;
}

std::vector<std::string> Backticked(const std::string& text) {
    std::vector<std::string> words;
    static const std::regex word("`([^`]+)`");
    for (std::sregex_iterator it(text.begin(), text.end(), word), end; it != end; ++it) words.push_back((*it)[1].str());
    return words;
}

// The rows of the tables under the headings named, in a page describing `file`.
std::vector<Row> Rows(const std::string& doc, const std::string& file, const std::vector<std::string>& headings) {
    std::vector<Row> rows;
    std::istringstream in(TestSupport::ReadFile(Source + "/" + doc));
    std::string line;
    bool inSection = false;
    int defaultColumn = -1;
    static const std::regex identifier("[A-Za-z][A-Za-z0-9]*");
    while (std::getline(in, line)) {
        if (line.rfind("#", 0) == 0) {
            inSection = false;
            for (const std::string& h : headings) inSection = inSection || line.find(h) != std::string::npos;
            defaultColumn = -1;
            continue;
        }
        if (!inSection || line.rfind("|", 0) != 0) continue;
        const std::vector<std::string> cells = Cells(line);
        if (cells.size() >= 3 && cells[0] == "Element") {
            for (std::size_t i = 0; i < cells.size(); ++i)
                if (cells[i] == "Default") defaultColumn = static_cast<int>(i);
            continue;
        }
        if (defaultColumn < 0 || static_cast<int>(cells.size()) <= defaultColumn || cells[0].rfind("`", 0) != 0) continue;
        const std::vector<std::string> elementWords = Backticked(cells[0]);
        // "`Joint0` ... `Joint5`" stands for each joint: the first one is tried.
        Row row;
        row.doc = doc;
        row.file = file;
        row.element = elementWords[0];
        const std::size_t in = cells[0].find("(in `");
        if (in != std::string::npos) row.parent = Backticked(cells[0].substr(in))[0];
        const std::vector<std::string> attributes = Backticked(cells[1]);
        // "10, 0" gives the defaults of "`CurrentScale`, `CurrentZero`" in turn.
        std::vector<std::string> defaults;
        if (attributes.size() > 1) {
            std::stringstream list(cells[defaultColumn]);
            std::string one;
            while (std::getline(list, one, ',')) defaults.push_back(Trim(one));
        }
        for (std::size_t i = 0; i < attributes.size(); ++i) {
            if (!std::regex_match(attributes[i], identifier)) continue;
            row.attribute = attributes[i];
            row.defaultText = attributes.size() > 1 ? (i < defaults.size() ? defaults[i] : "") : cells[defaultColumn];
            rows.push_back(row);
        }
    }
    return rows;
}

// The value a default column gives, or empty when it names none (a rule or a reference).
std::string ValueOf(std::string text) {
    // A minus written as a typographic one.
    for (std::size_t at; (at = text.find("\xE2\x88\x92")) != std::string::npos;) text.replace(at, 3, "-");
    if (text.rfind("`", 0) == 0) text = Backticked(text)[0];
    text = Trim(text.substr(0, text.find(" (")));
    static const std::regex value(R"re(-?[0-9]+(\.[0-9]+)?|True|False|true|false|[A-Za-z0-9_/]+)re");
    if (!std::regex_match(text, value)) return "";
    // Words that describe rather than give a value.
    for (const char* word : {"none", "empty", "standard", "position", "Dependent", "NoChange"})
        if (text == word) return "";
    return text;
}

bool Required(const std::string& text) { return text == "(required)"; }

struct Start {
    bool seriousFail = false;
    std::vector<std::string> lines;  // the start-up's log lines, in order of logging
    std::string log;
};

tinyxml2::XMLElement* FindElement(tinyxml2::XMLElement* from, const std::string& name) {
    for (tinyxml2::XMLElement* e = from->FirstChildElement(); e != nullptr; e = e->NextSiblingElement()) {
        if (name == e->Name()) return e;
        if (tinyxml2::XMLElement* found = FindElement(e, name)) return found;
    }
    return nullptr;
}

// The controller started on a copy of the six-axis sample whose `row` attribute is left out
// (value empty) or set, until its main loop runs or its serious fail is shown.
Start StartWith(const Row& row, const std::string& value) {
    Start start;
    char pattern[] = "/tmp/korvella-docs-XXXXXX";
    const char* made = mkdtemp(pattern);
    if (made == nullptr) return start;
    const std::string root = made;
    std::filesystem::copy(std::string(KORVELLA_SAMPLES_DIR) + "/six-axis", root,
                          std::filesystem::copy_options::recursive);
    const std::string path = root + "/" + row.file;
    tinyxml2::XMLDocument xml;
    if (xml.LoadFile(path.c_str()) == tinyxml2::XML_SUCCESS) {
        tinyxml2::XMLElement* e = FindElement(xml.RootElement(), row.element);
        // An element the sample lacks is written in both starts, the attribute only in the second.
        if (e == nullptr) {
            tinyxml2::XMLElement* parent =
                row.parent.empty() ? xml.RootElement() : FindElement(xml.RootElement(), row.parent);
            if (parent != nullptr) e = parent->InsertNewChildElement(row.element.c_str());
        }
        if (e != nullptr) {
            e->DeleteAttribute(row.attribute.c_str());
            if (!value.empty()) e->SetAttribute(row.attribute.c_str(), value.c_str());
        }
        xml.SaveFile(path.c_str());
    }
    const std::string output = root + "/console.txt";
    SimBusTest::Process korvella;
    korvella.Start({KORVELLA_PROGRAM}, root, output,
                   {"KORVELLA_LOG_NO_WAIT=1", "KORVELLA_HXP_PORT=0", "KORVELLA_MODBUS_PORT=0",
                    "KORVELLA_CAN_SIM=" + root + "/no-bus.sock"});
    SimBusTest::WaitFor(
        [&]() {
            for (const std::string& l : SimBusTest::Messages(output)) {
                if (l.rfind("ERROR: ", 0) == 0) return start.seriousFail = true;
                if (l.find("Connecting CAN bus") != std::string::npos) return true;
            }
            return !korvella.Running();
        },
        std::chrono::seconds(120));
    korvella.Kill();
    start.log = TestSupport::ReadFile(output);
    for (std::string l : SimBusTest::Messages(output)) {
        if (l.find("Connecting CAN bus") != std::string::npos || l.rfind("ERROR: ", 0) == 0) break;
        // What differs from run to run: the directory, the ports, the timing, the threads.
        for (std::size_t at; (at = l.find(root)) != std::string::npos;) l.replace(at, root.size(), "<root>");
        static const std::regex varying(
            "port [0-9]+|CycleTime|cycles lost|CAN status|Resetting DOuts|Client|ComServer|Display 4DS|Cameras|IPO|Storage");
        if (std::regex_search(l, varying)) continue;
        start.lines.push_back(l);
    }
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
    return start;
}

TEST(DocsDefaultsBlackBox, EveryRowsDefaultOrRequiredIsWhatStartUpDoes) {
    std::vector<Row> rows = Rows("docs/robot-file.md", "Data/Robots/KorvellaSix/KorvellaSix.xml",
                                 {"## Bus and modules", "## Controller settings", "## Elements every geometry shares"});
    const std::vector<Row> project = Rows("docs/project-file.md", "Data/Projects/SixAxis/SixAxis.prj",
                                          {"### Robot and program", "### Environment"});
    rows.insert(rows.end(), project.begin(), project.end());
    const std::vector<Row> frontend = Rows("docs/project-file.md", "VQTFrontend.xml", {"## VQTFrontend.xml"});
    rows.insert(rows.end(), frontend.begin(), frontend.end());
    ASSERT_GE(rows.size(), 50u);

    std::mutex mutex;
    std::vector<std::string> failures;
    std::atomic<std::size_t> next{0};
    const auto work = [&]() {
        for (std::size_t i = next++; i < rows.size(); i = next++) {
            const Row& row = rows[i];
            const std::string name = row.doc + ": " + row.element + " " + row.attribute + " (default \"" +
                                     row.defaultText + "\")";
            const Start absent = StartWith(row, "");
            std::string failure;
            if (Required(row.defaultText) && !absent.seriousFail) {
                failure = name + ": said to be required, the controller starts without it";
            } else if (!Required(row.defaultText) && absent.seriousFail) {
                failure = name + ": the controller refuses to start without it, the row does not say it is required";
            } else if (!Required(row.defaultText) && !ValueOf(row.defaultText).empty()) {
                const Start given = StartWith(row, ValueOf(row.defaultText));
                // The lines that say the attribute was missing are the only ones that may differ.
                const auto missing = [&](const std::string& l) {
                    return l.find(row.attribute) != std::string::npos &&
                           (l.find("not found") != std::string::npos || l.find("default") != std::string::npos ||
                            l.find("missing") != std::string::npos);
                };
                std::vector<std::string> a;
                std::vector<std::string> b;
                std::copy_if(absent.lines.begin(), absent.lines.end(), std::back_inserter(a),
                             [&](const std::string& l) { return !missing(l); });
                std::copy_if(given.lines.begin(), given.lines.end(), std::back_inserter(b),
                             [&](const std::string& l) { return !missing(l); });
                std::sort(a.begin(), a.end());
                std::sort(b.begin(), b.end());
                std::vector<std::string> onlyAbsent;
                std::vector<std::string> onlyGiven;
                std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(onlyAbsent));
                std::set_difference(b.begin(), b.end(), a.begin(), a.end(), std::back_inserter(onlyGiven));
                // Another value shows as a line of each start that the other lacks (the same line with
                // another number). A line of one start alone tells nothing against the row: a reader
                // that logs a value only when it is given, or a line of another thread that came
                // before the end of the start-up in one start and after it in the other.
                if (given.seriousFail) {
                    failure = name + ": the row's default is refused when written in the file";
                } else if (!onlyAbsent.empty() && !onlyGiven.empty()) {
                    failure = name + ": left out, the controller takes another value than the row's default:";
                    for (const std::string& l : onlyAbsent) failure += "\n    left out: " + l;
                    for (const std::string& l : onlyGiven) failure += "\n    written:  " + l;
                }
            }
            if (!failure.empty()) {
                std::lock_guard<std::mutex> lock(mutex);
                failures.push_back(failure);
            }
        }
    };
    // A few starts side by side: each waits mostly on the start-up's own pauses.
    std::vector<std::thread> workers;
    for (int w = 0; w < 4; ++w) workers.emplace_back(work);
    for (std::thread& t : workers) t.join();
    std::sort(failures.begin(), failures.end());
    for (const std::string& f : failures) ADD_FAILURE() << f;
}

}  // namespace
