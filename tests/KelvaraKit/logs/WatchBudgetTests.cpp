/*
 * Checks how WatchBudget shares one user's inotify watches between processes through a claims
 * file, and how it reads the allowance from a proc tree. The tests pass a pretend allowance of
 * 100, of which 75 may be claimed. Sharing is tried with a real forked process, since claims
 * belong to processes and end with them. Pipes keep parent and child in step, so no test has to
 * sleep.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "TemporaryFolder.hpp"
#include "WatchBudget.hpp"

namespace kelvara {
namespace {

using test::TemporaryFolder;

std::string contentsOf(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A second process holding a claim until it is killed; it says what it was given first.
struct OtherProcess {
    // The child claims first and reports afterwards, so once the constructor has read the number
    // the claim is already made. The child then blocks on a pipe that stays silent, which keeps
    // its claim alive.
    OtherProcess(const std::filesystem::path& claims, std::size_t wanted) {
        int toParent[2];
        int toChild[2];
        if (::pipe(toParent) != 0 || ::pipe(toChild) != 0)
            return;
        pid = ::fork();
        if (pid == 0) {
            WatchBudget budget(claims, [] { return std::size_t{100}; });
            const std::string granted = std::to_string(budget.claim(1, wanted)) + "\n";
            [[maybe_unused]] auto written = ::write(toParent[1], granted.data(), granted.size());
            char byte;
            [[maybe_unused]] auto got = ::read(toChild[0], &byte, 1);  // until killed
            ::_exit(0);
        }
        ::close(toParent[1]);
        ::close(toChild[0]);
        keepAlive = toChild[1];
        char text[32] = {};
        // The buffer is zeroed and one byte is kept back, so the text is terminated. A child that
        // dies early gives end of file, and granted stays 0.
        if (::read(toParent[0], text, sizeof text - 1) > 0)
            granted = std::stoul(text);
        ::close(toParent[0]);
    }
    ~OtherProcess() { end(); }
    // Waiting for the killed child reaps it, so its process number is really gone on return.
    // Setting pid to -1 lets the destructor call this again without effect.
    void end() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            ::close(keepAlive);
            pid = -1;
        }
    }

    pid_t pid = -1;
    int keepAlive = -1;
    std::size_t granted = 0;
};

TEST(WatchBudget, AUsersProcessesShareItAndWhatTheGoneHeldComesBack) {
    TemporaryFolder tree;
    const auto claims = tree.path("runtime/kelvara/inotify-claims");
    WatchBudget budget(claims, [] { return std::size_t{100}; });  // 75 for all of Kelvara

    EXPECT_EQ(budget.claim(1, 50), 50u);
    OtherProcess other(claims, 40);
    ASSERT_GT(other.pid, 0);
    EXPECT_EQ(other.granted, 25u) << "what this process's claim left";
    // The claim is replaced, not added to: 75 - 25 held by the other leaves 50, the same as
    // before.
    EXPECT_EQ(budget.claim(1, 75), 50u) << "and the other's claim stands";
    EXPECT_EQ(budget.claim(2, 10), 0u) << "a second holder of this process shares its claim";

    // A line of a process that is gone, or of a number that now runs another program (its
    // start time differs), is dropped; so is the other's line once it is killed.
    std::ofstream(claims, std::ios::app) << "999999999 1 40\n" << other.pid << " 7 40\n";
    // Had either added line counted, no more than 75 - 25 - 40 = 10 would have been granted.
    EXPECT_EQ(budget.claim(1, 75), 50u);
    other.end();
    EXPECT_EQ(budget.claim(1, 75), 75u);
    EXPECT_EQ(contentsOf(claims).find("999999999"), std::string::npos);

    // Giving all back leaves no line of this process.
    EXPECT_EQ(budget.claim(1, 0), 0u);
    EXPECT_EQ(contentsOf(claims), "");
    struct stat info {};
    ASSERT_EQ(::stat(claims.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(WatchBudget, AClaimsFileThatCannotBeUsedLeavesEachProcessTheBudget) {
    TemporaryFolder tree;
    // Neither path is a regular file: one is a pipe, the other a link whose target doesn't exist.
    ASSERT_EQ(::mkfifo(tree.path("fifo").c_str(), 0600), 0);
    std::filesystem::create_symlink(tree.path("elsewhere"), tree.path("link"));
    for (const char* name : {"fifo", "link"}) {
        WatchBudget budget(tree.path(name), [] { return std::size_t{100}; });
        EXPECT_EQ(budget.claim(1, 80), 75u) << name;
        EXPECT_EQ(budget.claim(2, 80), 0u) << name;
    }
    // Following the link to create the claims file would have made its target.
    EXPECT_FALSE(std::filesystem::exists(tree.path("elsewhere")));
    // Without a known allowance there is no budget.
    WatchBudget unknown(tree.path("claims"), [] { return std::size_t{0}; });
    EXPECT_EQ(unknown.claim(1, 1'000'000), 1'000'000u);
}

TEST(WatchBudget, TheAllowanceIsTheUserNamespacesWhereItSetsOne) {
    struct Case {
        const char* inNamespace;  // sys/user/max_inotify_watches, or none
        const char* global;       // sys/fs/inotify/max_user_watches, or none
        std::size_t expected;
    };
    // With two numbers the smaller one counts, whichever file it is in. Text that isn't a number
    // is passed over like a missing file, and with neither file the result is 0, which means
    // unknown.
    const Case cases[] = {
        {"10000\n", "206309\n", 10000}, {"206309\n", "8192\n", 8192},
        {nullptr, "8192\n", 8192},      {"10000\n", nullptr, 10000},
        {nullptr, nullptr, 0},          {"garbage", "524288\n", 524288},
    };
    for (const Case& c : cases) {
        TemporaryFolder proc;
        if (c.inNamespace)
            proc.write("sys/user/max_inotify_watches", c.inNamespace);
        if (c.global)
            proc.write("sys/fs/inotify/max_user_watches", c.global);
        EXPECT_EQ(WatchBudget::userAllowance(proc.root()), c.expected)
            << (c.inNamespace ? c.inNamespace : "-") << " " << (c.global ? c.global : "-");
    }
}

}  // namespace
}  // namespace kelvara
