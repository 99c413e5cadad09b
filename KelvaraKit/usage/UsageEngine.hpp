#pragma once

#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Calendar.hpp"
#include "Prices.hpp"
#include "StoredUsage.hpp"
#include "UsageSource.hpp"
#include "WorkerQueue.hpp"

namespace kelvara {

// Owns one source per tool and turns them into snapshots on its own worker thread.
// Requests run one at a time, in the order they were made.
class UsageEngine {
public:
    using Snapshots = std::vector<UsageSnapshot>;
    using Completion = std::function<void(Snapshots)>;
    using CalendarProvider = std::function<Calendar()>;

    // One source per tool of ToolID::allCases(), made by `makeSource`.
    explicit UsageEngine(SourceFactory makeSource, CalendarProvider calendar = &Calendar::current);
    ~UsageEngine() noexcept;

    UsageEngine(const UsageEngine&) = delete;
    UsageEngine& operator=(const UsageEngine&) = delete;

    // The tools whose folders exist now, in allCases order. Callable from any thread:
    // it asks fresh throw-away sources and touches none of the engine's.
    std::vector<ToolID> installedTools() const;

    // Refreshes the requested, installed sources and builds their snapshots (source
    // order). `completion` runs on the engine's thread. A source that throws gives no
    // snapshot this time, like a tool that is not installed; nothing a source or a
    // completion throws ends the engine's thread or keeps the next request from running.
    //
    // While some of them read for the first time (a large home at start), they read side
    // by side, and `firstFinished`, if given, gets the snapshot of the first to finish as
    // soon as it has, on the thread that read it: a view can show it before all are in.
    // Later reads are small and run one after the other on the engine's thread.
    void snapshots(std::set<ToolID> tools, double now, Completion completion,
                   Completion firstFinished = {});
    // The same, for callers that may wait (the CLI, tests). Never call it from the GUI thread.
    std::future<Snapshots> snapshots(std::set<ToolID> tools, double now);

    // From the next request on, hands each cycle's per-session, per-day sums to `store`
    // (when it wants them) and completes the snapshots with what it keeps; null: the logs
    // alone. Taken over on the engine's thread, after the requests made before.
    void setStore(std::shared_ptr<UsageStore> store);
    // From the next request on, `observer` gets, on the engine's thread after each request
    // and before its completion, the requested tools whose source failed that time (and so
    // gave its last snapshot again, or none): the figures can say they are not fresh.
    void setFailureObserver(std::function<void(std::set<ToolID>)> observer);
    // From the next request on, `observer` gets, on the engine's thread after each request
    // in which a source had something to tell the user (a log of a format it does not know),
    // what it said (UsageSource::takeNotices), before the request's completion.
    void setNoticeObserver(std::function<void(std::vector<std::string>)> observer);
    // Runs `task` on the engine's thread, in order with the requests: the store's own
    // operations (forgetting it) go there, so that only that thread writes it.
    void submit(std::function<void()> task);
    // Runs `task` on the engine's thread, in order with the requests, with the installed
    // sources of `tools` as the requests before left them (allCases order): what reads their
    // entries (the CLI's breakdowns) does it there. What `task` throws reaches the future.
    // From the next request on, each snapshot carries its tool's spending at these prices
    // (UsageSnapshot::spending: where today's and the week's tokens went, what today and
    // this month would cost at API prices); none: snapshots carry none. Taken over on the
    // engine's thread, after the requests made before.
    void setPrices(std::optional<PriceTable> prices);
    std::future<void> withSources(std::set<ToolID> tools,
                                  std::function<void(const std::vector<const UsageSource*>&)> task);

private:
    Snapshots run(const std::set<ToolID>& tools, double now, const Completion& firstFinished);
    void record(const std::vector<UsageSource*>& sources, double now, const Calendar& calendar);
    void addSpending(std::size_t source, UsageSnapshot& snapshot, double now,
                     const Calendar& calendar);

    SourceFactory makeSource_;
    CalendarProvider calendar_;
    // Requested when the engine goes: a read under way ends within a moment, not at its end.
    StopFlag stop_;
    std::vector<std::unique_ptr<UsageSource>> sources_;
    std::shared_ptr<UsageStore> store_;  // on the engine's thread only
    // Per source, its last snapshot: what it gives when a later refresh fails.
    std::vector<std::optional<UsageSnapshot>> lastSnapshots_;
    // Per source, the spending last worked out and what it was worked out for: it is worked
    // out again only when the snapshot's figures, the day or the entries changed, so a cycle
    // with nothing new does not go over the month's entries.
    struct Spent {
        UsageSnapshot figures;
        double day = 0;
        std::size_t entries = 0;
        ToolSpending spending;
    };
    std::shared_ptr<const PriceTable> prices_;  // on the engine's thread only
    std::vector<std::optional<Spent>> spent_;
    std::set<const UsageSource*> readOnce_;  // sources refreshed before
    std::set<ToolID> failedLastRun_;         // the tools whose source failed in run()
    // Per source, what its last record to the store was counted at: the sessions that
    // changed since, and the entries that came due since, are all the next one needs.
    struct Recorded {
        std::string zone;
        double now = 0;
    };
    std::vector<std::optional<Recorded>> recorded_;
    std::function<void(std::set<ToolID>)> failureObserver_;
    std::function<void(std::vector<std::string>)> noticeObserver_;
    std::vector<std::string> notices_;  // of the request being run
    WorkerQueue executor_;  // last: stops before the sources go
};

}  // namespace kelvara
