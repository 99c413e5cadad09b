#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "LogFolders.hpp"
#include "TemporaryFolder.hpp"

namespace kelvara {
namespace {

using test::TemporaryFolder;

std::vector<std::string> walk(LogFolders& folders, const TemporaryFolder& tree) {
    std::vector<std::string> names;
    for (const auto& file : folders.files().paths())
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
    for (const auto& file : folders.files().paths())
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
}  // namespace kelvara
