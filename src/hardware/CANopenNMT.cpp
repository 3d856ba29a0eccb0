/*
 * Turns NMT command codes into names for the log and sends NMT requests. Each request is logged,
 * then written as a two-byte frame on identifier 0 carrying the command and the node, and with
 * debug also echoed to the console in hex.
 */
#include "hardware/CANopenNMT.h"

#include "common/LogSingleton.h"

#include <cstdio>

namespace Hardware {

std::string NMTFunctionToString(int command) {
    switch (command) {
        case ENTER_OPERATIONAL: return "ENTER_OPERATIONAL";
        case ENTER_STOP: return "ENTER_STOP";
        case ENTER_PREOPERATIONAL: return "ENTER_PREOPERATIONAL";
        case RESET_NODE: return "RESET_NODE";
        case RESET_COMMUNICATION: return "RESET_COMMUNICATION";
        default: return "UNKNOWN";
    }
}

void SendNMTFrame(CANInterfaceSocketCAN& can, int node, NMTFunction command, bool debug) {
    LogSingleton* log = LogSingleton::instance();
    const std::string name = NMTFunctionToString(command);
    // Node 0 addresses every device at once.
    if (node == 0) {
        log->addFormat("CANopen: NMT-Request %s for all devices", name);
    } else {
        log->addFormat("CANopen: NMT-Request %s for device %d", name, node);
    }
    // Only the first two bytes go out because the frame is written with dlc 2; the rest only pad
    // the 8-byte buffer.
    const unsigned char data[8] = {static_cast<unsigned char>(command), static_cast<unsigned char>(node), 0, 0, 0, 0,
                                   0, 0};
    can.WriteMessage(0, 2, data);
    if (debug) {
        char text[64];
        std::snprintf(text, sizeof(text), "NMT ID: 0x%02X cmd: 0x%02X\n", node & 0xFF, static_cast<int>(command) & 0xFF);
        log->ConsoleText(text);
    }
}

}  // namespace Hardware
