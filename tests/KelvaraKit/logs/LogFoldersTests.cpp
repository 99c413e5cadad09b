#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "LogFolders.hpp"
#include "TemporaryFolder.hpp"

namespace kelvara {
namespace {

using test::TemporaryFolder;

// The walk's files as paths, in its order.
std::vector<std::string> pathsOf(const LogFolders::Files& files) {
    std::vector<std::string> all;
    for (std::size_t i = 0; i < files.size(); ++i)
        all.push_back(files[i]);
    return all;
}

std::vector<std::string> walk(LogFolders& folders, const TemporaryFolder& tree) {
    std::vector<std::string> names;
    for (const auto& file : pathsOf(folders.files()))
        names.push_back(std::filesystem::path(file).lexically_relative(tree.root()).native());
    std::sort(names.begin(), names.end());
    return names;
}

// Dates every folder of the tree an hour back, as folders that have long been unchanged.
void age(const TemporaryFolder& tree) {
    const timespec anHourAgo[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
    ::utimensat(AT_FDCWD, tree.root().c_str(), anHourAgo, 0);
    for (const auto& item : std::filesystem::recursive_directory_iterator(tree.root())) {
        if (item.is_directory() && !item.is_symlink())
            ::utimensat(AT_FDCWD, item.path().c_str(), anHourAgo, 0);
    }
}

// Listings are kept between walks; whatever changed in between must still be seen, for
// folders that had long been unchanged and for ones listed right after a change.
TEST(LogFolders, AWalkSeesWhatChangedSinceThePreviousOne) {
    for (bool settled : {true, false}) {
        TemporaryFolder tree;
        tree.write("r/a/one.jsonl", "");
        tree.write("r/b/two.jsonl", "");
        LogFolders folders({tree.path("r")},
                           [](std::string_view name) { return name.ends_with(".jsonl"); });
        if (settled)
            age(tree);
        EXPECT_EQ(walk(folders, tree),
                  (std::vector<std::string>{"r/a/one.jsonl", "r/b/two.jsonl"}));
        EXPECT_EQ(walk(folders, tree),
                  (std::vector<std::string>{"r/a/one.jsonl", "r/b/two.jsonl"}));

        tree.write("r/a/three.jsonl", "");
        std::filesystem::remove(tree.path("r/b/two.jsonl"));
        tree.write("r/b/new/deep/four.jsonl", "");
        tree.write("r/b/skip.txt", "");
        EXPECT_EQ(walk(folders, tree), (std::vector<std::string>{"r/a/one.jsonl", "r/a/three.jsonl",
                                                                 "r/b/new/deep/four.jsonl"}))
            << settled;

        // A folder replaced by a link is no longer walked.
        std::filesystem::remove_all(tree.path("r/b"));
        std::filesystem::create_symlink(tree.path("r/a"), tree.path("r/b"));
        EXPECT_EQ(walk(folders, tree),
                  (std::vector<std::string>{"r/a/one.jsonl", "r/a/three.jsonl"}))
            << settled;
    }
}

// The files as listed, in their order.
std::vector<std::string> listed(LogFolders& folders, const TemporaryFolder& tree) {
    std::vector<std::string> names;
    for (const auto& file : pathsOf(folders.files()))
        names.push_back(std::filesystem::path(file).lexically_relative(tree.root()).native());
    return names;
}

TEST(LogFolders, EachRealFileOnceInNameOrderHoweverItIsReached) {
    TemporaryFolder tree;
    // Made in an order unlike the names', so that a listing in making order shows.
    for (const char* name : {"r/z.jsonl", "r/sub/b.jsonl", "r/m.jsonl", "r/a.jsonl", "r/c/d.jsonl",
                             "outside/x.jsonl"}) {
        tree.write(name, "");
    }
    std::filesystem::create_symlink(tree.path("r/a.jsonl"), tree.path("r/0-link-to-a.jsonl"));
    std::filesystem::create_hard_link(tree.path("r/m.jsonl"), tree.path("r/h.jsonl"));
    std::filesystem::create_symlink(tree.path("outside/x.jsonl"), tree.path("r/out.jsonl"));
    std::filesystem::create_symlink(tree.path("nowhere"), tree.path("r/dangling.jsonl"));
    // The second root leads to the first, as ~/.config/claude/projects may.
    std::filesystem::create_symlink(tree.path("r"), tree.path("second"));
    LogFolders folders({tree.path("r"), tree.path("second")},
                       [](std::string_view name) { return name.ends_with(".jsonl"); });

    const std::vector<std::string> expected{
        "r/a.jsonl",         // not its link, which sorts first
        "r/dangling.jsonl",  // leads nowhere: nothing to compare it with
        "r/h.jsonl",         // the first of two names of one file
        "r/out.jsonl",       // the only way to that file
        "r/z.jsonl",         // a folder's files, then its subfolders
        "r/c/d.jsonl",      "r/sub/b.jsonl"};
    age(tree);
    EXPECT_EQ(listed(folders, tree), expected);
    const auto generation = folders.generation();
    EXPECT_EQ(listed(folders, tree), expected);
    EXPECT_EQ(folders.generation(), generation);

    // A link that now leads elsewhere changes the list, though no walked folder changed.
    std::filesystem::remove(tree.path("outside/x.jsonl"));
    std::filesystem::create_symlink(tree.path("r/z.jsonl"), tree.path("outside/x.jsonl"));
    auto again = listed(folders, tree);
    EXPECT_NE(folders.generation(), generation);
    EXPECT_EQ(std::count(again.begin(), again.end(), "r/out.jsonl"), 0);
    EXPECT_EQ(again.size(), expected.size() - 1);
}

}  // namespace

// Walks with as many threads as a test asks for, on any machine.
struct LogFoldersTesting {
    static LogFolders make(std::vector<std::filesystem::path> roots, std::size_t threads) {
        LogFolders folders(std::move(roots),
                           [](std::string_view name) { return name.ends_with(".jsonl"); });
        folders.walkThreads_ = threads;
        return folders;
    }
    static std::size_t walkedOn(const LogFolders& folders) { return folders.walkedOn_; }
};

namespace {

// Folder names whose byte order is not the order a person or a locale would give.
constexpr std::string_view odd[] = {"b", "B",  "_b", "a.b", "a-b", "\xc3\xa9t\xc3\xa9",
                                    "Z", "10", "9"};

// The walk order of files: at the first name two paths differ in, a file of the folder
// there comes before its subfolders, and names go in byte order.
bool walkOrder(std::string_view a, std::string_view b) {
    for (;;) {
        const std::size_t endA = a.find('/'), endB = b.find('/');
        const std::string_view nameA = a.substr(0, endA), nameB = b.substr(0, endB);
        if (nameA != nameB || endA == std::string_view::npos || endB == std::string_view::npos) {
            const bool fileA = endA == std::string_view::npos,
                       fileB = endB == std::string_view::npos;
            return fileA != fileB ? fileA : nameA < nameB;
        }
        a.remove_prefix(endA + 1);
        b.remove_prefix(endB + 1);
    }
}

// A tree of a few hundred folders below "r", enough to be shared out: project folders with
// logs, session folders with logs, some of them with deeper folders, and files that are
// not logs. Gives the logs, each once, in walk order.
std::vector<std::string> makeTree(const TemporaryFolder& tree) {
    std::vector<std::string> logs{"r/top.jsonl"};
    for (int p = 0; p < 60; ++p) {
        const std::string project = "r/" + std::string(odd[p % std::size(odd)]) + "-" +
                                    std::to_string(p) + (p % 2 ? "X" : "x");
        logs.push_back(project + "/" + std::string(odd[(p + 3) % std::size(odd)]) + ".jsonl");
        for (int s = 0; s < p % 5; ++s) {
            const std::string session = project + "/" + std::string(odd[(p + s) % std::size(odd)]);
            logs.push_back(session + "/s" + std::to_string(s) + ".jsonl");
            if ((p + s) % 3 == 0)
                logs.push_back(session + "/deeper/" + std::string(odd[s]) + "/d.jsonl");
        }
        if (p % 7 == 0)
            tree.write(project + "/notes.txt", "");
        if (p % 11 == 0)
            std::filesystem::create_directories(tree.path(project + "/empty"));
    }
    for (const auto& log : logs)
        tree.write(log, "");
    std::sort(logs.begin(), logs.end(), walkOrder);
    return logs;
}

// A walk asked to stop ends before its next folder, in order or shared out, and the files
// stay as the last whole walk found them.
TEST(LogFolders, AStopEndsAWalkAndKeepsTheLastWholeOne) {
    for (std::size_t threads : {1, 4}) {
        TemporaryFolder tree;
        for (int i = 0; i < 40; ++i)
            tree.write("r/f" + std::to_string(i) + "/a.jsonl", "");
        auto folders = LogFoldersTesting::make({tree.path("r")}, threads);
        StopFlag stop;
        folders.setStop(&stop);
        const std::vector<std::string> before = listed(folders, tree);
        EXPECT_EQ(before.size(), 40u);
        const auto generation = folders.generation();
        tree.write("r/f0/b.jsonl", "");
        stop.request();
        EXPECT_THROW(folders.files(), Stopped) << threads;
        EXPECT_EQ(folders.generation(), generation) << threads;
        folders.setStop(nullptr);
        EXPECT_EQ(listed(folders, tree).size(), 41u) << threads;
    }
}

TEST(LogFolders, ASharedOutWalkGivesTheFilesAndFoldersOfAWalkInOrder) {
    TemporaryFolder tree;
    std::vector<std::string> expected = makeTree(tree);
    // Links: to a log of the tree (the log is kept), to a folder of the tree (not walked,
    // its logs once), to nowhere (kept where its name puts it).
    std::filesystem::create_symlink(tree.path(expected[5]), tree.path("r/B-1X/0-link.jsonl"));
    std::filesystem::create_symlink(tree.path("r/b-0x"), tree.path("r/_b-2x/_b/folder-link"));
    std::filesystem::create_symlink(tree.path("nowhere"), tree.path("r/a.b-3X/dangling.jsonl"));
    expected.push_back("r/a.b-3X/dangling.jsonl");
    std::sort(expected.begin(), expected.end(), walkOrder);
    age(tree);

    auto inOrder = LogFoldersTesting::make({tree.path("r")}, 1);
    auto shared = LogFoldersTesting::make({tree.path("r")}, 4);
    EXPECT_EQ(listed(inOrder, tree), expected);
    EXPECT_EQ(listed(shared, tree), expected);
    EXPECT_GT(LogFoldersTesting::walkedOn(shared), 1u);
    EXPECT_GT(shared.folders().size(), 200u);
    EXPECT_EQ(shared.folders(), inOrder.folders());
    EXPECT_TRUE(shared.listed(tree.path("r/a.b-3X").native()));
    EXPECT_FALSE(shared.listed(tree.path("r/_b-2x/_b/folder-link").native()));
    EXPECT_EQ(shared.files(), inOrder.files());
}

// However many ways lead to a folder, it is walked once, from the first of them.
TEST(LogFolders, ASharedOutWalkTakesEachFolderOnceFromTheFirstWayToIt) {
    TemporaryFolder tree;
    const std::vector<std::string> expected = makeTree(tree);
    std::filesystem::create_symlink(tree.path("r"), tree.path("to-r"));
    std::filesystem::create_symlink(tree.path("r/b-0x"), tree.path("to-project"));
    struct Case {
        const char* what;
        std::vector<std::string> roots;
        bool shared;  // no walk in order needed
    };
    const Case cases[] = {
        {"a root given twice", {"r", "r"}, false},
        {"a root that leads to another", {"r", "to-r"}, true},
        {"a root that leads into another", {"r", "to-project"}, false},
        {"a root within another", {"r", "r/b-0x"}, false},
    };
    for (const Case& c : cases) {
        std::vector<std::filesystem::path> roots;
        for (const auto& root : c.roots)
            roots.push_back(tree.path(root));
        auto inOrder = LogFoldersTesting::make(roots, 1);
        auto shared = LogFoldersTesting::make(roots, 4);
        EXPECT_EQ(listed(shared, tree), expected) << c.what;
        EXPECT_EQ(LogFoldersTesting::walkedOn(shared) > 1, c.shared) << c.what;
        EXPECT_EQ(listed(inOrder, tree), expected) << c.what;
        EXPECT_EQ(shared.folders(), inOrder.folders()) << c.what;
    }
    // A project that leads into the first root's tree, as the second root, comes after it.
    auto shared = LogFoldersTesting::make({tree.path("to-project"), tree.path("r")}, 4);
    const auto files = listed(shared, tree);
    ASSERT_EQ(files.size(), expected.size());
    EXPECT_TRUE(files.front().starts_with("to-project/")) << files.front();
    EXPECT_EQ(std::count_if(files.begin(), files.end(),
                            [](const std::string& f) { return f.starts_with("r/b-0x/"); }),
              0);
}

// A shared-out walk after changes sees them all, and keeps the listings of the folders
// that did not change: their text stays where it was.
TEST(LogFolders, ASharedOutWalkAfterChangesReadsOnlyTheFoldersThatChanged) {
    TemporaryFolder tree;
    std::vector<std::string> expected = makeTree(tree);
    // Listings are kept once their folders have been still for a while (status changes
    // included, so dating the folders back is not enough).
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    auto folders = LogFoldersTesting::make({tree.path("r")}, 4);
    ASSERT_EQ(listed(folders, tree), expected);
    const auto generation = folders.generation();
    auto textOf = [&](std::string_view folder) {
        const auto& files = folders.files();
        for (std::size_t i = 0; i < files.size(); ++i) {
            if (files.folder(i) == tree.path(folder).native())
                return files.folder(i).data();
        }
        return static_cast<const char*>(nullptr);
    };
    const char* unchanged = textOf("r/a-b-4x");
    ASSERT_NE(unchanged, nullptr);
    EXPECT_EQ(listed(folders, tree), expected);
    EXPECT_EQ(folders.generation(), generation);
    EXPECT_EQ(textOf("r/a-b-4x"), unchanged);

    const std::string deep = "r/Z-6x/Z/deeper/b";
    ASSERT_TRUE(std::filesystem::is_directory(tree.path(deep)));
    const char* before = textOf(deep);
    tree.write(deep + "/new.jsonl", "");
    expected.push_back(deep + "/new.jsonl");
    std::filesystem::remove_all(tree.path("r/B-19X"));
    std::erase_if(expected, [](const std::string& log) { return log.starts_with("r/B-19X/"); });
    std::sort(expected.begin(), expected.end(), walkOrder);

    EXPECT_EQ(listed(folders, tree), expected);
    EXPECT_GT(LogFoldersTesting::walkedOn(folders), 1u);
    EXPECT_NE(folders.generation(), generation);
    EXPECT_FALSE(folders.listed(tree.path("r/B-19X").native()));
    EXPECT_NE(textOf(deep), before);
    EXPECT_EQ(textOf("r/a-b-4x"), unchanged);
    auto inOrder = LogFoldersTesting::make({tree.path("r")}, 1);
    EXPECT_EQ(listed(inOrder, tree), expected);
    EXPECT_EQ(folders.folders(), inOrder.folders());
}

}  // namespace
}  // namespace kelvara
