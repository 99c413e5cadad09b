#include "UsageEngine.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <thread>
#include <utility>

#include "SnapshotBuilder.hpp"
#include "Spending.hpp"

namespace kelvara {

namespace {

// A factory that fails has made no source.
std::unique_ptr<UsageSource> make(const SourceFactory& makeSource, ToolID tool) {
    try {
        return makeSource(tool);
    } catch (...) {
        return nullptr;
    }
}

bool isInstalled(const UsageSource& source) {
    try {
        return source.isInstalled();
    } catch (...) {
        return false;
    }
}

}  // namespace

UsageEngine::UsageEngine(SourceFactory makeSource, CalendarProvider calendar)
    : makeSource_(std::move(makeSource)), calendar_(std::move(calendar)) {
    for (ToolID tool : ToolID::allCases()) {
        if (auto source = make(makeSource_, tool)) {
            source->setStop(&stop_);
            sources_.push_back(std::move(source));
        }
    }
    // Named so that a profile, top -H and bench/run tell the engine's share of the
    // process's time from the GUI's and the meter link's; the threads a first read
    // shares its files out to are made here and take the name with them.
    executor_.submit([] { pthread_setname_np(pthread_self(), "kelvara-engine"); });
}

UsageEngine::~UsageEngine() noexcept {
    // The worker finishes only the request it is in (its queued ones are dropped): that one
    // ends at the sources' next check, and what it read is neither recorded nor given.
    stop_.request();
}

std::vector<ToolID> UsageEngine::installedTools() const {
    // On the engine's thread (the app asks every cycle) its own sources answer: making a
    // source for each tool to ask it resolved its folders and set up its reader anew, a
    // tenth of the engine's steady time. Elsewhere the sources are not ours to touch.
    const bool ours = executor_.isCurrent();
    std::vector<ToolID> installed;
    for (ToolID tool : ToolID::allCases()) {
        const UsageSource* live = nullptr;
        if (ours) {
            for (const auto& source : sources_) {
                if (source->tool() == tool) {
                    live = source.get();
                    break;
                }
            }
        }
        if (live) {
            if (isInstalled(*live))
                installed.push_back(tool);
        } else if (auto source = make(makeSource_, tool); source && isInstalled(*source)) {
            installed.push_back(tool);
        }
    }
    return installed;
}

void UsageEngine::snapshots(std::set<ToolID> tools, double now, Completion completion,
                            Completion firstFinished) {
    executor_.submit([this, tools = std::move(tools), now, completion = std::move(completion),
                      firstFinished = std::move(firstFinished)] {
        // run() fails only as a whole (out of memory): the request then has no snapshots.
        Snapshots result;
        try {
            result = run(tools, now, firstFinished);
        } catch (...) {
            result.clear();
            failedLastRun_ = tools;
        }
        if (failureObserver_) {
            try {
                failureObserver_(failedLastRun_);
            } catch (...) {
                // An observer's fault is not the request's.
            }
        }
        if (std::vector<std::string> notices = std::exchange(notices_, {});
            noticeObserver_ && !notices.empty()) {
            try {
                noticeObserver_(std::move(notices));
            } catch (...) {
            }
        }
        completion(std::move(result));
    });
}

std::future<UsageEngine::Snapshots> UsageEngine::snapshots(std::set<ToolID> tools, double now) {
    auto promise = std::make_shared<std::promise<Snapshots>>();
    auto future = promise->get_future();
    snapshots(std::move(tools), now,
              [promise](Snapshots result) { promise->set_value(std::move(result)); });
    return future;
}

void UsageEngine::setStore(std::shared_ptr<UsageStore> store) {
    executor_.submit([this, store = std::move(store)]() mutable {
        store_ = std::move(store);
        recorded_.clear();
    });
}

void UsageEngine::setFailureObserver(std::function<void(std::set<ToolID>)> observer) {
    executor_.submit([this, observer = std::move(observer)]() mutable {
        failureObserver_ = std::move(observer);
    });
}

void UsageEngine::setNoticeObserver(std::function<void(std::vector<std::string>)> observer) {
    executor_.submit([this, observer = std::move(observer)]() mutable {
        noticeObserver_ = std::move(observer);
    });
}

void UsageEngine::submit(std::function<void()> task) {
    executor_.submit(std::move(task));
}

void UsageEngine::setPrices(std::optional<PriceTable> prices) {
    std::shared_ptr<const PriceTable> shared;
    if (prices)
        shared = std::make_shared<const PriceTable>(std::move(*prices));
    executor_.submit([this, shared = std::move(shared)]() mutable {
        prices_ = std::move(shared);
        spent_.clear();
    });
}

void UsageEngine::addSpending(std::size_t source, UsageSnapshot& snapshot, double now,
                              const Calendar& calendar) {
    spent_.resize(sources_.size());
    std::optional<Spent>& spent = spent_[source];
    const auto& entries = sources_[source]->entries();
    const double day = calendar.startOfDay(now);
    if (!spent || spent->day != day || spent->entries != entries.size() ||
        spent->figures != snapshot) {
        Pricing pricing(*prices_);
        spent = Spent{snapshot, day, entries.size(), spendingOf(entries, now, calendar, pricing)};
    }
    snapshot.spending = spent->spending;
}

std::future<void> UsageEngine::withSources(
    std::set<ToolID> tools, std::function<void(const std::vector<const UsageSource*>&)> task) {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> result = done->get_future();
    executor_.submit([this, tools = std::move(tools), task = std::move(task), done] {
        try {
            std::vector<const UsageSource*> sources;
            for (const auto& source : sources_) {
                if (tools.contains(source->tool()) && readOnce_.contains(source.get()))
                    sources.push_back(source.get());
            }
            task(sources);
            done->set_value();
        } catch (...) {
            done->set_exception(std::current_exception());
        }
    });
    return result;
}

// A store that fails must not cost the figures of the logs: its faults end here.
void UsageEngine::record(const std::vector<UsageSource*>& sources, double now,
                         const Calendar& calendar) {
    try {
        bool due = false;
        for (UsageSource* source : sources)
            due = due || store_->isDue(source->tool(), now);
        if (!due)
            return;
        recorded_.resize(sources_.size());
        const std::string zone = calendar.zoneName();
        std::vector<UsageStore::ToolDays> tools;
        auto recordedOf = [this](const UsageSource* source) -> std::optional<Recorded>& {
            const auto at = std::find_if(sources_.begin(), sources_.end(),
                                         [source](const auto& own) { return own.get() == source; });
            return recorded_[static_cast<std::size_t>(at - sources_.begin())];
        };
        for (UsageSource* source : sources) {
            std::optional<Recorded>& last = recordedOf(source);
            // Only what is due: an entry dated after now is stored once its time has come.
            const auto entries = SnapshotBuilder::due(source->entries(), now);
            std::optional<EntryChanges> changes = source->takeChanges();
            const bool everySession = !changes || !last || last->zone != zone || now < last->now ||
                                      store_->wantsEverySession(source->tool());
            if (everySession) {
                last.reset();  // until the store has it
                tools.push_back({source->tool(), sessionDays(entries, calendar),
                                 source->sessionsInLogs(), std::nullopt});
                continue;
            }
            // The sessions of the entries that came due since the last record changed too.
            const auto cameDue = entries.subspan(SnapshotBuilder::due(entries, last->now).size());
            std::vector<SessionID> changed = std::move(changes->sessions);
            for (const UsageEntry& entry : cameDue)
                changed.push_back(entry.session);
            std::sort(changed.begin(), changed.end(),
                      [](SessionID a, SessionID b) { return a.number() < b.number(); });
            changed.erase(std::unique(changed.begin(), changed.end()), changed.end());
            std::vector<SessionDay> days;
            if (changes->entriesKnown) {
                // What the logs' days gained and lost since the last record, from the
                // entries that changed alone: no pass over the others.
                const double before = last->now;
                auto put = [&](const UsageEntry& entry, std::int64_t sign) {
                    days.push_back(SessionDay{
                        entry.session, static_cast<std::int32_t>(calendar.localDay(entry.time)),
                        sign * entry.total()});
                };
                for (const UsageEntry& entry : changes->added) {
                    if (SnapshotBuilder::isDue(entry.time, before))
                        put(entry, 1);
                }
                for (const UsageEntry& entry : changes->withdrawn) {
                    if (SnapshotBuilder::isDue(entry.time, before))
                        put(entry, -1);
                }
                for (const UsageEntry& entry : cameDue)
                    put(entry, 1);
                combine(days);
            } else {
                days = sessionDays(entries, calendar, changed);
            }
            last.reset();
            auto present = source->presentInLogs(changed);
            tools.push_back({source->tool(), std::move(days), std::move(present),
                             std::move(changed), changes->entriesKnown});
        }
        store_->record(tools, calendar, now);
        for (UsageSource* source : sources)
            recordedOf(source) = Recorded{zone, now};
    } catch (...) {
    }
}

UsageEngine::Snapshots UsageEngine::run(const std::set<ToolID>& tools, double now,
                                        const Completion& firstFinished) {
    if (stop_.requested())
        return {};
    lastSnapshots_.resize(sources_.size());
    failedLastRun_.clear();
    std::vector<std::size_t> due;  // indices into sources_
    for (std::size_t i = 0; i < sources_.size(); ++i) {
        if (tools.contains(sources_[i]->tool()) && isInstalled(*sources_[i]))
            due.push_back(i);
    }
    // The sources share no state, so they read their logs side by side: the first read of
    // a large home takes as long as its largest tool's logs, not as long as all of them.
    // A source that fails (throws) in its refresh or its snapshot gives its last snapshot
    // again, or none before it has given one (as a tool that is not installed); the others
    // are not held up by it, and it is asked again at the next request. A source that
    // failed keeps what it read before the failure.
    // Side by side only while a first read is among them: later refreshes cost little, and
    // a thread started for each would cost more than they do.
    const bool sideBySide =
        due.size() > 1 && std::any_of(due.begin(), due.end(), [this](std::size_t i) {
            return !readOnce_.contains(sources_[i].get());
        });
    std::vector<char> failed(due.size(), 0);
    {
        std::atomic<std::size_t> finished{0};
        const auto refresh = [&](std::size_t i) {
            try {
                sources_[due[i]]->refresh();
            } catch (...) {
                failed[i] = 1;
                return;
            }
            if (sideBySide && firstFinished && finished.fetch_add(1) == 0) {
                try {
                    firstFinished({sources_[due[i]]->snapshot(now, calendar_())});
                } catch (...) {
                    // Only a preview: the complete result follows.
                }
            }
        };
        std::vector<std::jthread> helpers;
        for (std::size_t i = 0; i < due.size(); ++i) {
            if (sideBySide && i > 0) {
                helpers.emplace_back(refresh, i);
            } else if (!sideBySide) {
                refresh(i);
            }
        }
        if (sideBySide)
            refresh(0);
    }  // joins the helpers
    // Stopped part way: what was read is not a whole reading, and nobody waits for it.
    if (stop_.requested())
        return {};
    for (std::size_t i : due)
        readOnce_.insert(sources_[i].get());
    const Calendar calendar = calendar_();
    std::vector<UsageSource*> read;
    for (std::size_t i = 0; i < due.size(); ++i) {
        if (!failed[i])
            read.push_back(sources_[due[i]].get());
        // What a source says, it says once, even when its refresh failed later on.
        for (std::string& notice : sources_[due[i]]->takeNotices())
            notices_.push_back(std::move(notice));
    }
    if (store_)
        record(read, now, calendar);
    Snapshots result;
    for (std::size_t i = 0; i < due.size(); ++i) {
        UsageSource* source = sources_[due[i]].get();
        std::optional<UsageSnapshot>& last = lastSnapshots_[due[i]];
        if (!failed[i]) {
            try {
                UsageSnapshot snapshot = source->snapshot(now, calendar);
                if (store_) {
                    const auto& entries = source->entries();
                    addStored(snapshot, store_->stored(source->tool()),
                              entries.empty() ? std::nullopt : std::optional(entries.front().time),
                              now, calendar);
                }
                if (prices_)
                    addSpending(due[i], snapshot, now, calendar);
                last = std::move(snapshot);
            } catch (...) {
                // The last snapshot stands.
                failed[i] = 1;
            }
        }
        if (failed[i])
            failedLastRun_.insert(source->tool());
        if (last)
            result.push_back(*last);
    }
    return result;
}

}  // namespace kelvara
