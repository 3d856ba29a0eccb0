#pragma once
// Reassembles a camera's framed replies from the pieces TCP delivers: a
// message runs from its start marker up to its end marker, and either marker
// may be cut between two reads. Bytes before a start marker are dropped; a
// message that grows beyond the capacity is dropped whole.

#include <cstddef>
#include <functional>
#include <string>

namespace Camera {

class ReplyFramer {
public:
    // Where the end marker of the message collected so far is searched from;
    // npos while the message cannot have ended yet (a picture still coming).
    using EndSearch = std::function<std::size_t(const std::string& collected)>;

    ReplyFramer(std::string startMarker, std::string endMarker, std::size_t capacity, EndSearch endSearch = nullptr);

    // Adds the bytes of one read.
    void Add(const char* data, std::size_t length);
    // Takes the next whole message, start marker included, end marker not;
    // false while none is whole.
    bool Next(std::string& message);
    void Reset();

    // Bytes of the message being collected (0 while none has started).
    std::size_t Collected() const { return collecting ? pending.size() : 0; }
    std::size_t Capacity() const { return capacity; }
    // Messages dropped for their size since the last call.
    int TakeDropped();

private:
    // Drops what lies before the next start marker, keeping a cut one.
    void SeekStart();

    const std::string start;
    const std::string end;
    const std::size_t capacity;
    EndSearch endSearch;
    std::string pending;
    bool collecting = false;
    int dropped = 0;
};

}  // namespace Camera
