// Touch panel link: eDIP packets, the three pages, and the panel's key and bar
// records turned into jog values and commands.

#include "controller/DisplayEDIP.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>

#include "common/LogSingleton.h"
#include "datatypes/RobotState.h"

namespace {

// DC1 starts every packet BuildPacket makes, and DC2 starts the read request in readBuffer. ESC
// starts each command inside a packet and each record the panel sends back.
constexpr uint8_t DC1 = 0x11;
constexpr uint8_t DC2 = 0x12;
constexpr uint8_t ESC = 0x1B;
// Bytes taken from the port in each readBuffer pass; any more waiting bytes are left for the next
// pass.
constexpr std::size_t ReadSize = 128;

// Clamps a value into one byte for command arguments, so -5 becomes 0 and 300 becomes 255 instead
// of wrapping.
uint8_t Coordinate(int v) { return static_cast<uint8_t>(std::max(0, std::min(255, v))); }

}  // namespace

DisplayEDIP::DisplayEDIP() = default;

// port is -1 whenever no descriptor is held, so only an open one is closed.
DisplayEDIP::~DisplayEDIP() {
    if (port >= 0) close(port);
}

// Closes any earlier port, then puts the new one into raw 8-bit mode at 115200 baud. Only after
// that succeeds does it reset the link state and send the set-up and start-up text; busy keeps
// update out while this runs.
bool DisplayEDIP::Connect(const std::string& portName) {
    LogSingleton* log = LogSingleton::instance();
    log->add("Display: Connecting...");
    busy = true;
    if (port >= 0) close(port);
    port = -1;
    connected = false;
    // Stays non-blocking: a panel that stops reading must not hold up the main loop.
    const int fd = open(portName.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    termios settings {};
    bool configured = fd >= 0 && tcgetattr(fd, &settings) == 0;
    if (configured) {
        settings.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON |
                                                   IXOFF | IXANY);
        settings.c_oflag &= ~static_cast<tcflag_t>(OPOST);
        settings.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
        settings.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
        settings.c_cflag |= CS8 | CREAD | CLOCAL;
        // VMIN and VTIME of 0 make read return at once with whatever is buffered, which each
        // readBuffer pass relies on.
        settings.c_cc[VMIN] = 0;
        settings.c_cc[VTIME] = 0;
        configured = cfsetispeed(&settings, B115200) == 0 && cfsetospeed(&settings, B115200) == 0 &&
                     tcsetattr(fd, TCSANOW, &settings) == 0;
    }
    // On failure port stays -1 and connected stays false, so SendData and update do nothing until
    // a later Connect succeeds.
    if (!configured) {
        if (fd >= 0) close(fd);
        log->addError("Display: unable to open " + portName);
        busy = false;
        return false;
    }
    log->add("Display: Successfully connected to " + portName);
    port = fd;
    connected = true;
    jointCount = 6;
    for (float& v : jogValues) v = 0.0f;
    commandCode = 0;
    // update counts these passes down before it polls the panel or shows the first page.
    startUpCount = StartUpPasses;
    droppedPackets = 0;
    pending.clear();
    unsent.clear();
    passesWithoutAnswer = 0;

    clearDisplay();
    // Set-up: terminal off, touch tone off, the text font.
    const uint8_t terminalOff[] = {ESC, 'T', 'A'};
    const uint8_t toneOff[] = {ESC, 'A', 'S', 0};
    const uint8_t font[] = {ESC, 'Z', 'F', 2};
    SendData(terminalOff, sizeof(terminalOff));
    SendData(toneOff, sizeof(toneOff));
    SendData(font, sizeof(font));
    sendStartUpMessage();
    busy = false;
    return true;
}

// Hands out the last command once and clears it; a second command that arrives before this call
// replaces the first.
int DisplayEDIP::GetCommand() {
    const int code = commandCode;
    commandCode = 0;
    return code;
}

void DisplayEDIP::SetValues(const DataTypes::RobotState& state) {
    // At most six values are copied, and a negative jointCount copies none.
    const int count = std::max(0, std::min(jointCount, 6));
    for (int i = 0; i < count; ++i) shownValues[i] = state.jointSetPoint[i];
}

// Frame: DC1, the data length, the data, then a checksum that is the low byte of DC1 plus the
// length plus every data byte, then 0x0A and 0x0D. For clearDisplay's three bytes ESC 'D' 'L' the
// sum is 17 + 3 + 27 + 68 + 76 = 191, so the checksum byte is 0xBF.
std::vector<uint8_t> DisplayEDIP::BuildPacket(const uint8_t* data, std::size_t length) {
    std::vector<uint8_t> packet;
    packet.reserve(length + 5);
    packet.push_back(DC1);
    packet.push_back(static_cast<uint8_t>(length));
    unsigned sum = DC1 + static_cast<unsigned>(length);
    for (std::size_t i = 0; i < length; ++i) {
        packet.push_back(data[i]);
        sum += data[i];
    }
    packet.push_back(static_cast<uint8_t>(sum & 0xFF));
    packet.push_back(0x0A);
    packet.push_back(0x0D);
    return packet;
}

bool DisplayEDIP::SendData(const uint8_t* data, std::size_t length) {
    // The length must fit the single length byte, so data over 255 bytes is refused, as is any
    // send while disconnected.
    if (!connected || length > 255) return false;
    // Pauses 0.5 ms before each packet and 2 ms after one written whole; a packet that is cut or
    // dropped returns without the second pause.
    usleep(500);
    const std::vector<uint8_t> packet = BuildPacket(data, length);
    if (!WritePacket(packet.data(), packet.size())) return false;
    usleep(2000);
    return true;
}

// Writes the rest of a packet cut short by an earlier write, retrying interrupted writes. A zero
// write or any other error, such as a full non-blocking buffer, returns false and keeps the
// remaining bytes for the next attempt.
bool DisplayEDIP::FlushUnsent() {
    while (!unsent.empty()) {
        const ssize_t n = write(port, unsent.data(), unsent.size());
        if (n > 0) {
            unsent.erase(unsent.begin(), unsent.begin() + n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            return false;
        }
    }
    return true;
}

bool DisplayEDIP::WritePacket(const uint8_t* data, std::size_t length) {
    // The panel takes the packet length from its second byte: a packet begun after a cut one
    // would be read as the cut one's rest, so a begun packet is always finished first.
    if (!FlushUnsent()) {
        ++droppedPackets;
        return false;
    }
    ssize_t written = -1;
    do {
        written = write(port, data, length);
    } while (written < 0 && errno == EINTR);
    if (written == static_cast<ssize_t>(length)) return true;
    if (written > 0) {
        // The written part already reached the panel, so the rest is kept for the next FlushUnsent
        // and the packet is not counted as dropped.
        unsent.assign(data + written, data + length);
    } else {
        ++droppedPackets;
    }
    return false;
}

void DisplayEDIP::SendText(int column, int row, const std::string& text) {
    std::vector<uint8_t> command = {ESC, 'Z', 'L', Coordinate(column), Coordinate(row)};
    command.insert(command.end(), text.begin(), text.end());
    command.push_back(0);
    SendData(command.data(), command.size());
}

// Defines a touch key over the rectangle from (x1,y1) to (x2,y2). The panel reports `press` when
// the key is touched and `release` when it is let go, and HandleKey reacts to these codes.
void DisplayEDIP::SendKey(int x1, int y1, int x2, int y2, int press, int release, const std::string& label) {
    std::vector<uint8_t> command = {ESC,           'A',           'T',
                                    Coordinate(x1), Coordinate(y1), Coordinate(x2),
                                    Coordinate(y2), Coordinate(press), Coordinate(release)};
    command.insert(command.end(), label.begin(), label.end());
    command.push_back(0);
    SendData(command.data(), command.size());
}

void DisplayEDIP::clearDisplay() {
    const uint8_t command[] = {ESC, 'D', 'L'};
    SendData(command, sizeof(command));
}

void DisplayEDIP::initGeneral() {
    // Bar 1, 0 to 100, along the right edge.
    const uint8_t bar[] = {ESC, 'B', 'R', 1, 200, 20, 220, 120, 0, 100, 5};
    SendData(bar, sizeof(bar));
    // These page keys appear on every page because ShowPage always draws initGeneral first.
    SendKey(0, 110, 40, 127, KeyEnablePage, KeyEnablePage + 1, "E");
    SendKey(50, 110, 90, 127, KeyJogPage, KeyJogPage + 1, "J");
    SendKey(100, 110, 140, 127, KeyProgramPage, KeyProgramPage + 1, "P");
}

void DisplayEDIP::initEnable() {
    SendKey(10, 20, 90, 45, KeyReset, KeyReset + 1, "Reset");
    SendKey(10, 50, 90, 75, KeyEnable, KeyEnable + 1, "Enable");
    SendKey(10, 80, 90, 105, KeyZero, KeyZero + 1, "Zero");
}

void DisplayEDIP::initJogJoint() {
    // The joint keys form one radio group: one active joint at a time.
    const uint8_t group[] = {ESC, 'A', 'R', 1};
    SendData(group, sizeof(group));
    for (int j = 0; j < 6; ++j) {
        // Joint key j gets press code 2j+1 and release code 2j+2, so J3 (j = 2) reports 5 and 6;
        // HandleKey turns press code 5 back into joint (5 - 1) / 2 = 2.
        SendKey(10, 16 + 16 * j, 40, 30 + 16 * j, 2 * j + 1, 2 * j + 2, "J" + std::to_string(j + 1));
    }
    SendKey(120, 30, 160, 60, KeyMinus, KeyMinus + 1, "-");
    SendKey(120, 70, 160, 100, KeyPlus, KeyPlus + 1, "+");
}

void DisplayEDIP::initProgram() {
    SendKey(10, 20, 90, 35, KeyRefresh, KeyRefresh + 1, "Refresh");
    SendKey(10, 38, 90, 53, KeyLoad, KeyLoad + 1, "Load");
    SendKey(10, 56, 90, 71, KeyStart, KeyStart + 1, "Start");
    SendKey(10, 74, 90, 89, KeyPause, KeyPause + 1, "Pause");
    SendKey(10, 92, 90, 107, KeyStop, KeyStop + 1, "Stop");
}

// Stores the value so ShowPage can redraw the bar with it, and sends it clamped to 0..255.
void DisplayEDIP::SetOverride(int percent) {
    override = percent;
    const uint8_t command[] = {ESC, 'B', 'A', 1, Coordinate(percent)};
    SendData(command, sizeof(command));
}

void DisplayEDIP::SetActiveJoint(int joint) {
    activeJoint = joint;
    // The code sent is the joint key's press code from initJogJoint, which selects that key in the
    // radio group.
    const uint8_t command[] = {ESC, 'A', 'P', Coordinate(2 * joint + 1), 1};
    SendData(command, sizeof(command));
}

void DisplayEDIP::sendStartUpMessage() {
    SendText(10, 20, "VQT");
    SendText(10, 40, "Korvella");
    SendText(10, 60, LogSingleton::instance()->get_softwareVersion().substr(0, 11));
}

void DisplayEDIP::sendStatus(int column, int row) { SendText(column, row, statusText); }

// Only even steps give text, so sendAliveSign draws on every second update and leaves the previous
// sign in place on odd steps.
std::string DisplayEDIP::AliveSignText(int step) {
    switch (step) {
        case 0: return "\\|";
        case 2: return "/";
        case 4: return "-";
        case 6: return "\\\\";
        default: return std::string();
    }
}

void DisplayEDIP::sendAliveSign(int column, int row) {
    const std::string text = AliveSignText(spinnerStep);
    if (!text.empty()) SendText(column, row, text);
}

// Builds a right-aligned six-character field with one decimal. For -12.34: tenths = 123, digits
// 0,1,2,3, the tens digit goes at index 2, first = 2 and the sign goes at index 1, giving "
// -12.3". For 1234.5 the tenths clamp to 9999, giving " 999.9".
std::string DisplayEDIP::FormatDouble(double v) {
    if (!std::isfinite(v)) return "  ----";
    // The field holds up to 999.9; larger values show as that.
    const long long tenths = std::min(9999LL, std::llround(std::fabs(v) * 10.0));
    const int digits[4] = {static_cast<int>(tenths / 1000 % 10), static_cast<int>(tenths / 100 % 10),
                           static_cast<int>(tenths / 10 % 10), static_cast<int>(tenths % 10)};
    std::string text(6, ' ');
    text[5] = static_cast<char>('0' + digits[3]);
    text[4] = '.';
    text[3] = static_cast<char>('0' + digits[2]);
    std::size_t first = 3;
    if (digits[0] != 0) {
        text[1] = static_cast<char>('0' + digits[0]);
        // A zero tens digit between hundreds and units still shows.
        text[2] = static_cast<char>('0' + digits[1]);
        first = 1;
    } else if (digits[1] != 0) {
        text[2] = static_cast<char>('0' + digits[1]);
        first = 2;
    }
    // A value that rounds to 0.0 gets no minus sign, so -0.04 shows as "   0.0".
    if (v < 0.0 && tenths != 0) text[first - 1] = '-';
    return text;
}

void DisplayEDIP::sendDouble(double v, int column, int row) { SendText(column, row, FormatDouble(v)); }

// Redraws everything in order: clear, the common keys and bar, the page's own keys, then the
// stored override. page is set only once all of this is sent, and busy keeps update from polling
// or drawing in between.
void DisplayEDIP::ShowPage(int newPage) {
    busy = true;
    clearDisplay();
    initGeneral();
    if (newPage == PageEnable) {
        initEnable();
    } else if (newPage == PageJog) {
        initJogJoint();
        // Re-selects the remembered joint, since clearing the screen lost the radio group's state.
        SetActiveJoint(activeJoint);
    } else {
        initProgram();
    }
    SetOverride(override);
    page = newPage;
    busy = false;
}

// Every key record first zeroes all jog values, so a jog lasts only from a minus or plus press
// until the next record, normally its release. Command keys are then matched against the page that
// is current after any page change above.
void DisplayEDIP::HandleKey(int code) {
    for (int i = 0; i < 6; ++i) jogValues[i] = 0.0f;
    if (code == KeyEnablePage) ShowPage(PageEnable);
    if (code == KeyJogPage) ShowPage(PageJog);
    if (code == KeyProgramPage) ShowPage(PageProgram);
    switch (page) {
        case PageEnable:
            if (code == KeyReset) commandCode = 10;
            if (code == KeyEnable) commandCode = 11;
            if (code == KeyZero) commandCode = 13;
            break;
        case PageJog:
            // Odd codes 1 to 11 are the joint press codes set up in initJogJoint.
            if (code >= 1 && code <= 11 && code % 2 == 1) SetActiveJoint((code - 1) / 2);
            if (code == KeyMinus) jogValues[activeJoint] = -100.0f;
            if (code == KeyPlus) jogValues[activeJoint] = 100.0f;
            // Releases (18, 20) leave the cleared value.
            break;
        case PageProgram:
            if (code == KeyStart) commandCode = 2;
            if (code == KeyPause) commandCode = 3;
            if (code == KeyStop) commandCode = 4;
            break;
        default:
            break;
    }
}

// Logs the three record bytes, then posts command 33 with the third byte as both value and
// override.
void DisplayEDIP::HandleBar(int barValue, const uint8_t* record) {
    char text[64];
    std::snprintf(text, sizeof(text), "bar: %d %d %d\n", record[0], record[1], record[2]);
    LogSingleton::instance()->ConsoleText(text);
    commandCode = 33;
    value = barValue;
    override = barValue;
}

// Appends the new bytes and parses whole records: ESC 'A' takes four bytes with the key code in
// the fourth, ESC 'B' takes five with three data bytes after the kind, and any other byte is
// skipped. A record cut off at the end of the buffer stops parsing, so its bytes wait for the next
// call; everything before it is removed.
void DisplayEDIP::ReceiveBytes(const uint8_t* data, std::size_t length) {
    pending.insert(pending.end(), data, data + length);
    std::size_t i = 0;
    while (i < pending.size()) {
        if (pending[i] != ESC) {
            ++i;
            continue;
        }
        if (i + 1 >= pending.size()) break;
        const uint8_t kind = pending[i + 1];
        if (kind == 'A') {
            if (i + 3 >= pending.size()) break;
            const int code = pending[i + 3];
            i += 4;
            HandleKey(code);
        } else if (kind == 'B') {
            if (i + 4 >= pending.size()) break;
            const uint8_t record[3] = {pending[i + 2], pending[i + 3], pending[i + 4]};
            i += 5;
            HandleBar(record[2], record);
        } else {
            ++i;
        }
    }
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(i));
}

// Sends the read request on every pass and reads whatever is there without waiting; any answer
// bytes reset the silence count.
void DisplayEDIP::readBuffer() {
    if (!connected) return;
    const uint8_t request[] = {DC2, 0x01, 'S', 0x66};
    WritePacket(request, sizeof(request));
    uint8_t buffer[ReadSize];
    const ssize_t got = read(port, buffer, sizeof(buffer));
    if (got > 0) {
        passesWithoutAnswer = 0;
        ReceiveBytes(buffer, static_cast<std::size_t>(got));
        return;
    }
    // A live panel answers every request, even with an empty buffer; a panel unplugged while a jog
    // key was down never sends its release, so the key is let go as on the front panel.
    if (passesWithoutAnswer < StalePasses && ++passesWithoutAnswer == StalePasses) {
        for (float& v : jogValues) v = 0.0f;
    }
}

// Does nothing while disconnected or while Connect or ShowPage is drawing. During the start-up
// passes only the alive sign moves, and after the last one the enable page appears. From then on
// each pass polls the panel, redraws the sign and status, and on the jog page redraws the six
// shown values.
void DisplayEDIP::update() {
    if (!connected || busy) return;
    spinnerStep = (spinnerStep + 1) % 8;
    if (startUpCount > 0) {
        --startUpCount;
        sendAliveSign(80, 80);
        if (startUpCount == 0) ShowPage(PageEnable);
        return;
    }
    readBuffer();
    sendAliveSign(3, 3);
    sendStatus(20, 3);
    if (page == PageJog) {
        for (int i = 0; i < 6; ++i) sendDouble(shownValues[i], valuePositions[i][0], valuePositions[i][1]);
    }
}
