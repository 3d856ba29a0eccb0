// The interpreter's program files: the loader with its structure linking and
// header check, and the writer of the main program.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <tinyxml2.h>

#include "PkgProgram/Command.h"
#include "PkgProgram/CommandCamera.h"
#include "PkgProgram/CommandCameraTrigger.h"
#include "PkgProgram/CommandCircular.h"
#include "PkgProgram/CommandComment.h"
#include "PkgProgram/CommandDIO.h"
#include "PkgProgram/CommandGripper.h"
#include "PkgProgram/CommandIf.h"
#include "PkgProgram/CommandJoint.h"
#include "PkgProgram/CommandLinear.h"
#include "PkgProgram/CommandLoop.h"
#include "PkgProgram/CommandMathFunction.h"
#include "PkgProgram/CommandMatrix.h"
#include "PkgProgram/CommandMatrixDefinition.h"
#include "PkgProgram/CommandMatrixQuery.h"
#include "PkgProgram/CommandPause.h"
#include "PkgProgram/CommandPlugin.h"
#include "PkgProgram/CommandRelative.h"
#include "PkgProgram/CommandSetVelocity.h"
#include "PkgProgram/CommandStop.h"
#include "PkgProgram/CommandStoreData.h"
#include "PkgProgram/CommandSub.h"
#include "PkgProgram/CommandSystem.h"
#include "PkgProgram/CommandWait.h"
#include "PkgProgram/IPO.h"
#include "PkgProgram/ProgramAttributes.h"
#include "common/ConfigValue.h"
#include "common/Filesystem.h"
#include "common/LogSingleton.h"
#include "common/StringHelper.h"

namespace {

// What the loader does with a command element beyond reading it.
struct CommandKind {
    // Builds a fresh command of the tag's type. It is called once per element, so each element
    // gets its own object.
    std::function<std::shared_ptr<Command>()> create;
    // When set, the loader calls InitJointMaxVelocities after ReadXML.
    bool jointMaxVelocities = false;
    bool offsetLinks = false;      // links to the interpreter's joint and Cartesian offsets
    bool capCartVelocity = false;  // Cartesian velocity held to the robot's maximum
};

template <class T>
std::shared_ptr<Command> Make() {
    return std::make_shared<T>();
}

// Maps a tag to its kind for each command that neither opens nor closes a structure and loads no
// sub program. Tags not found here reach the later branches of LoadXMLFile2. The table is built
// once on first call, and entries naming one flag leave the others at false.
const std::map<std::string, CommandKind>& CommonCommands() {
    static const std::map<std::string, CommandKind> table = {
        {"Joint", {Make<CommandJoint>, true, true, false}},
        {"Linear", {Make<CommandLinear>, true, true, true}},
        {"Circular", {Make<CommandCircular>, true, false, true}},
        {"Relative", {Make<CommandRelative>, true, true, true}},
        {"Comment", {Make<CommandComment>, false}},
        {"Pause", {Make<CommandPause>, false}},
        {"Stop", {Make<CommandStop>, false}},
        {"Wait", {Make<CommandWait>, false}},
        {"Store", {Make<CommandStoreData>, false}},
        {"MathOperator", {Make<CommandMathFunction>, false}},
        {"System", {Make<CommandSystem>, false}},
        {"Output", {Make<CommandDIO>, false}},
        {"Gripper", {Make<CommandGripper>, true}},
        {"SetVel", {Make<CommandSetVelocity>, true}},
        {"MatrixDefinition", {Make<CommandMatrixDefinition>, false}},
        {"MatrixQuery", {Make<CommandMatrixQuery>, false}},
        {"Plugin", {Make<CommandPlugin>, true}},
        {"Camera", {Make<CommandCamera>, false}},
        {"CameraTrigger", {Make<CommandCameraTrigger>, false}},
    };
    return table;
}

// The open structures of one file, innermost last.
enum class Structure { Loop, Matrix, If, IfElse };

// IfElse falls to the default and is named "If", the name its closers use.
const char* StructureName(Structure s) {
    switch (s) {
        case Structure::Loop: return "Loop";
        case Structure::Matrix: return "Matrix";
        default: return "If";
    }
}

// Deeper structures than any real program needs are refused: the writer recurses once per level.
constexpr std::size_t MaxStructureDepth = 256;

// Called with the count of structures already open, before the new one is pushed. At 255 open the
// new one passes and makes 256; at 256 the next one is refused.
void CheckStructureDepth(std::size_t open) {
    if (open >= MaxStructureDepth)
        throw std::runtime_error("Loop, Matrix and If nested deeper than " + std::to_string(MaxStructureDepth) +
                                 " levels");
}

// Link stack entry: a command whose successor slot the next command fills.
struct Pending {
    // Index of the command in the file's command list.
    int command;
    // Which succ entry the next command fills: 0 for the command that follows, 1 for a structure's
    // body, 2 for an If's Else branch.
    int slot;
};

// "Nr. 4, line 6", or "line 6" for an element without a readable Nr.
std::string ElementPlace(const tinyxml2::XMLElement* element) {
    // Nr is used only when it is one to ten digits. "-4", "4a" or an 11-digit value leaves just
    // the line.
    std::string where = "line " + std::to_string(element->GetLineNum());
    const char* nr = element->Attribute("Nr");
    const std::size_t length = nr != nullptr ? std::char_traits<char>::length(nr) : 0;
    if (length > 0 && length <= 10 && std::all_of(nr, nr + length, [](char c) { return c >= '0' && c <= '9'; }))
        where = "Nr. " + std::string(nr) + ", " + where;
    return where;
}

// The refusal of a known command whose reader left it invalid: the command,
// where it stands, and its own reason when it gave one.
std::string RefusedCommandText(const std::string& tag, const tinyxml2::XMLElement* element, const std::string& reason) {
    return "Invalid command '" + tag + "' (" + ElementPlace(element) + ") in program: " + reason;
}

// A reader that left no reason is reported as an unknown command.
std::string RefusedCommandText(const std::string& tag, const tinyxml2::XMLElement* element, const Command& command) {
    if (command.invalidReason.empty()) return "Unknown command '" + tag + "' (" + ElementPlace(element) + ") in program";
    return RefusedCommandText(tag, element, command.invalidReason);
}

// A program's listing (a line per command) pushes the start-up lines and earlier faults out
// of the rotating log files; it is written only when KORVELLA_PROGRAM_LISTING=1 asks for it.
bool ListingRequested() {
    // Read once per process on first use; later changes to the environment have no effect.
    static const bool requested = [] {
        const char* value = std::getenv("KORVELLA_PROGRAM_LISTING");
        return value != nullptr && std::string(value) == "1";
    }();
    return requested;
}

// Remembers where a command came from, for the errors it may meet when it runs.
void NoteSource(Command& command, const tinyxml2::XMLElement* element) {
    const char* nr = element->Attribute("Nr");
    // A missing Nr is stored as empty.
    command.sourceNr = nr != nullptr ? nr : "";
    command.sourceLine = element->GetLineNum();
}

}  // namespace

// ---------------------------------------------------------------- loading

bool IPO::BeginLoad(const std::string& file, bool quiet, std::function<void()> onLoaded) {
    // Only one load runs at a time: the compare-exchange moves loading from false to true for one
    // caller. Every later refusal must put it back, as the whitespace check does.
    LogSingleton* log = LogSingleton::instance();
    bool expected = false;
    if (!loading.compare_exchange_strong(expected, true)) {
        log->add("IPO: Cannot load a new program while loading!");
        return false;
    }
    if (file.find(' ') != std::string::npos) {
        log->add("IPO: Cannot load program, whitespace in filename not allowed!");
        loading = false;
        return false;
    }
    fileToLoad = file;
    // The listing is printed only when the caller is not quiet and the environment asks for it.
    loadQuiet = quiet || !ListingRequested();
    onLoadedOnce = std::move(onLoaded);
    // The value after this increment numbers the load for GetLoadOutcome.
    ++loadsBegun;
    return true;
}

void IPO::FinishLoad(int result) {
    {
        // The outcome is stored before loadsFinished and loading change. A caller that sees its
        // number finished therefore reads this load's result.
        std::lock_guard<std::mutex> lock(loadOutcomeMutex);
        lastLoadSucceeded = result == 0;
        lastLoadFile = fileToLoad;
    }
    // Only one load runs at a time, so catching up to loadsBegun marks this load as finished.
    loadsFinished = loadsBegun.load();
    loading = false;
}

IPO::LoadOutcome IPO::GetLoadOutcome(uint64_t number, std::string* file) const {
    // number is the loadsBegun value of the caller's load, and fewer finished loads mean it is
    // still running. When file is not null, it receives the file of the last finished load.
    if (loadsFinished.load() < number) return LoadRunning;
    std::lock_guard<std::mutex> lock(loadOutcomeMutex);
    if (file != nullptr) *file = lastLoadFile;
    return lastLoadSucceeded ? LoadSucceeded : LoadFailed;
}

int IPO::LoadProgram(const std::string& file, bool quiet) {
    // Returns 2 when refused. A 0 only means the thread was started; the outcome comes later
    // through GetLoadOutcome.
    if (!BeginLoad(file, quiet)) return 2;
    // Busy from here on, so a start right after this call is refused until the load ends.
    std::thread(threadLoadProg, this).detach();
    return 0;
}

// Returns RunLoad's codes, or 2 when BeginLoad refuses.
int IPO::LoadProgramSynchronous(const std::string& file, bool quiet) {
    if (!BeginLoad(file, quiet)) return 2;
    const int result = RunLoad();
    FinishLoad(result);
    return result;
}

void IPO::threadLoadProg(IPO* ipo) {
    // loadHold, when set, runs on the load thread before reading starts.
    if (ipo->loadHold) ipo->loadHold();
    ipo->FinishLoad(ipo->RunLoad());
}

// Reads into staging and swaps only on success. onLoaded is moved out first so it runs at most
// once, and never after a failure. A reader result of 0 with no commands in the main program
// yields -3.
int IPO::RunLoad() {
    staging.clear();
    std::function<void()> onLoaded = std::move(onLoadedOnce);
    onLoadedOnce = nullptr;
    // Index 0 and parent -1: the main program goes first into staging and has no ancestor.
    const int result = LoadXMLFile2(0, fileToLoad, loadQuiet, -1);
    if (result < 0 || staging.empty() || staging[0].commands.empty()) {
        // A refused file leaves the loaded program as it was.
        staging.clear();
        return result < 0 ? result : -3;
    }
    SwapInStaged();
    if (onLoaded) onLoaded();
    return 0;
}

// Replaces the programs with the staged ones and resets the command indices to -1, the path
// window, and the loaded name and count. Nothing of the previous program's position carries over.
void IPO::SwapInStaged() {
    // A path still played brakes to its stand, asked before the list is taken (as a delete does).
    RequestBrake(BrakeStop);
    SetReplayRunning(false);
    std::lock_guard<std::recursive_mutex> lock(programsMutex);
    programs.swap(staging);
    staging.clear();
    activeProgram = 0;
    currentCommand = -1;
    lastReportedCommand = -1;
    preparedCommand = -1;
    ResetPathWindow();
    programFile = fileToLoad;
    loadedProgramName = programs[0].name;
    commandsOfProgram = static_cast<int32_t>(programs[0].commands.size());
    // Of the programs now loaded, not of the ones they replaced.
    bool plugins = false;
    for (const RobotProgram& program : programs) {
        for (const std::shared_ptr<Command>& command : program.commands) {
            // Sub programs count too, since every staged program is scanned, matched by className.
            if (command->className == "CommandPlugin") plugins = true;
        }
    }
    usesPlugins = plugins;
    PublishOutline();
}

bool IPO::SetupAndAddCommand(int program, const std::shared_ptr<Command>& command, tinyxml2::XMLElement* element,
                             bool quiet) {
    // Joint counts are set before ReadXML so the reader finds them. A command left invalid is not
    // added, and the caller throws with its reason.
    command->nrRobotJoints = GetNrRobotJoints();
    command->nrExternalJoints = GetNrExternalJoints();
    command->ReadXML(element, quiet);
    NoteSource(*command, element);
    command->memory = memory;
    command->ipo = this;
    if (command->valid) staging.at(static_cast<std::size_t>(program)).commands.push_back(command);
    return command->valid;
}

// Reads one program file into staging and, through Sub elements, loads its sub programs by
// recursion. Every fault becomes an exception caught at the end, so the result is 0, -3 or -4.
// index is where the caller expects this file in staging; parent is the calling program, or -1.
int IPO::LoadXMLFile2(int index, const std::string& file, bool quiet, int parent) {
    LogSingleton* log = LogSingleton::instance();
    try {
        // Names shorter than four characters are refused as empty: "a.x" fails, while "a.xml"
        // passes.
        if (file.size() < 4) {
            log->addError(name + " - Empty filename to load!");
            log->DisplayAndServerSetMessage(name + " - Empty filename to load!");
            throw std::runtime_error("Empty filename!");
        }
        // Checked before the path is built, so no name reaches the filesystem unless StaysInside
        // accepts it.
        if (!Filesystem::StaysInside(file)) {
            log->addError(name + " - Program not found: " + file);
            log->DisplayAndServerSetMessage(name + " - Program not found: " + file);
            throw std::runtime_error("Program " + file + " is outside the program directory!");
        }
        const std::string path = log->get_rootPath() + programDirectory + file;
        log->addFormat(" %s: Starting to read program from %s", name, path);
        // -1 covers both a missing path and one that IsFile rejects.
        const int32_t size = Filesystem::IsFile(path) ? Filesystem::GetFileSize(path) : -1;
        if (size < 0) {
            log->addError(name + " - Program not found: " + file);
            log->DisplayAndServerSetMessage(name + " - Program not found: " + file);
            throw std::runtime_error("Program " + file + " not found!");
        }
        if (size == 0) {
            log->addError("File empty: " + file);
            log->DisplayAndServerSetMessage("File empty: " + file);
            throw std::runtime_error("Program file " + file + " empty!!");
        }

        RobotProgram program(file);
        if (parent >= 0) program.AddAncestor(parent);

        // Entities are processed, and whitespace is kept as written.
        tinyxml2::XMLDocument doc(true, tinyxml2::PRESERVE_WHITESPACE);
        if (doc.LoadFile(path.c_str()) != tinyxml2::XML_SUCCESS) {
            // The file and where it broke, so the user can mend it.
            const std::string where = "XML parsing failed! " + file + " " + ConfigValue::XmlFault(doc);
            log->addError(where);
            log->DisplayAndServerSetMessage(where);
            throw std::runtime_error(where);
        }
        // The program joins staging only after its XML parsed, so self is its index. A recursive
        // Sub load pushes at staging.size(), which equals the index it was given.
        staging.push_back(std::move(program));
        const int self = static_cast<int>(staging.size()) - 1;
        // Each use looks the program up again by index. Sub program loads push onto staging, and a
        // vector push may move its elements, leaving a held reference dangling.
        auto commands = [this, self]() -> std::vector<std::shared_ptr<Command>>& {
            return staging.at(static_cast<std::size_t>(self)).commands;
        };

        tinyxml2::XMLElement* root = doc.FirstChildElement("Program");
        if (root == nullptr || root->FirstChildElement() == nullptr) throw std::runtime_error("No entries in program");

        std::set<std::string> ignoredAttributes;
        // The seed entry stands for the first command. link(0) finds slot 0 with n = 0 and sets no
        // successor, only pre = 0.
        std::vector<Pending> links{{0, 0}};
        std::vector<Structure> open;
        // An empty stack throws instead of reading past its end, so malformed nesting ends as a
        // load error.
        auto pop = [&links]() {
            if (links.empty()) throw std::runtime_error("Program structure is broken");
            const Pending p = links.back();
            links.pop_back();
            return p;
        };
        auto top = [&links]() {
            if (links.empty()) throw std::runtime_error("Program structure is broken");
            return links.back().command;
        };
        // at() throws std::out_of_range on a bad index, which is caught below like any other load
        // error.
        auto cmd = [&commands](int i) -> Command& { return *commands().at(static_cast<std::size_t>(i)); };
        auto last = [&commands]() { return static_cast<int>(commands().size()) - 1; };
        // A closer may only close the innermost open structure.
        auto matches = [](Structure have, Structure wanted) {
            return have == wanted || (wanted == Structure::If && have == Structure::IfElse);
        };
        // Returns when the innermost open structure is the wanted one. Otherwise it tells a closer
        // with nothing to close apart from one that crosses another structure: Loop, If, EndLoop
        // gives "EndLoop does not close the open If!". With nothing open, anyOpen stays false, so
        // back() is never read.
        auto closeStructure = [&open, &matches](const char* closer, Structure wanted) {
            if (!open.empty() && matches(open.back(), wanted)) return;
            bool anyOpen = false;
            for (Structure s : open) anyOpen = anyOpen || matches(s, wanted);
            if (!anyOpen) throw std::runtime_error(std::string(closer) + " without " + StructureName(wanted) + "!");
            throw std::runtime_error(std::string(closer) + " does not close the open " + StructureName(open.back()) +
                                     "!");
        };
        // Links a new command n to the pending successor slot.
        auto link = [&](int n) {
            const Pending p = pop();
            if (p.slot == 0 && n != 0) cmd(p.command).succ[0] = n;
            if (p.slot == 1 || p.slot == 2) cmd(p.command).succ[p.slot] = n;
            cmd(n).pre = p.command;
            links.push_back({n, 0});
        };
        // Opens a structure command n (already appended): body fills slot 1, the command after it slot 0.
        auto openStructure = [&](int n, const std::vector<int>& slots) {
            if (n > 0) {
                const Pending p = pop();
                cmd(p.command).succ[p.slot] = n;
                cmd(n).pre = p.command;
            }
            for (int slot : slots) links.push_back({n, slot});
        };
        // The last command inside a structure that opened at `owner` and still has no successor.
        auto danglingAfter = [&](int owner) {
            for (int i = last(); i > owner; --i) {
                if (cmd(i).succ[0] == -2) return i;
            }
            return -1;
        };

        for (tinyxml2::XMLElement* element = root->FirstChildElement(); element != nullptr;
             element = element->NextSiblingElement()) {
            const std::string tag = element->Name();
            // Every number of the element read whole before any command takes it.
            const ProgramAttributes::Result attributes = ProgramAttributes::Check(element);
            if (!attributes.refusal.empty())
                throw std::runtime_error(RefusedCommandText(tag, element, attributes.refusal));
            for (const std::string& unknown : attributes.unknown) {
                // Once per element and attribute of a file: a writer that adds one to every line is not a flood.
                if (ignoredAttributes.insert(tag + "\n" + unknown).second)
                    log->addFormat("%s: attribute \"%s\" of \"%s\" in line %d of %s is not known, ignored", name,
                                   unknown, tag, element->GetLineNum(), file);
            }
            const auto common = CommonCommands().find(tag);
            if (tag == "Header") {
                // Its return value is not used; a failed check throws and ends the load.
                CheckHeaderConsistency(element, quiet);
            } else if (common != CommonCommands().end()) {
                std::shared_ptr<Command> command = common->second.create();
                if (!SetupAndAddCommand(self, command, element, quiet))
                    throw std::runtime_error(RefusedCommandText(tag, element, *command));
                // These steps run after ReadXML, so the caps and links act on the values the
                // reader set.
                if (common->second.jointMaxVelocities) command->InitJointMaxVelocities(jointMaxVelocities);
                if (common->second.offsetLinks) LinkOffsets(*command, jointOffsets, cartOffsets);
                if (common->second.capCartVelocity) CapCartVelocity(*command);
                // Only plugin commands get the manager pointer.
                if (auto plugin = std::dynamic_pointer_cast<CommandPlugin>(command)) plugin->pluginManager = &pluginManager;
                // The command was appended last, so last() is this command.
                link(last());
            } else if (tag == "Sub") {
                auto sub = std::make_shared<CommandSub>();
                sub->nrRobotJoints = GetNrRobotJoints();
                sub->nrExternalJoints = GetNrExternalJoints();
                sub->ReadXML(element, quiet);
                NoteSource(*sub, element);
                // A Sub is read here rather than through SetupAndAddCommand, because it is
                // appended only after its file is loaded.
                if (!sub->valid) throw std::runtime_error(RefusedCommandText(tag, element, *sub));
                const std::string subFile = sub->fileName;
                // A file that is already an ancestor of this one is refused, which stops endless
                // recursion.
                if (staging.at(static_cast<std::size_t>(self)).IsAncestor(subFile, staging))
                    throw std::runtime_error("Sub program loop");
                if (staging.size() > programLimit) throw std::runtime_error("Max number of programs reached");
                int found = -1;
                // A sub program already in staging is reused by name and gains this program as a
                // further ancestor, instead of being loaded twice.
                for (std::size_t p = 0; p < staging.size(); ++p) {
                    if (staging[p].name == subFile) {
                        found = static_cast<int>(p);
                        break;
                    }
                }
                if (found >= 0) {
                    staging[static_cast<std::size_t>(found)].AddAncestor(self);
                } else {
                    const int at = static_cast<int>(staging.size());
                    // On failure the nested call has already logged; found stays -1, and the check
                    // below throws.
                    if (LoadXMLFile2(at, subFile, quiet, self) == 0) found = at;
                }
                if (found < 0 || static_cast<std::size_t>(found) >= staging.size())
                    throw std::logic_error("Loading sub program failed");
                if (staging[static_cast<std::size_t>(found)].commands.empty())
                    throw std::runtime_error("No commands in sub program");
                // This is an index into staging, which becomes programs when the load is swapped
                // in.
                sub->subProgramNumber = found;
                sub->memory = memory;
                sub->ipo = this;
                commands().push_back(sub);
                link(last());
            } else if (tag == "Loop" || tag == "Matrix") {
                const bool isLoop = tag == "Loop";
                std::shared_ptr<Command> loop;
                if (isLoop) loop = std::make_shared<CommandLoop>();
                else loop = std::make_shared<CommandMatrix>();
                if (!SetupAndAddCommand(self, loop, element, quiet))
                    throw std::runtime_error(RefusedCommandText(tag, element, *loop));
                // The depth is checked after the command was read and appended; a refusal still
                // ends the whole load.
                CheckStructureDepth(open.size());
                const int n = last();
                open.push_back(isLoop ? Structure::Loop : Structure::Matrix);
                // Preset to the structure itself, so an empty body leads straight back. The first
                // body command overwrites it through link.
                loop->succ[1] = n;
                openStructure(n, {0, 1});
            } else if (tag == "If") {
                auto branch = std::make_shared<CommandIf>();
                if (!SetupAndAddCommand(self, branch, element, quiet))
                    throw std::runtime_error(RefusedCommandText(tag, element, *branch));
                CheckStructureDepth(open.size());
                const int n = last();
                open.push_back(Structure::If);
                branch->succ[1] = n;
                branch->succ[2] = n;
                openStructure(n, {0, 2, 1});
            } else if (tag == "EndLoop" || tag == "MatrixEnd") {
                const bool isLoop = tag == "EndLoop";
                closeStructure(tag.c_str(), isLoop ? Structure::Loop : Structure::Matrix);
                open.pop_back();
                // Drops the pending end of the body, or the unused body slot when the body was
                // empty. This leaves the structure's own slot 0 for the command after EndLoop.
                pop();
                const int owner = top();
                const int dangling = danglingAfter(owner);
                // The body's last command leads back to the Loop or Matrix.
                if (dangling >= 0) cmd(dangling).succ[0] = owner;
                if (cmd(owner).succ[1] == -2) cmd(owner).succ[1] = owner;
                if (!quiet) log->add(isLoop ? "          EndLoop" : "          MatrixEnd");
            } else if (tag == "Else") {
                closeStructure("Else", Structure::If);
                if (open.back() == Structure::IfElse) throw std::runtime_error("Second Else in one If!");
                open.back() = Structure::IfElse;
                // The first branch ends here, and its pending slot leads back to the If. top() is
                // now the If's Else slot, which the next command fills.
                const Pending p = pop();
                const int owner = top();
                cmd(p.command).succ[p.slot] = owner;
                const int dangling = danglingAfter(owner);
                if (dangling >= 0) cmd(dangling).succ[0] = owner;
                if (!quiet) log->add("          Else");
            } else if (tag == "EndIf") {
                closeStructure("EndIf", Structure::If);
                // Without an Else, two branch slots are still pending; with one, only the Else
                // branch's slot is.
                const bool hadElse = open.back() == Structure::IfElse;
                open.pop_back();
                // With no Else, the first branch's end leads back to the If. The unused Else slot
                // is popped below, so succ[2] points at the If itself.
                if (!hadElse) {
                    const Pending p = pop();
                    const int owner = top();
                    cmd(p.command).succ[p.slot] = owner;
                    const int dangling = danglingAfter(owner);
                    if (dangling >= 0) cmd(dangling).succ[0] = owner;
                }
                // Closes the remaining branch the same way, leaving the If's slot 0 for the
                // command after EndIf.
                const Pending p = pop();
                const int owner = top();
                cmd(p.command).succ[p.slot] = owner;
                const int dangling = danglingAfter(owner);
                if (dangling >= 0) cmd(dangling).succ[0] = owner;
                if (cmd(owner).succ[1] == -2) cmd(owner).succ[1] = owner;
                if (cmd(owner).succ[2] == -2) cmd(owner).succ[2] = owner;
                if (!quiet) log->add("          EndIf");
            } else {
                throw std::runtime_error("Unknown command '" + tag + "' (" + ElementPlace(element) + ") in program");
            }
        }
        // Checked kind by kind, so an unclosed Loop is reported before an unclosed Matrix or If,
        // whatever their nesting.
        for (Structure s : open) {
            if (s == Structure::Loop) throw std::runtime_error("Nr of Loop and EndLoop do not fit!");
        }
        for (Structure s : open) {
            // Unclosed, its body would run once and end the program.
            if (s == Structure::Matrix) throw std::runtime_error("Nr of Matrix and MatrixEnd do not fit!");
        }
        for (Structure s : open) {
            if (s == Structure::If || s == Structure::IfElse)
                throw std::runtime_error("Nr of If and EndIf do not fit!");
        }

        const RobotProgram& loaded = staging.at(static_cast<std::size_t>(self));
        log->addFormat("%s: Program: %s (%d of %d) with %d points", name, loaded.name, self,
                       static_cast<int>(staging.size()), static_cast<int>(loaded.commands.size()));
        log->add(" ");
        // Only the main interpreter type shows the message; sub program loads only log.
        if (type == IpoTypeMain) log->DisplayAndServerSetMessage("Program loaded: " + loaded.name);
        return 0;
    } catch (int) {
        log->addError("defective xml file");
        return -4;
    } catch (const std::exception& e) {
        const std::string text = e.what();
        log->addError("Could not parse program " + file + ": " + text);
        log->DisplayAndServerSetMessage("Error in Loading");
        // A callback is sent only when index lies within staging. A file that failed before it was
        // pushed, such as a missing top-level file with index 0 and staging empty, sends none.
        if (index >= 0 && static_cast<std::size_t>(index) < staging.size()) {
            SendHXPServerCallback(HXPEventError,
                                  static_cast<int>(staging[static_cast<std::size_t>(index)].commands.size()), index,
                                  text);
        }
        return -3;
    }
}

int IPO::CheckHeaderConsistency(tinyxml2::XMLElement* header, bool quiet) {
    LogSingleton* log = LogSingleton::instance();
    // Returns 8 when the check is switched off and 0 when it passes; a mismatch throws. A missing
    // Software attribute or marker assumes the system's version, and a missing VelocitySetting
    // reads as -1 and is not compared.
    if (flagIgnoreConsistencyCheck) {
        log->add(
            "IPO.LoadProgram: Consistency check skipped (flagIgnoreConsistencyCheck in project file is set to true)");
        return 8;
    }
    const int systemVersion = log->get_softwareVersionMajor();
    int programVersion = systemVersion;
    const char* software = header->Attribute("Software");
    if (software != nullptr) {
        const char* mark = std::strstr(software, "R902-");
        if (mark != nullptr) {
            int parsed = 0;
            // An unparsable number after the marker is logged but keeps the system version, so it
            // passes the version check.
            if (std::sscanf(mark, "R902-%d", &parsed) == 1) {
                programVersion = parsed;
            } else {
                log->addError("Could not parse software version number in program");
            }
        }
    }
    const char* robotType = header->Attribute("RobotType");
    // Without RobotType, none of the later comparisons run.
    if (robotType == nullptr) {
        if (!quiet) {
            log->add("Information on robot name/type/gripper not found, skipping consistency check.");
            log->add("");
        }
        return 0;
    }
    const char* robotName = header->Attribute("RobotName");
    const char* gripper = header->Attribute("GripperType");
    const std::string programType = robotType;
    const std::string programName = robotName != nullptr ? robotName : "";
    const std::string programGripper = gripper != nullptr ? gripper : "";
    // A value that is no int is refused, never read as "not given".
    const int programVelocity =
        header->Attribute("VelocitySetting") != nullptr ? Command::ReadInt(header, "VelocitySetting") : -1;
    const std::string systemType = StringHelper::SplitGetLast(log->get_robotType(), "/");
    const std::string systemName = log->get_robotName();
    const std::string systemGripper = log->get_robotGripper();
    if (!quiet) {
        log->add("");
        log->add("IPO.LoadProgram: Consistency check:");
        log->addFormat(
            "System:   Robot Name=\"%s\"  type=\"%s\" gripper=\"%s\" velocitySetting=\"%d\" sw version=\"R980-%d-xxx\"",
            systemName, systemType, systemGripper, velocitySetting, systemVersion);
        log->addFormat(
            "Program:  Robot Name=\"%s\"  type=\"%s\" gripper=\"%s\" velocitySetting=\"%d\" sw version=\"%s\"",
            programName, programType, programGripper, programVelocity, software != nullptr ? software : "");
        log->add("");
    }
    // Checked in this order: version, robot name and type, velocity setting, gripper. The first
    // mismatch throws.
    if (programVersion != systemVersion) {
        log->DisplayAndServerSetMessage("Error: wrong program version");
        char need[64];
        std::snprintf(need, sizeof(need), "V%d-XXX", systemVersion);
        throw std::runtime_error(std::string("Version check failed: program was created with ") +
                                 (programVersion > systemVersion ? "newer" : "older") +
                                 " version of Tavix/Norrik (need " + need + ")");
    }
    if (programName != systemName || programType != systemType) {
        log->DisplayAndServerSetMessage("Error: prog for different robot");
        throw std::runtime_error("Consistency check failed: program was created for a different robot type!");
    }
    if (programVelocity >= 0 && programVelocity != velocitySetting) {
        log->DisplayAndServerSetMessage("Error: prog uses wrong config");
        throw std::runtime_error(
            "Consistency check failed: program was created for a different velocity/voltage setting!");
    }
    if (programGripper != systemGripper) {
        log->DisplayAndServerSetMessage("Error: prog uses wrong gripper");
        throw std::runtime_error("Consistency check failed: program was created for a different gripper type!");
    }
    if (!quiet) {
        log->add("Consistency verified.");
        log->add("");
    }
    return 0;
}

// ---------------------------------------------------------------- writing

void IPO::WriteCommands(std::ostream& out, const std::vector<std::shared_ptr<Command>>& commands, int from, int to,
                        int& written) const {
    // Structures are rebuilt from the graph: a body or branch runs up to the
    // structure's successor, or to the end of the enclosing range when its
    // successor leads back out.
    int i = from;
    // Example: a Loop at 2 with succ[0] = 6 in range [0, 10) gets commands 3 to 5 as its body,
    // then EndLoop, and writing goes on at 6. If succ[0] led back to an enclosing Loop at 0, the
    // body would run to 10.
    while (i < to) {
        Command& command = *commands[static_cast<std::size_t>(i)];
        std::ostringstream text;
        {
            // WriteXML takes a file stream; write through a temporary one on the same buffer.
            std::ofstream line;
            // basic_ios::rdbuf(buf) swaps the buffer, so WriteXML's output lands in text and the
            // ofstream never opens a file.
            line.basic_ios<char>::rdbuf(text.rdbuf());
            command.WriteXML(&line, written);
        }
        out << text.str();
        // written counts every command, and WriteXML receives the count before this one.
        ++written;
        const bool isLoop = command.className == "CommandLoop" || command.className == "CommandMatrix";
        const bool isIf = command.className == "CommandIf";
        if (!isLoop && !isIf) {
            ++i;
            continue;
        }
        // after is succ[0] only when it lies after i and within to; otherwise it is the range end.
        const int after = command.succ[0] > i && command.succ[0] <= to ? command.succ[0] : to;
        if (isLoop) {
            WriteCommands(out, commands, i + 1, after, written);
            out << (command.className == "CommandLoop" ? "<EndLoop />\n" : "<MatrixEnd />\n");
        } else {
            // The Else branch starts at succ[2] only when it lies strictly between the If and
            // after. An If without Else has succ[2] pointing back at itself, so no Else is
            // written.
            const int elseStart = command.succ[2] > i && command.succ[2] < after ? command.succ[2] : -1;
            WriteCommands(out, commands, i + 1, elseStart >= 0 ? elseStart : after, written);
            if (elseStart >= 0) {
                out << "<Else />\n";
                WriteCommands(out, commands, elseStart, after, written);
            }
            out << "<EndIf />\n";
        }
        i = after;
    }
}

// Only programs[0] is written. The text is built under the list lock and written after it, and the
// target name is checked only then, so a refused name writes nothing. The writer lambda reports
// success only when every byte went out.
bool IPO::WriteXMLFile(int /*unused*/, const std::string& fileName) {
    LogSingleton* log = LogSingleton::instance();
    std::ostringstream body;
    int count = 0;
    {
        std::lock_guard<std::recursive_mutex> lock(programsMutex);
        if (programs.empty() || programs[0].commands.empty()) {
            log->add("IPO:    Cannot write, no Program loaded");
            log->ServerSetMessage("No Program to write");
            return false;
        }
        const auto& commands = programs[0].commands;
        count = static_cast<int>(commands.size());
        body << "<?xml version=\"1.0\" encoding=\"utf-8\"?>" << "<Program>";
        int written = 0;
        WriteCommands(body, commands, 0, count, written);
        body << "</Program>";
    }
    if (!Filesystem::StaysInside(fileName)) {
        log->addError("IPO: Cannot write program outside the program directory: " + fileName);
        return false;
    }
    const std::string path = log->get_rootPath() + programDirectory + fileName;
    log->add("IPO: Starting to write XML program file " + path);
    const std::string content = body.str();
    const Filesystem::AtomicWriteResult result = Filesystem::WriteAtomically(path, [&content](std::FILE* file) {
        return std::fwrite(content.data(), 1, content.size(), file) == content.size();
    });
    if (!result.ok) {
        log->addError("IPO: Could not write XML program file " + path);
        return false;
    }
    log->addFormat("IPO: XML program file written with %d commands", count);
    char text[64];
    std::snprintf(text, sizeof(text), "%d Cmds written", count);
    log->ServerSetMessage(text);
    return true;
}

// Logs the commands of one program, one per line; an index out of range logs only the heading.
// Returns 0 in every case.
int IPO::PrintCommands(int program) {
    LogSingleton* log = LogSingleton::instance();
    log->add("PrintCommands: ");
    std::lock_guard<std::recursive_mutex> lock(programsMutex);
    if (program < 0 || static_cast<std::size_t>(program) >= programs.size()) return 0;
    for (const std::shared_ptr<Command>& command : programs[static_cast<std::size_t>(program)].commands)
        log->add("IPO: cmd " + command->ToString());
    return 0;
}
