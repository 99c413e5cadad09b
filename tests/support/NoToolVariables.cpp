// Compiled into every test program (an interface source of KelvaraTestEnvironment): before
// anything else runs, the environment variables that move a tool's logs (CODEX_HOME and
// the like, as the table of tools names them) are removed, so no test, and no program a
// test starts, reads the developer's own logs. A test that wants one sets it itself.
#include <cstdlib>
#include <string>

#include "Tools.hpp"

namespace {

const bool unsetToolVariables = [] {
    for (kelvara::ToolID tool : kelvara::ToolID::allCases()) {
        if (const std::string& variable = tool.description().logs.variable; !variable.empty())
            ::unsetenv(variable.c_str());
    }
    ::unsetenv("XDG_DATA_HOME");  // the base of the tools whose logs are data files
    return true;
}();

}  // namespace
