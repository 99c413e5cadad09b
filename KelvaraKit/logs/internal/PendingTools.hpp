#pragma once
// TEMPORARY until the table of tools lands: not to be committed.
#include "Usage.hpp"
namespace kelvara::Pending {
inline constexpr ToolID pi = ToolID::codex, copilot = ToolID::codex, qwenCode = ToolID::codex,
                        geminiCli = ToolID::codex, openCode = ToolID::codex,
                        kiloCli = ToolID::codex;
}
