#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include "ClaudeCodeLine.hpp"
#include "LogFolders.hpp"
#include "LogReader.hpp"

namespace kelvara {

// The first read of many Claude Code logs, shared out among threads: helpers take the
// files one at a time, in order, and decode their usage lines; the calling thread weighs
// each file's lines as soon as that file and all before it are done, so the copies are
// weighed in file order, as a single read would.
namespace SharedFirstRead {

// Called on the calling thread with each file's decoded lines, file after file in order.
using Weigh = std::function<void(std::vector<ClaudeCodeLine>& lines)>;

// Reads `files` on `threads` helpers whose readers are made like `like` (its markers, mode
// and stop flag) and returns those readers, to be adopted. What a read or `weigh` throws stops
// every helper and is passed on once all are joined.
std::vector<std::unique_ptr<LogReader>> read(const LogFolders::Files& files, std::size_t threads,
                                             const LogReader& like, const Weigh& weigh);

}  // namespace SharedFirstRead

}  // namespace kelvara
