/*
 * Runs Files against real files in temporary folders, mostly with links, FIFOs, folders and
 * oversized files standing where a plain file is expected. Each test builds its tree, calls Files
 * and then looks at the disk through contents, names and modeOf, which don't go through Files and
 * so check its results independently. Planted adds a file outside the working folder whose text
 * must survive calls made on links to it. Several tests change the umask, which belongs to the
 * whole process, and restore it before any assertion that could end the test early. A few steps
 * depend on whether the tests run as root.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "Files.hpp"
#include "TemporaryFolder.hpp"

namespace kelvara {
namespace {

namespace fs = std::filesystem;

// Opens through links, so on a link it gives the target's text. A file that can't be opened gives
// an empty string, just as an empty file does; compare with non-empty text to prove that a file
// exists.
std::string contents(const fs::path& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Lists one level only, by last path component. The set hides the unspecified order of
// directory_iterator, and comparing the whole set also catches leftover files that no test knows
// by name.
std::set<std::string> names(const fs::path& folder) {
    std::set<std::string> out;
    for (const auto& entry : fs::directory_iterator(folder))
        out.insert(entry.path().filename());
    return out;
}

// Uses lstat, so a link reports its own mode and not its target's. The mask drops the file type
// and keeps the permission, setuid, setgid and sticky bits. When lstat fails, the zeroed struct
// makes the result 0, beside the recorded failure.
mode_t modeOf(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// Another user's file that a link planted in a shared folder points at.
struct Planted {
    test::TemporaryFolder folder;
    // The initializer calls folder, so folder must stay declared above: members are initialized in
    // declaration order.
    fs::path victim = folder.write("victim/data", "the victim's\n");
};

TEST(Files, ReadsOnlyRegularFilesAndNeverThroughALinkOrAFifo) {
    Planted planted;
    const auto& folder = planted.folder;
    folder.write("state/ours", "ours\n");
    fs::create_symlink(planted.victim, folder.path("state/link"));
    ASSERT_EQ(::mkfifo(folder.path("state/fifo").c_str(), 0600), 0);
    fs::create_directory(folder.path("state/folder"));
    // 100 bytes is one more than the limit of 99 used in the cases and exactly the limit of 100
    // used further down, so the two reads pin the limit as inclusive.
    folder.write("state/large", std::string(100, 'x'));

    struct Case {
        const char* name;
        std::error_code error;
    };
    const Case cases[] = {
        {"state/link", std::make_error_code(std::errc::too_many_symbolic_link_levels)},
        {"state/fifo", Files::Error::notRegularFile},  // no writer: would block without care
        {"state/folder", Files::Error::notRegularFile},
        {"state/missing", std::make_error_code(std::errc::no_such_file_or_directory)},
        {"state/large", Files::Error::tooLarge},
    };
    for (const auto& c : cases) {
        // A fresh code for each case, so that one left by the case before can't satisfy the
        // comparison.
        std::error_code error;
        EXPECT_FALSE(Files::read(folder.path(c.name), 99, error)) << c.name;
        EXPECT_EQ(error, c.error) << c.name << ": " << error.message();
    }
    std::error_code error;
    EXPECT_EQ(Files::read(folder.path("state/ours"), 99, error), "ours\n");
    EXPECT_FALSE(error);
    EXPECT_EQ(Files::read(folder.path("state/large"), 100, error)->size(), 100u);
    // A device (a terminal would block on its carrier) is not a file either.
    EXPECT_FALSE(Files::openForReading("/dev/null", error));
    EXPECT_EQ(error, Files::Error::notRegularFile);
    EXPECT_EQ(Files::make_error_code(Files::Error::notRegularFile).message(), "not a regular file");
}

TEST(Files, OpensForUpdateCreatingAPrivateFileButNoLinkOrFifo) {
    Planted planted;
    const auto& folder = planted.folder;
    fs::create_directory(folder.path("state"));
    fs::create_symlink(planted.victim, folder.path("state/lock-link"));
    // The target's folder exists but the target doesn't, so an open that creates files and follows
    // links would make victim/created.
    fs::create_symlink(folder.path("victim/created"), folder.path("state/dangling"));
    ASSERT_EQ(::mkfifo(folder.path("state/fifo").c_str(), 0600), 0);

    std::error_code error;
    EXPECT_FALSE(Files::openForUpdate(folder.path("state/lock-link"), error));
    EXPECT_EQ(error, std::errc::too_many_symbolic_link_levels);
    EXPECT_FALSE(Files::openForUpdate(folder.path("state/dangling"), error));
    EXPECT_FALSE(fs::exists(folder.path("victim/created")));
    EXPECT_FALSE(Files::openForUpdate(folder.path("state/fifo"), error));
    EXPECT_EQ(error, Files::Error::notRegularFile);

    // With no umask, the 0600 checked below can only come from the mode the call asks for; the
    // usual 022 could hide a wider one.
    const auto umask = ::umask(0);
    auto lock = Files::openForUpdate(folder.path("state/lock"), error);
    ::umask(umask);
    EXPECT_TRUE(lock) << error.message();
    EXPECT_EQ(modeOf(folder.path("state/lock")), 0600);
    EXPECT_EQ(contents(planted.victim), "the victim's\n");
}

TEST(Files, ReplacesThroughAFreshPrivateFileNeverThroughAPlantedOne) {
    Planted planted;
    const auto& folder = planted.folder;
    const fs::path state = folder.path("state");
    fs::create_directory(state);
    // Links under the old fixed temporary name and at the file itself, both at the victim.
    fs::create_symlink(planted.victim, state / "bar.txt.tmp");
    fs::create_symlink(planted.victim, state / "bar.txt");

    const auto umask = ::umask(0);
    const std::error_code error = Files::replace(state / "bar.txt", "line\n");
    ::umask(umask);
    ASSERT_FALSE(error) << error.message();
    EXPECT_EQ(contents(planted.victim), "the victim's\n");
    EXPECT_FALSE(fs::is_symlink(state / "bar.txt"));  // the link was replaced, not followed
    EXPECT_EQ(contents(state / "bar.txt"), "line\n");
    EXPECT_EQ(modeOf(state / "bar.txt"), 0600);
    // The planted temporary link is still there, unused, and no other name was left beside it.
    EXPECT_EQ(names(state), (std::set<std::string>{"bar.txt", "bar.txt.tmp"}));

    // Replacing again, synced, changes the contents and leaves no temporary file.
    EXPECT_FALSE(Files::replace(state / "bar.txt", "two\n", {.mode = 0644, .sync = true}));
    EXPECT_EQ(contents(state / "bar.txt"), "two\n");
    EXPECT_EQ(names(state), (std::set<std::string>{"bar.txt", "bar.txt.tmp"}));
}

// Only where told (settings in a dotfiles folder): a chain of links, relative ones taken
// from their own folder, is followed to the file it ends at, which is replaced in place.
TEST(Files, FollowsLinksOnlyWhenTold) {
    test::TemporaryFolder folder;
    const fs::path real = folder.write("dotfiles/settings.json", "old");
    fs::create_directories(folder.path("config"));
    // Relative to config/, this leads to dotfiles/settings.json; taken from the working directory
    // it would lead elsewhere. The full chain is defaults.json, middle, settings.json.
    fs::create_symlink("../dotfiles/settings.json", folder.path("config/middle"));
    fs::create_symlink("middle", folder.path("config/defaults.json"));
    const fs::path linked = folder.path("config/defaults.json");

    std::error_code error;
    EXPECT_FALSE(Files::read(linked, 99, error));
    EXPECT_EQ(Files::read(linked, 99, error, Files::Links::follow), "old");
    EXPECT_FALSE(Files::replace(linked, "new", {.links = Files::Links::follow}));
    EXPECT_TRUE(fs::is_symlink(linked));
    EXPECT_EQ(contents(real), "new");
    // Lists the target's folder, where a temporary file made beside the real file would show up.
    EXPECT_EQ(names(folder.path("dotfiles")), std::set<std::string>{"settings.json"});

    // A dangling link gets its file; a loop is refused.
    fs::create_symlink("../dotfiles/later.json", folder.path("config/later"));
    EXPECT_FALSE(Files::replace(folder.path("config/later"), "x", {.links = Files::Links::follow}));
    EXPECT_EQ(contents(folder.path("dotfiles/later.json")), "x");
    fs::create_symlink("loop", folder.path("config/loop"));
    EXPECT_EQ(Files::replace(folder.path("config/loop"), "x", {.links = Files::Links::follow}),
              std::errc::too_many_symbolic_link_levels);
}

TEST(Files, ReplaceFailsWithAReasonAndLeavesNothingBehind) {
    test::TemporaryFolder folder;
    fs::create_directories(folder.path("state/taken"));
    EXPECT_EQ(Files::replace(folder.path("missing/file"), "x"),
              std::errc::no_such_file_or_directory);
    EXPECT_EQ(Files::replace(folder.path("state/taken"), "x"), std::errc::is_a_directory);
    // Shows that the failed replacement of a folder left no temporary file next to it.
    EXPECT_EQ(names(folder.path("state")), std::set<std::string>{"taken"});
    // Root passes permission checks, so the refusal can only be seen as another user.
    if (::geteuid() != 0) {
        fs::permissions(folder.path("state"), fs::perms::owner_read | fs::perms::owner_exec);
        EXPECT_EQ(Files::replace(folder.path("state/file"), "x"), std::errc::permission_denied);
        // Without write permission on the folder, its entries couldn't be removed when the test
        // cleans up.
        fs::permissions(folder.path("state"), fs::perms::owner_all);
    }
}

TEST(Files, SetsAsideUnderAFreeNameWithItsCompanions) {
    test::TemporaryFolder folder;
    const fs::path file = folder.write("state/history", "damaged");
    folder.write("state/history-wal", "its log");
    // Takes the first name that would be tried, so the file must go to history.corrupt.1.
    folder.write("state/history.corrupt", "an earlier copy");

    std::error_code error;
    auto aside = Files::setAside(file, error, {"-wal"});
    ASSERT_TRUE(aside) << error.message();
    EXPECT_EQ(*aside, folder.path("state/history.corrupt.1"));
    EXPECT_EQ(contents(*aside), "damaged");
    // The companion's suffix follows the new name, so the log still pairs with its file by name.
    EXPECT_EQ(contents(folder.path("state/history.corrupt.1-wal")), "its log");
    EXPECT_EQ(contents(folder.path("state/history.corrupt")), "an earlier copy");
    EXPECT_FALSE(fs::exists(file));

    // A link is moved as the link it is; a missing file needs no moving.
    fs::create_symlink("/nowhere", file);
    // Both .corrupt and .corrupt.1 are taken by now, hence .2. The link's target doesn't exist, so
    // a check that follows links would take the file for missing.
    EXPECT_EQ(Files::setAside(file, error), folder.path("state/history.corrupt.2"));
    EXPECT_TRUE(fs::is_symlink(folder.path("state/history.corrupt.2")));
    // Nothing to move is a success: an empty path with no error, as distinct from an empty
    // optional.
    EXPECT_EQ(Files::setAside(file, error), fs::path());
    EXPECT_FALSE(error);
}

TEST(Files, MakesPrivateFoldersAndTightensOnlyItsOwn) {
    test::TemporaryFolder folder;
    // Under 022 a plainly created folder would get 0755, so 0700 shows that the call sets the mode
    // itself, for the parents it creates too.
    const auto umask = ::umask(022);
    EXPECT_FALSE(Files::makePrivateFolder(folder.path("a/b/kelvara")));
    EXPECT_EQ(modeOf(folder.path("a")), 0700);
    EXPECT_EQ(modeOf(folder.path("a/b/kelvara")), 0700);

    fs::create_directories(folder.path("shared/kelvara"));
    ::chmod(folder.path("shared").c_str(), 0755);
    ::chmod(folder.path("shared/kelvara").c_str(), 0755);
    EXPECT_FALSE(Files::makePrivateFolder(folder.path("shared/kelvara")));
    ::umask(umask);
    EXPECT_EQ(modeOf(folder.path("shared/kelvara")), 0700);
    // The parent existed before the call, so its mode stays; only the named folder is tightened.
    EXPECT_EQ(modeOf(folder.path("shared")), 0755);
    folder.write("file", "");
    EXPECT_EQ(Files::makePrivateFolder(folder.path("file")), std::errc::not_a_directory);

    // Another user's folder, made first where others may write: refused, left as it is.
    if (::geteuid() == 0) {
        fs::create_directories(folder.path("planted/kelvara"));
        ::chmod(folder.path("planted/kelvara").c_str(), 0777);
        // Giving a folder away takes root, hence the condition. Any owner other than the test's
        // own user would serve.
        ASSERT_EQ(::chown(folder.path("planted/kelvara").c_str(), 65534, 65534), 0);
        EXPECT_EQ(Files::makePrivateFolder(folder.path("planted/kelvara")),
                  std::errc::permission_denied);
        EXPECT_EQ(modeOf(folder.path("planted/kelvara")), 0777);
    }
}

}  // namespace
}  // namespace kelvara
