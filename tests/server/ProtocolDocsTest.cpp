// The pages a client's and a PLC's programmer reads (docs/commands.md,
// docs/modbus.md) against the server's own tables: every keyword of the
// command tables has its row on the page and every row names a keyword the
// server takes; every address the Modbus mapping answers is listed in its
// section and every listed address is one the mapping answers. A command or
// an address added without its documentation, or documentation left behind
// by a removed one, fails here.

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/TestSupport.h"

namespace {

const std::string Source = KORVELLA_SOURCE_DIR;

std::string Read(const std::string& relative) { return TestSupport::ReadFile(Source + "/" + relative); }

// The text of a source from the line that starts with `from` up to the one that starts with `to`
// (or the end).
std::string Between(const std::string& text, const std::string& from, const std::string& to) {
    const std::size_t start = text.find(from);
    if (start == std::string::npos) return std::string();
    const std::size_t end = to.empty() ? std::string::npos : text.find(to, start + from.size());
    return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// The section of a page under the heading (up to the next heading of the same level or higher).
std::string Section(const std::string& page, const std::string& heading) {
    const std::size_t start = page.find("\n" + heading + "\n");
    if (start == std::string::npos) return std::string();
    const std::size_t end = page.find("\n## ", start + heading.size() + 1);
    return page.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

std::set<std::string> Matches(const std::string& text, const std::string& pattern) {
    std::set<std::string> out;
    const std::regex re(pattern);
    for (std::sregex_iterator it(text.begin(), text.end(), re), end; it != end; ++it) out.insert((*it)[1].str());
    return out;
}

// The keywords in the first column of a section's table rows: "| `Keyword` |".
std::set<std::string> RowKeywords(const std::string& section) {
    std::set<std::string> out;
    std::istringstream in(section);
    std::string line;
    static const std::regex row(R"re(^\| `([A-Za-z][A-Za-z0-9]*)` \|)re");
    std::smatch m;
    while (std::getline(in, line))
        if (std::regex_search(line, m, row)) out.insert(m[1].str());
    return out;
}

void ExpectSame(const std::set<std::string>& code, const std::set<std::string>& page, const std::string& what) {
    EXPECT_FALSE(code.empty()) << what << ": no keyword found in the source";
    for (const std::string& k : code) EXPECT_EQ(page.count(k), 1u) << what << " \"" << k << "\" has no row on the page";
    for (const std::string& k : page) EXPECT_EQ(code.count(k), 1u) << what << " row \"" << k << "\" names nothing the server takes";
}

TEST(ProtocolDocs, EveryCommandOfTheServersTablesHasItsRowAndEveryRowACommand) {
    const std::string page = Read("docs/commands.md");
    ASSERT_FALSE(page.empty());
    const std::string parse = Read("src/server/ComServerParse.cpp");
    const std::string keyword = R"re(\{"([A-Za-z][A-Za-z0-9]*)", (?:true|false), )re";
    ExpectSame(Matches(Between(parse, "const ComServer::Keyword ComServer::CmdKeywords[]", "const ComServer::Keyword ComServer::VarKeywords[]"), keyword),
               RowKeywords(Section(page, "## CMD")), "CMD");
    ExpectSame(Matches(Between(parse, "const ComServer::Keyword ComServer::VarKeywords[]", "bool ComServer::ParseMessage"), keyword),
               RowKeywords(Section(page, "## VAR")), "VAR");
    ExpectSame(Matches(Between(Read("src/server/ComServerConfig.cpp"), "ComServer::ConfigEntries()", "return Entries;"), keyword),
               RowKeywords(Section(page, "## CONFIG")), "CONFIG");
    ExpectSame(Matches(Read("src/server/ComServerProg.cpp"), R"re(\{"([A-Z]+)", "[a-z ]+", )re"),
               RowKeywords(Section(page, "## PROG")), "PROG");
    const std::string system = Read("src/server/ComServerSystem.cpp");
    ExpectSame(Matches(Between(system, "void ComServer::HandleSystem", "void ComServer::HandleCANBridge"),
                       R"re(keyword == "([A-Za-z]+)")re"),
               RowKeywords(Section(page, "## SYSTEM")), "SYSTEM");
    // The move kinds and the bridge's words are named in their row and paragraph.
    const std::string moves = Read("src/server/ComServerMove.cpp");
    const std::set<std::string> kinds = Matches(moves, R"re(\{"([A-Za-z]+)", MoveKind::)re");
    EXPECT_GE(kinds.size(), 5u);
    std::string moveRow;
    std::istringstream in(Section(page, "## CMD"));
    for (std::string line; std::getline(in, line);)
        if (line.rfind("| `Move` |", 0) == 0) moveRow = line;
    for (const std::string& kind : kinds) EXPECT_NE(moveRow.find("`" + kind + "`"), std::string::npos) << "Move " << kind;
    const std::string bridge = Section(page, "## CANBridge");
    for (const std::string& word : Matches(Between(system, "void ComServer::HandleCANBridge", "void ComServer::SendBridgedFrame"),
                                           R"re(keyword == "([A-Za-z]+)")re"))
        EXPECT_NE(bridge.find("`CANBridge " + word), std::string::npos) << "CANBridge " << word;
    EXPECT_FALSE(Section(page, "## ALIVEJOG").empty());
}

// Addresses as a set of numbers.
using Addresses = std::set<int>;

// The addresses a mapping function answers: its "case N:", "a == N" and "a >= X && a <= Y".
Addresses Mapped(const std::string& body) {
    Addresses out;
    for (const std::string& n : Matches(body, R"re(case (\d+):)re")) out.insert(std::stoi(n));
    for (const std::string& n : Matches(body, R"re(a == (\d+)\b)re")) out.insert(std::stoi(n));
    const std::regex range(R"re(a >= (\d+) && a <= (\d+))re");
    for (std::sregex_iterator it(body.begin(), body.end(), range), end; it != end; ++it)
        for (int a = std::stoi((*it)[1].str()); a <= std::stoi((*it)[2].str()); ++a) out.insert(a);
    return out;
}

// The addresses of a section's rows: "| 10 |" or "| 21–30 |".
Addresses Listed(const std::string& section) {
    Addresses out;
    std::istringstream in(section);
    static const std::regex row(R"re(^\| (\d+)(?:(?:–|-)(\d+))? \|)re");
    std::smatch m;
    for (std::string line; std::getline(in, line);) {
        if (!std::regex_search(line, m, row)) continue;
        const int first = std::stoi(m[1].str());
        const int last = m[2].matched ? std::stoi(m[2].str()) : first;
        for (int a = first; a <= last; ++a) out.insert(a);
    }
    return out;
}

void ExpectSameAddresses(const Addresses& code, const Addresses& page, const std::string& what) {
    EXPECT_FALSE(code.empty()) << what;
    std::string missing;
    std::string extra;
    for (int a : code)
        if (page.count(a) == 0) missing += " " + std::to_string(a);
    for (int a : page)
        if (code.count(a) == 0) extra += " " + std::to_string(a);
    EXPECT_TRUE(missing.empty()) << what << ": answered by the server, not on the page:" << missing;
    EXPECT_TRUE(extra.empty()) << what << ": on the page, not answered by the server:" << extra;
}

TEST(ProtocolDocs, EveryModbusAddressTheServerAnswersIsListedAndEveryListedOneIsAnswered) {
    const std::string page = Read("docs/modbus.md");
    ASSERT_FALSE(page.empty());
    const std::string bits = Read("src/server/ModbusBitMap.cpp");
    ExpectSameAddresses(Mapped(Between(bits, "void OnReadBits(", "void ModbusServer::OnReadCoils")),
                        Listed(Section(page, "## Coils and discrete inputs: status")), "status bits");
    ExpectSameAddresses(Mapped(Between(bits, "void ModbusServer::OnWriteCoils", "void ModbusServer::StartDirectMove")),
                        Listed(Section(page, "## Coils: actions")), "coils");
    const std::string input = Read("src/server/ModbusInputRegisters.cpp");
    ExpectSameAddresses(Mapped(Between(input, "void ModbusServer::OnReadInputRegisters", "void ModbusServer::ReadPositionVariable")),
                        Listed(Section(page, "## Input registers")), "input registers");
    // Holding registers: what reads and writes map, and what the move coils take from them.
    const std::string holding = Read("src/server/ModbusHoldingRegisters.cpp");
    Addresses held = Mapped(Between(holding, "void ModbusServer::OnReadHoldingRegisters", "void ModbusServer::LoadProgramFromRegisters"));
    const std::string move = Between(bits, "void ModbusServer::StartDirectMove", "");
    for (const std::string& n : Matches(move, R"re(holding\[(\d+)\])re")) held.insert(std::stoi(n));
    for (const std::string& n : Matches(move, R"re(value\((\d+)\))re")) held.insert({std::stoi(n), std::stoi(n) + 1});
    // value(142 + 2 * j) for the nine joints.
    for (const std::string& n : Matches(move, R"re(value\((\d+) \+ 2 \* j\))re"))
        for (int a = std::stoi(n); a < std::stoi(n) + 18; ++a) held.insert(a);
    ExpectSameAddresses(held, Listed(Section(page, "## Holding registers")), "holding registers");
}

}  // namespace
