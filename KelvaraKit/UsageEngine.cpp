/*
 * Turns a set of tools into usage snapshots, using one source per tool. Requests are handed to the
 * executor, where run() refreshes the sources and reads them; the result reaches the caller
 * through a completion or a future. The sources are kept between requests, whereas the check for
 * installed tools builds its own.
 */
#include "UsageEngine.hpp"

namespace kelvara {

UsageEngine::UsageEngine(SourceFactory makeSource, CalendarProvider calendar)
    : makeSource_(std::move(makeSource)), calendar_(std::move(calendar)) {
    for (ToolID tool : ToolID::allCases())
        sources_.push_back(makeSource_(tool));
}

UsageEngine::UsageEngine(std::vector<std::unique_ptr<UsageSource>> sources,
                         SourceFactory makeSource, CalendarProvider calendar)
    : makeSource_(std::move(makeSource)),
      calendar_(std::move(calendar)),
      sources_(std::move(sources)) {}

UsageEngine::~UsageEngine() noexcept = default;

std::vector<ToolID> UsageEngine::installedTools() const {
    std::vector<ToolID> installed;
    for (ToolID tool : ToolID::allCases()) {
        // A new source is made for the check, so the ones in sources_, which run() refreshes, are
        // not touched from the caller's thread.
        if (auto source = makeSource_(tool); source && source->isInstalled()) {
            installed.push_back(tool);
        }
    }
    return installed;
}

void UsageEngine::snapshots(std::set<ToolID> tools, double now, Completion completion) {
    executor_.submit([this, tools = std::move(tools), now, completion = std::move(completion)] {
        completion(run(tools, now));
    });
}

std::future<UsageEngine::Snapshots> UsageEngine::snapshots(std::set<ToolID> tools, double now) {
    // A std::function must be copyable and a promise is not, so the completion shares it through a
    // pointer.
    auto promise = std::make_shared<std::promise<Snapshots>>();
    auto future = promise->get_future();
    snapshots(std::move(tools), now,
              [promise](Snapshots result) { promise->set_value(std::move(result)); });
    return future;
}

UsageEngine::Snapshots UsageEngine::run(const std::set<ToolID>& tools, double now) {
    Snapshots result;
    const std::size_t count = sources_.size();
    for (std::size_t i = 0; i < count; ++i) {
        UsageSource& source = *sources_[i];
        // Results follow the order of sources_, not of the request; tools that were not asked for
        // or are not installed have no entry.
        if (!tools.contains(source.tool()))
            continue;
        if (!source.isInstalled())
            continue;
        source.refresh();
        // The calendar is asked for anew at each snapshot, so a provider that follows the time
        // zone takes effect without rebuilding the engine.
        result.push_back(source.snapshot(now, calendar_()));
    }
    return result;
}

}  // namespace kelvara
