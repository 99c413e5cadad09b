/*
 * Turns a tool's identifier into a new log source. make looks up a maker through makerOf, resolves
 * the tool's folders with logRoots and hands both to the maker in a Setup; factory binds
 * everything but the tool, for callers that create sources later. Makers come from a fixed table
 * and from one filled at run time by addMaker, and only the latter changes and needs its mutex.
 */
#include "UsageSources.hpp"

#include <map>
#include <mutex>

#include "ClaudeCodeSource.hpp"
#include "ClaudeLimits.hpp"
#include "CodexSource.hpp"
#include "CopilotSource.hpp"
#include "GeminiCliSource.hpp"
#include "OpenCodeSource.hpp"
#include "PiSource.hpp"
#include "QwenCodeSource.hpp"

namespace kelvara {

namespace UsageSources {

namespace {

// One maker per tool of the table, by raw value: where a new source is made known.
const std::map<std::string_view, Maker>& builtInMakers() {
    // Allocated once and never freed, so a factory still running while statics are destroyed finds
    // the table intact.
    static const auto* makers = new std::map<std::string_view, Maker>{
        {"cc",
         [](const Setup& setup) {
             return std::make_unique<ClaudeCodeSource>(setup.roots, setup.limitsFile, setup.mode);
         }},
        {"cx",
         [](const Setup& setup) { return std::make_unique<CodexSource>(setup.roots, setup.mode); }},
        {"pi",
         [](const Setup& setup) { return std::make_unique<PiSource>(setup.roots, setup.mode); }},
        {"copilot",
         [](const Setup& setup) {
             return std::make_unique<CopilotSource>(setup.roots, setup.mode);
         }},
        {"qwen",
         [](const Setup& setup) {
             return std::make_unique<QwenCodeSource>(setup.roots, setup.mode);
         }},
        {"gemini",
         [](const Setup& setup) {
             return std::make_unique<GeminiCliSource>(setup.roots, setup.mode);
         }},
        // Their root is their database.
        {"opencode",
         [](const Setup& setup) {
             // at(0) takes the first root only and throws std::out_of_range when there is none, so
             // an empty root list does not reach the source.
             return std::make_unique<OpenCodeSource>(OpenCodeSource::Variant::openCode,
                                                     setup.roots.at(0), setup.mode);
         }},
        {"kilo",
         [](const Setup& setup) {
             return std::make_unique<OpenCodeSource>(OpenCodeSource::Variant::kiloCli,
                                                     setup.roots.at(0), setup.mode);
         }},
    };
    return *makers;
}

// The makers of tools added to the table since.
struct AddedMakers {
    // Guards makers, since one thread may add a maker while another looks one up.
    std::mutex mutex;
    std::map<ToolID, Maker> makers;
};

AddedMakers& addedMakers() {
    static auto* added = new AddedMakers();  // never destroyed: factories may outlive statics
    return *added;
}

// The built-in table is asked first, so an added maker under a built-in raw value is never
// reached. The maker is returned as a copy, so the lock is released before it runs; an empty one
// means the tool has none.
Maker makerOf(ToolID tool) {
    if (auto found = builtInMakers().find(tool.rawValue()); found != builtInMakers().end())
        return found->second;
    AddedMakers& added = addedMakers();
    std::lock_guard lock(added.mutex);
    auto found = added.makers.find(tool);
    return found != added.makers.end() ? found->second : Maker();
}

}  // namespace

// A second call for the same tool replaces its earlier maker; sources already made are not
// touched.
void addMaker(ToolID tool, Maker maker) {
    AddedMakers& added = addedMakers();
    std::lock_guard lock(added.mutex);
    added.makers[tool] = std::move(maker);
}

std::unique_ptr<UsageSource> make(ToolID tool, const std::filesystem::path& home,
                                  const std::filesystem::path& claudeLimitsFile, ReadMode mode,
                                  const Environment& environment) {
    Maker maker = makerOf(tool);
    if (!maker)
        return nullptr;
    // The Setup is a temporary that ends with this call, so a maker has to copy whatever its
    // source keeps.
    return maker(Setup{logRoots(tool, home, environment).paths, claudeLimitsFile, mode});
}

std::filesystem::path defaultClaudeLimitsFile() {
    return ClaudeLimits::defaultPath();
}

SourceFactory factory(std::filesystem::path home, std::filesystem::path claudeLimitsFile,
                      ReadMode mode, Environment environment) {
    // The lambda owns its paths and environment, so it may outlive the caller's. The roots are
    // worked out anew at each call, not when the factory is made.
    return [home = std::move(home), file = std::move(claudeLimitsFile), mode,
            environment = std::move(environment)](ToolID tool) {
        return make(tool, home, file, mode, environment);
    };
}

}  // namespace UsageSources

}  // namespace kelvara
