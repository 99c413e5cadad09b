// Writes a history over and over until it is killed: the crash test kills it mid-write.
// Every write keeps thirty earlier days as they are and sets all of today's sessions to the
// write's number, so a write that is half on disk shows as unequal sessions.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "HistoryStore.hpp"

int main(int argc, char** argv) {
    if (argc != 3)
        return 2;
    using namespace kelvara;
    HistoryStore store(argv[1], argv[2]);
    constexpr double day = 86400;
    constexpr double today = 1'790'000'000 - 1'790'000'000 % 86400;
    std::vector<SessionDay> days;
    const Calendar utc = Calendar::utc();
    for (int k = 0; k < 30; ++k) {
        const double start = today - day * (30 - k);
        days.push_back(SessionDay{"earlier-" + std::to_string(k),
                                  static_cast<std::int32_t>(utc.localDay(start)), 1000 + k});
    }
    const std::size_t earlier = days.size();
    for (int s = 0; s < 200; ++s)
        days.push_back(SessionDay{"today-" + std::to_string(s),
                                  static_cast<std::int32_t>(utc.localDay(today)), 0});
    // A store only ever adds what the logs gained: each write gives one more token than
    // the last, from where an earlier writer of the same file stopped.
    std::int64_t base = 0;
    for (const auto& stored : HistoryStore::days(argv[1], "", ""))
        base = std::max(base, stored.tokens / 200);
    for (std::int64_t write = base + 1;; ++write) {
        for (std::size_t i = earlier; i < days.size(); ++i)
            days[i].tokens = write;
        store.record({{ToolID::claudeCode, days, {}, std::nullopt}}, utc,
                     today + static_cast<double>(write) * HistoryStore::writeInterval);
        if (!store.takeNotice().empty())
            return 1;
        std::printf("%lld\n", static_cast<long long>(write));
        std::fflush(stdout);
    }
}
