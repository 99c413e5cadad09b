#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "Tools.hpp"

namespace kelvara::test {

// A third coding tool that exists only in the tests: one entry added to the table of tools
// and one source over real files, and nothing else. It shows that a tool is known
// everywhere (engine, report, bar, meter lines, panel, Settings) from its entry alone.
//
// Its logs are "*.log" files below ".faketool/logs" in the home folder, or below "logs" in
// the folder KELVARA_FAKE_TOOL_HOME names; each line is one record:
// "<epoch seconds> <session> <total> <output> <cache read>". It reports no rate limits.
inline constexpr std::string_view fakeToolVariable = "KELVARA_FAKE_TOOL_HOME";

// Adds the fake tool (raw value "ft", "Fake Tool", label "FT", colour A1B2C3) to the table
// and its maker to the sources, the first time; its ToolID.
ToolID fakeTool();

// One line of the fake tool's log.
std::string fakeRecord(double time, std::string_view session, std::int64_t total,
                       std::int64_t output = 0, std::int64_t cacheRead = 0);

}  // namespace kelvara::test
