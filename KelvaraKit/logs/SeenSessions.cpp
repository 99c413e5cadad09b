/*
 * Narrows a given list of sessions to those in `seen_`; a session listed twice is returned twice.
 */
#include "SeenSessions.hpp"

namespace kelvara {

std::vector<SessionID> SeenSessions::present(std::span<const SessionID> among) const {
    std::vector<SessionID> found;
    for (SessionID session : among) {
        if (seen_.contains(session))
            found.push_back(session);
    }
    return found;
}

}  // namespace kelvara
