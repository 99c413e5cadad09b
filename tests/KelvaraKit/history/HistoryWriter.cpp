// Writes a history over and over until it is killed: the crash test kills it mid-write.
// Every write keeps thirty earlier days as they are and sets all of today's sessions to the
// write's number, so a write that is half on disk shows as unequal sessions.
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
    for (int k = 0; k < 30; ++k) {
        Calendar utc = Calendar::utc();
        double start = today - day * (30 - k);
        days.push_back(SessionDay{"earlier-" + std::to_string(k), utc.format("yyyy-MM-dd", start),
                                  start, 1000 + k});
    }
    const std::size_t earlier = days.size();
    for (int s = 0; s < 200; ++s)
        days.push_back(SessionDay{"today-" + std::to_string(s),
                                  Calendar::utc().format("yyyy-MM-dd", today), today, 0});
    for (std::int64_t write = 1;; ++write) {
        for (std::size_t i = earlier; i < days.size(); ++i)
            days[i].tokens = write;
        store.record({{ToolID::claudeCode, days, {}, std::nullopt}}, "UTC",
                     static_cast<double>(write) * HistoryStore::writeInterval);
        if (!store.takeNotice().empty())
            return 1;
        std::printf("%lld\n", static_cast<long long>(write));
        std::fflush(stdout);
    }
}
