#include "UsageEngine.hpp"

#include <exception>
#include <thread>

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
    auto promise = std::make_shared<std::promise<Snapshots>>();
    auto future = promise->get_future();
    snapshots(std::move(tools), now,
              [promise](Snapshots result) { promise->set_value(std::move(result)); });
    return future;
}

void UsageEngine::setHistory(std::shared_ptr<UsageHistory> history) {
    executor_.submit(
        [this, history = std::move(history)]() mutable { history_ = std::move(history); });
}

void UsageEngine::submit(std::function<void()> task) {
    executor_.submit(std::move(task));
}

// A history that fails must not cost the figures of the logs: its faults end here.
void UsageEngine::record(const std::vector<UsageSource*>& sources, double now,
                         const Calendar& calendar) {
    try {
        bool due = false;
        for (UsageSource* source : sources)
            due = due || history_->isDue(source->tool(), now);
        if (!due)
            return;
        std::vector<UsageHistory::ToolDays> tools;
        for (UsageSource* source : sources)
            tools.push_back({source->tool(), sessionDays(source->entries(), calendar)});
        history_->record(tools, calendar.zoneName(), now);
    } catch (...) {
    }
}

UsageEngine::Snapshots UsageEngine::run(const std::set<ToolID>& tools, double now) {
    std::vector<UsageSource*> due;
    const std::size_t count = sources_.size();
    for (std::size_t i = 0; i < count; ++i) {
        UsageSource& source = *sources_[i];
        if (!tools.contains(source.tool()))
            continue;
        if (!source.isInstalled())
            continue;
        due.push_back(&source);
    }
    // The sources share no state, so they read their logs side by side: the first read of
    // a large home takes as long as its largest tool's logs, not as long as all of them.
    // A failure in a helper is handed on here as if the source had been refreshed in line.
    {
        std::vector<std::exception_ptr> failures(due.size());
        std::vector<std::jthread> helpers;
        helpers.reserve(due.size());
        for (std::size_t i = 1; i < due.size(); ++i) {
            helpers.emplace_back([source = due[i], &failure = failures[i]] {
                try {
                    source->refresh();
                } catch (...) {
                    failure = std::current_exception();
                }
            });
        }
        if (!due.empty()) {
            try {
                due.front()->refresh();
            } catch (...) {
                failures.front() = std::current_exception();
            }
        }
        helpers.clear();  // joins them
        for (const auto& failure : failures) {
            if (failure)
                std::rethrow_exception(failure);
        }
    }
    const Calendar calendar = calendar_();
    if (history_)
        record(due, now, calendar);
    Snapshots result;
    for (UsageSource* source : due) {
        result.push_back(source->snapshot(now, calendar));
        if (!history_)
            continue;
        const auto& entries = source->entries();
        try {
            addStored(result.back(), history_->stored(source->tool()),
                      entries.empty() ? std::nullopt : std::optional(entries.front().time), now,
                      calendar);
        } catch (...) {
        }
    }
    return result;
}

}  // namespace kelvara
