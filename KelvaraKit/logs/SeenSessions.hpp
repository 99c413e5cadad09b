#pragma once

#include <optional>
#include <span>
#include <vector>

#include "Usage.hpp"

namespace kelvara {

// The sessions a source's usage lines named, counted or not: which sessions are still in
// the logs. A plain value; used on the source's thread.
class SeenSessions {
public:
    // True when `session` was not seen before.
    bool saw(SessionID session) {
        // Consecutive lines nearly always share a session.
        if (last_ && *last_ == session)
            return false;
        last_ = session;
        return seen_.insert(session);
    }
    std::vector<SessionID> sessions() const { return seen_.sessions(); }
    // Those of `among` that were seen, in their order.
    std::vector<SessionID> present(std::span<const SessionID> among) const;
    void clear() {
        seen_.clear();
        last_.reset();
    }

private:
    SessionSet seen_;
    std::optional<SessionID> last_;
};

}  // namespace kelvara
