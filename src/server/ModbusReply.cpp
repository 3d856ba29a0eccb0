/*
 * Answers one Modbus TCP request around libmodbus's modbus_reply so that the server's callbacks
 * see it. Reply copies the request into a zeroed full-size buffer and lets the read callbacks
 * refresh the image before the library answers. It asks the server whether a holding write may go
 * ahead, then sends the answer or an exception while holding the image mutex. Only after a write
 * the library actually carried out does it call the write callbacks, with the range WriteRange
 * decoded.
 */
#include "server/ModbusReply.h"

#include <modbus/modbus-tcp.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <mutex>

#include "common/LogSingleton.h"
#include "server/ModbusServer.h"

namespace Modbus {

namespace {

// A library exception answer: MBAP header, function code with bit 7 set, exception code.
constexpr int ExceptionAnswerLength = 9;

// Big-endian 16-bit field at offset, as Modbus sends them.
int Word(const uint8_t* frame, int offset) { return (frame[offset] << 8) | frame[offset + 1]; }

// The range a write request covers when its counts and addresses fit the image; false for no write.
bool WriteRange(const uint8_t* frame, const modbus_mapping_t* mapping, int& address, int& count) {
    const int function = frame[7];
    address = Word(frame, 8);
    count = 1;
    switch (function) {
        case MODBUS_FC_WRITE_SINGLE_COIL: {
            const int value = Word(frame, 10);
            // A single coil write must carry 0xFF00 or 0x0000, the only values Modbus allows.
            return (value == 0xFF00 || value == 0x0000) && address < mapping->nb_bits;
        }
        case MODBUS_FC_WRITE_SINGLE_REGISTER:
        case MODBUS_FC_MASK_WRITE_REGISTER:
            return address < mapping->nb_registers;
        case MODBUS_FC_WRITE_MULTIPLE_COILS:
            count = Word(frame, 10);
            return validCoilCntWrite(count) && address + count <= mapping->nb_bits;
        case MODBUS_FC_WRITE_MULTIPLE_REGISTERS:
            count = Word(frame, 10);
            return validRegisterCntWrite(count) && address + count <= mapping->nb_registers;
        // The read range sits at 8 and 10 and the write range at 12 and 14; both must fit the
        // image for the request to count as a write.
        case MODBUS_FC_WRITE_AND_READ_REGISTERS: {
            const int readAddress = address;
            const int readCount = Word(frame, 10);
            address = Word(frame, 12);
            count = Word(frame, 14);
            return readCount >= 1 && readCount <= MODBUS_MAX_WR_READ_REGISTERS &&
                   readAddress + readCount <= mapping->nb_registers && count >= 1 &&
                   count <= MODBUS_MAX_WR_WRITE_REGISTERS &&
                   address + count <= mapping->nb_registers;
        }
        default:
            return false;
    }
}

}  // namespace

// Count limits per function, from the library's maxima.
bool validCoilCntRead(int n) { return n >= 1 && n <= MODBUS_MAX_READ_BITS; }
bool validCoilCntWrite(int n) { return n >= 1 && n <= MODBUS_MAX_WRITE_BITS; }
bool validRegisterCntRead(int n) { return n >= 1 && n <= MODBUS_MAX_READ_REGISTERS; }
bool validRegisterCntWrite(int n) { return n >= 1 && n <= MODBUS_MAX_WRITE_REGISTERS; }

// Returns the library's result with the errno it left, or -1 with EINVAL for bad arguments and
// ECANCELED when a callback throws.
int Reply(modbus_t* context, const uint8_t* request, int length, modbus_mapping_t* mapping, RegisterWrite* written) {
    LogSingleton* log = LogSingleton::instance();
    if (context == nullptr) {
        log->add("Modbus: Can not send response, context is NULL");
        errno = EINVAL;
        return -1;
    }
    if (request == nullptr || mapping == nullptr || length <= 0 || length > MODBUS_TCP_MAX_ADU_LENGTH) {
        errno = EINVAL;
        return -1;
    }
    // The library reads a request's fields wherever they should be, whatever its length.
    uint8_t frame[MODBUS_TCP_MAX_ADU_LENGTH] = {};
    // length is at most the buffer's size; bytes past it stay 0, so a short frame's missing fields
    // read as 0.
    std::memcpy(frame, request, static_cast<std::size_t>(length));

    ModbusServer* server = ModbusServer::Instance();
    const Callbacks& callbacks = server->GetCallbacks();
    const int function = frame[7];
    const int address = Word(frame, 8);
    const int count = Word(frame, 10);
    // Twelve bytes hold the MBAP header, function, address and count; shorter requests skip the
    // read callbacks and cannot count as writes.
    const bool framed = length >= 12;

    if (framed) {
        try {
            switch (function) {
                case MODBUS_FC_READ_COILS:
                    // Only the count is checked here; the address is passed on as the request
                    // gives it.
                    if (validCoilCntRead(count) && count <= mapping->nb_bits)
                        callbacks.CallOnReadCoils(static_cast<unsigned short>(address), count);
                    break;
                case MODBUS_FC_READ_DISCRETE_INPUTS:
                    if (validCoilCntRead(count) && count <= mapping->nb_input_bits)
                        callbacks.CallOnReadDiscreteInputs(static_cast<unsigned short>(address), count);
                    break;
                case MODBUS_FC_READ_HOLDING_REGISTERS:
                // Write-and-read's read part sits at the same offsets as a plain read, so the
                // image is refreshed before the library answers.
                case MODBUS_FC_WRITE_AND_READ_REGISTERS:
                    if (validRegisterCntRead(count) && count <= mapping->nb_registers)
                        callbacks.CallOnReadHoldingRegisters(static_cast<unsigned short>(address), count);
                    break;
                case MODBUS_FC_READ_INPUT_REGISTERS:
                    if (validRegisterCntRead(count) && count <= mapping->nb_input_registers)
                        callbacks.CallOnReadInputRegisters(static_cast<unsigned short>(address), count);
                    break;
                default:
                    break;
            }
        } catch (const std::exception&) {
            log->addFormat("Modbus: Exception during read (function code %d, address %d, count %d)", function,
                           address, count);
            // A throwing read callback ends the request with no answer sent.
            errno = ECANCELED;
            return -1;
        }
    }

    int writeAddress = 0;
    int writeCount = 0;
    const bool coils = function == MODBUS_FC_WRITE_SINGLE_COIL || function == MODBUS_FC_WRITE_MULTIPLE_COILS;
    const bool writes = framed && WriteRange(frame, mapping, writeAddress, writeCount);
    // A position the arm cannot take is refused before the library writes anything, so the PLC learns of it.
    bool refused = false;
    // A throw from the check is logged, and the write goes ahead.
    if (writes && !coils) {
        try {
            refused = !server->AcceptsHoldingWrite(frame);
        } catch (const std::exception& e) {
            log->addFormat("Modbus: Exception during write (function code %d, address %d, count %d): %s", function,
                           writeAddress, writeCount, e.what());
        }
    }

    int result = 0;
    int error = 0;
    {
        // The library reads and writes the mapping only while the image mutex is held.
        std::lock_guard<std::mutex> lock(server->ImageMutex());
        errno = 0;
        if (refused)
            result = modbus_reply_exception(context, frame, MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE);
        // The library sends nothing for this one; it is as unsupported as any other unknown function.
        else if (function == MODBUS_FC_READ_EXCEPTION_STATUS)
            result = modbus_reply_exception(context, frame, MODBUS_EXCEPTION_ILLEGAL_FUNCTION);
        else
            result = modbus_reply(context, frame, length, mapping);
        // Captured inside the lock and restored at the end, so logging and callbacks afterwards do
        // not change what the caller sees.
        error = errno;
    }

    // An exception answer means the library wrote nothing, so nothing is acted on.
    if (writes && !refused && result != ExceptionAnswerLength) {
        // Only holding writes are reported through written.
        if (!coils && written != nullptr) *written = {writeAddress, writeCount};
        try {
            if (coils)
                callbacks.CallOnWriteCoils(static_cast<unsigned short>(writeAddress), writeCount);
            else
                callbacks.CallOnWriteHoldingRegisters(static_cast<unsigned short>(writeAddress), writeCount);
        } catch (const std::exception& e) {
            log->addFormat("Modbus: Exception during write (function code %d, address %d, count %d): %s", function,
                           writeAddress, writeCount, e.what());
            // A throwing write callback returns -1 although the answer has already been sent.
            errno = ECANCELED;
            return -1;
        }
    }
    errno = error;
    return result;
}

}  // namespace Modbus
