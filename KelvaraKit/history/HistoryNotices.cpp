/*
 * Builds the sentences HistoryStore hands out through takeNotice(). The functions keep no state;
 * HistoryStore chooses between them, some texts travelling there as the message of an exception.
 */
#include "HistoryNotices.hpp"

namespace kelvara {

std::string HistoryNotice::newerVersion() {
    return "The history of your usage was written by a newer version of Kelvara; it is left "
           "as it is, and the figures come from the logs alone.";
}

std::string HistoryNotice::anotherHome() {
    return "The history of your usage was kept for another home folder; it is left as it is, "
           "and the figures come from the logs alone.";
}

// `reason` lands in brackets in mid-sentence, so it should be a short phrase without a full stop,
// such as "its file is a link".
std::string HistoryNotice::cannotKeep(const std::string& reason) {
    return "Kelvara cannot keep a history of your usage (" + reason +
           "); the figures come from the logs alone.";
}

std::string HistoryNotice::cannotWrite(const std::string& reason) {
    return "The history of your usage cannot be written now (" + reason +
           "); the days it holds still count, and it is written again when it can be.";
}

std::string HistoryNotice::setAside(const std::string& reason, const std::string& asideName) {
    return "The history of your usage could not be used (" + reason + "). It was kept as " +
           asideName + " and a new one was started.";
}

}  // namespace kelvara
