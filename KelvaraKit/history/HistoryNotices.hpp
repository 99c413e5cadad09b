#pragma once

#include <string>

namespace kelvara {

// What the user is told, once, about the history file: the app shows it as a
// notification, the CLI on standard error.
namespace HistoryNotice {

// A newer Kelvara wrote the file: it is left as it is.
std::string newerVersion();
// The file counts another home folder's logs: it is left as it is.
std::string anotherHome();
// No history can be kept (`reason`, as SQLite or the system says it).
std::string cannotKeep(const std::string& reason);
// The file cannot be written now (`reason`); what it holds still counts.
std::string cannotWrite(const std::string& reason);
// The file was damaged (`reason`) and kept as `asideName`; a new one was started.
std::string setAside(const std::string& reason, const std::string& asideName);

}  // namespace HistoryNotice

}  // namespace kelvara
