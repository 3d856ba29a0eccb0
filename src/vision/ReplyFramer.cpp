#include "vision/ReplyFramer.h"

#include <utility>

namespace Camera {

ReplyFramer::ReplyFramer(std::string startMarker, std::string endMarker, std::size_t limit, EndSearch search)
    : start(std::move(startMarker)), end(std::move(endMarker)), capacity(limit), endSearch(std::move(search)) {}

void ReplyFramer::Reset() {
    pending.clear();
    collecting = false;
}

int ReplyFramer::TakeDropped() {
    const int count = dropped;
    dropped = 0;
    return count;
}

void ReplyFramer::SeekStart() {
    const std::size_t at = pending.find(start);
    if (at != std::string::npos) {
        pending.erase(0, at);
        collecting = true;
        return;
    }
    // The marker may be cut: keep what could be its first part.
    collecting = false;
    const std::size_t keep = start.size() - 1;
    if (pending.size() > keep) pending.erase(0, pending.size() - keep);
}

void ReplyFramer::Add(const char* data, std::size_t length) {
    if (data == nullptr || length == 0) return;
    if (collecting && pending.size() + length > capacity) {
        // Too long for any answer: drop it with this read.
        ++dropped;
        Reset();
        return;
    }
    if (collecting) {
        pending.append(data, length);
        return;
    }
    // Not collecting: only a cut start marker is held, so this stays small.
    pending.append(data, length);
    SeekStart();
    if (collecting && pending.size() > capacity) {
        ++dropped;
        Reset();
    }
}

bool ReplyFramer::Next(std::string& message) {
    if (!collecting) return false;
    const std::size_t from = endSearch ? endSearch(pending) : start.size();
    if (from == std::string::npos) return false;
    const std::size_t stop = pending.find(end, from);
    if (stop == std::string::npos) return false;
    message.assign(pending, 0, stop);
    pending.erase(0, stop + end.size());
    SeekStart();
    return true;
}

}  // namespace Camera
