#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "LogReader.hpp"
#include "MarkerSearch.hpp"
#include "TemporaryFolder.hpp"

namespace kelvara {
namespace {

using test::joinLines;
using test::TemporaryFolder;

// What one read handed on, and whether it reported a restart first.
struct Read {
    std::vector<std::string> lines;
    int restarts = 0;
    bool restartCameFirst = true;
};

Read readOnce(LogReader& reader, const std::filesystem::path& file, std::string_view key = "k") {
    Read result;
    reader.read(
        file, key,
        [&] {
            ++result.restarts;
            result.restartCameFirst = result.lines.empty();
        },
        [&](std::string_view line) { result.lines.emplace_back(line); });
    return result;
}

using Lines = std::vector<std::string>;

TEST(LogReader, HandsOnMarkedCompleteLinesOnceAndHoldsBackThePartialOne) {
    TemporaryFolder tree;
    LogReader reader("\"usage\"");
    const std::string complete = "{\"usage\":1}\n{\"other\":2}\n\n\n{\"usage\":3}\r\n";
    auto file = tree.write("a.jsonl", complete + "{\"usage\":");

    auto first = readOnce(reader, file);
    EXPECT_EQ(first.lines, (Lines{"{\"usage\":1}", "{\"usage\":3}\r"}));
    EXPECT_EQ(reader.offset("k"), complete.size());

    EXPECT_TRUE(readOnce(reader, file).lines.empty());  // nothing new: no line twice

    tree.append("a.jsonl", "4}\n{\"usage\":5}\n");
    EXPECT_EQ(readOnce(reader, file).lines, (Lines{"{\"usage\":4}", "{\"usage\":5}"}));
    EXPECT_EQ(reader.offset("k"), std::filesystem::file_size(file));
}

TEST(LogReader, BlankLinesAndUnmarkedLinesMoveTheOffsetWithoutBeingHandedOn) {
    TemporaryFolder tree;
    LogReader reader("\"usage\"");
    auto file = tree.write("blank.jsonl", "\n\n\n\n");
    EXPECT_TRUE(readOnce(reader, file).lines.empty());
    EXPECT_EQ(reader.offset("k"), 4u);

    // An empty marker is in every line; blank lines are still dropped.
    LogReader everything("");
    tree.write("mixed.jsonl", "a\n\nb\n");
    EXPECT_EQ(readOnce(everything, tree.path("mixed.jsonl")).lines, (Lines{"a", "b"}));
}

TEST(LogReader, JoinsALineLongerThanAChunk) {
    TemporaryFolder tree;
    LogReader reader("\"usage\"");
    std::string longLine =
        "{\"usage\":\"" + std::string(LogReader::chunkSize * 2 + 12345, 'x') + "\"}";
    auto file = tree.write("long.jsonl", longLine);  // no newline yet

    EXPECT_TRUE(readOnce(reader, file).lines.empty());
    EXPECT_EQ(reader.offset("k"), 0u);

    tree.append("long.jsonl", "\n{\"usage\":2}\n");
    auto read = readOnce(reader, file);
    ASSERT_EQ(read.lines.size(), 2u);
    EXPECT_EQ(read.lines[0], longLine);
    EXPECT_EQ(read.lines[1], "{\"usage\":2}");
}

// Lines of every length around the chunk boundaries, markers anywhere in them (also split
// over two lines, which must not count): the reader must agree with a plain split.
TEST(LogReader, AgreesWithAPlainSplitAcrossChunkBoundaries) {
    // With a second marker, a line with either (or both) is handed on once.
    for (const std::string orMarker : {"", "\"cost-state\""}) {
        TemporaryFolder tree;
        std::mt19937_64 random(7);
        const std::string marker = "\"token_count\"";
        std::string content;
        while (content.size() < std::max(LogReader::chunkSize * 3, std::size_t{12} << 20)) {
            std::size_t length = random() % 64 == 0 ? random() % 300000 : random() % 200;
            std::string line;
            while (line.size() < length) {
                switch (random() % 9) {
                    case 0:
                        line += marker;
                        break;
                    case 1:
                        line += "\"token_";
                        break;  // a marker's beginning
                    case 2:
                        line += "count\"";
                        break;  // and its end
                    case 3:
                        line += std::string(random() % 40, '"');
                        break;
                    case 4:
                        line += '\r';
                        break;
                    case 5:
                        line += '\0';
                        break;
                    case 6:
                        line += random() % 4 == 0 ? "\"cost-state\"" : "\"cost-";
                        break;
                    default:
                        line += std::string(random() % 64, static_cast<char>('a' + random() % 26));
                }
            }
            content += line;
            content += random() % 10 == 0 ? "\n\n" : "\n";
        }
        auto file = tree.write("mixed.jsonl", content);

        Lines expected;
        for (std::size_t start = 0; start < content.size();) {
            std::size_t end = content.find('\n', start);
            std::string line = content.substr(start, end - start);
            if (line.find(marker) != std::string::npos ||
                (!orMarker.empty() && line.find(orMarker) != std::string::npos)) {
                expected.push_back(line);
            }
            start = end + 1;
        }
        ASSERT_GT(expected.size(), 1000u);
        LogReader reader(marker, orMarker, ReadMode::incremental);
        auto read = readOnce(reader, file);
        EXPECT_EQ(read.lines.size(), expected.size()) << orMarker;
        EXPECT_TRUE(read.lines == expected) << orMarker;
        EXPECT_EQ(reader.offset("k"), content.size());
    }
}

// Every vector width must find exactly what a plain search finds, also for a marker that
// ends on the last byte of the block or straddles the steps.
TEST(MarkerSearch, EveryImplementationAgreesWithAPlainSearch) {
    std::mt19937_64 random(3);
    for (const std::string marker : {"\"usage\"", "\"token_count\"", "abc"}) {
        std::string block(1000, 'x');
        for (std::size_t i = 0; i < block.size(); ++i) {
            if (random() % 5 == 0)
                block[i] = marker[random() % marker.size()];
        }
        for (std::size_t at = 0; at + marker.size() <= block.size(); at += 1 + random() % 90) {
            block.replace(at, marker.size(), marker);
        }
        block.replace(block.size() - marker.size(), marker.size(), marker);
        for (const auto& implementation : MarkerSearch::implementations()) {
            MarkerSearch search(marker, implementation.find);
            for (std::size_t from = 0; from < block.size(); ++from) {
                const char* begin = block.data() + from;
                const char* end = block.data() + block.size();
                const char* expected = static_cast<const char*>(
                    ::memmem(begin, end - begin, marker.data(), marker.size()));
                ASSERT_EQ(search.find(begin, end), expected)
                    << implementation.name << " " << marker << " from " << from;
            }
        }
    }
}

// Searching for either of two markers in one pass finds the first of both plain searches.
TEST(MarkerSearch, EveryImplementationFindsTheFirstOfTwoMarkers) {
    std::mt19937_64 random(5);
    const std::pair<std::string, std::string> pairs[] = {
        {"\"usage\"", "\"cost-state\""}, {"\"cost-state\"", "\"usage\""}, {"abc", "abd"}};
    for (const auto& [marker, orMarker] : pairs) {
        const std::string both = marker + orMarker;
        std::string block(1000, 'x');
        for (std::size_t i = 0; i < block.size(); ++i) {
            if (random() % 4 == 0)
                block[i] = both[random() % both.size()];
        }
        for (std::size_t at = 0; at + 12 <= block.size(); at += 1 + random() % 120) {
            const std::string& which = random() % 2 == 0 ? marker : orMarker;
            block.replace(at, which.size(), which);
        }
        block.replace(block.size() - orMarker.size(), orMarker.size(), orMarker);
        auto plain = [&](const std::string& m, const char* begin, const char* end) {
            return static_cast<const char*>(::memmem(begin, end - begin, m.data(), m.size()));
        };
        for (const auto& implementation : MarkerSearch::implementations()) {
            MarkerSearch search(marker, orMarker, implementation.findEither);
            for (std::size_t from = 0; from < block.size(); ++from) {
                const char* begin = block.data() + from;
                const char* end = block.data() + block.size();
                const char* a = plain(marker, begin, end);
                const char* b = plain(orMarker, begin, end);
                const char* expected = a == nullptr ? b : b == nullptr ? a : std::min(a, b);
                ASSERT_EQ(search.find(begin, end), expected)
                    << implementation.name << " " << marker << " " << orMarker << " from " << from;
            }
        }
    }
}

TEST(LogReader, AShorterOrRewrittenFileIsReadAgainFromTheStartAfterRestarted) {
    struct Case {
        const char* name;
        std::string before;
        std::string after;
        Lines lines;
        int restarts;
    };
    const Case cases[] = {
        {"truncated and rewritten", joinLines({"u1", "u2", "u3"}), joinLines({"u9"}), {"u9"}, 1},
        {"truncated to nothing", joinLines({"u1", "u2"}), "", {}, 1},
        // Longer, but the bytes before where reading stopped are others: rewritten.
        {"rewritten longer", joinLines({"u1"}), joinLines({"u0", "u2"}), {"u0", "u2"}, 1},
        {"appended", joinLines({"u1"}), joinLines({"u1", "u2"}), {"u2"}, 0},
    };
    for (const auto& c : cases) {
        TemporaryFolder tree;
        LogReader reader("u");
        auto file = tree.write("f.jsonl", c.before);
        readOnce(reader, file);
        tree.write("f.jsonl", c.after);
        auto read = readOnce(reader, file);
        EXPECT_EQ(read.lines, c.lines) << c.name;
        EXPECT_EQ(read.restarts, c.restarts) << c.name;
        EXPECT_TRUE(read.restartCameFirst) << c.name;
        EXPECT_EQ(reader.offset("k"), c.after.size()) << c.name;
    }
}

// Sets the file's modification time a second back, as a file written a while ago: a
// rewrite right after must show in the time stamp, whose granularity is coarse.
void backdate(const std::filesystem::path& file) {
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    timespec times[2] = {info.st_atim, info.st_mtim};
    times[1].tv_sec -= 1;
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

TEST(LogReader, NewContentIsReadFromItsStartEvenAtTheSameSize) {
    enum class How { inPlace, renamedOver, inPlaceAtOnce, inPlaceKeepingItsTime };
    struct Case {
        const char* name;
        How how;
        std::string after;
    };
    const Case cases[] = {
        {"rewritten in place, same size", How::inPlace, joinLines({"u8", "u9"})},
        {"renamed over, same size", How::renamedOver, joinLines({"u8", "u9"})},
        {"renamed over, longer", How::renamedOver, joinLines({"u7", "u8", "u9"})},
        // In the same tick of the file system's clock as the read: its status may not
        // change at all, its bytes do.
        {"rewritten in place, same size, right after the read", How::inPlaceAtOnce,
         joinLines({"u8", "u9"})},
        // The modification time set back to what it was (as a copy keeping times does).
        {"rewritten in place, same size, its time kept", How::inPlaceKeepingItsTime,
         joinLines({"u8", "u9"})},
    };
    for (const auto& c : cases) {
        TemporaryFolder tree;
        LogReader reader("u");
        auto file = tree.write("f.jsonl", joinLines({"u1", "u2"}));
        if (c.how != How::inPlaceAtOnce)
            backdate(file);
        struct stat before {};
        ASSERT_EQ(::stat(file.c_str(), &before), 0);
        EXPECT_EQ(readOnce(reader, file).lines, (Lines{"u1", "u2"})) << c.name;
        if (c.how == How::renamedOver) {
            std::filesystem::rename(tree.write("new.jsonl", c.after), file);
        } else {
            tree.write("f.jsonl", c.after);
        }
        if (c.how == How::inPlaceKeepingItsTime) {
            timespec times[2] = {before.st_atim, before.st_mtim};
            ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
        }
        auto read = readOnce(reader, file);
        EXPECT_EQ(read.restarts, 1) << c.name;
        std::string handedOn;
        for (const auto& line : read.lines)
            handedOn += line + "\n";
        EXPECT_EQ(handedOn, c.after) << c.name;
        EXPECT_TRUE(readOnce(reader, file).lines.empty()) << c.name;  // and once only
    }
}

// A change of its status alone (its mode, a link to it) is no new content: the file is not
// read again, and what is appended later is read on from where reading stopped.
TEST(LogReader, AChangeOfStatusAloneIsNoNewContent) {
    TemporaryFolder tree;
    LogReader reader("u");
    auto file = tree.write("f.jsonl", joinLines({"u1", "u2"}));
    backdate(file);
    EXPECT_EQ(readOnce(reader, file).lines, (Lines{"u1", "u2"}));
    ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
    std::filesystem::create_hard_link(file, tree.path("link.jsonl"));
    auto read = readOnce(reader, file);
    EXPECT_EQ(read.restarts, 0);
    EXPECT_TRUE(read.lines.empty());
    tree.append("f.jsonl", joinLines({"u3"}));
    EXPECT_EQ(readOnce(reader, file).lines, (Lines{"u3"}));
}

TEST(LogReader, AByteOrderMarkIsNotPartOfTheFirstLine) {
    TemporaryFolder tree;
    LogReader reader("{");
    auto file = tree.write("bom.jsonl", "\xEF\xBB\xBF{\"a\":1}\n\xEF\xBB\xBF{\"b\":2}\n");
    EXPECT_EQ(readOnce(reader, file).lines,
              (Lines{"{\"a\":1}", "\xEF\xBB\xBF{\"b\":2}"}));  // only the file's start
    EXPECT_EQ(reader.offset("k"), std::filesystem::file_size(file));
}

// A sparse file stands for gigabytes without a newline: its holes read as zeros.
TEST(LogReader, ALineLongerThanTheLimitIsSkippedToItsNewlineAndSaidOnce) {
    TemporaryFolder tree;
    LogReader reader("u");
    auto file = tree.write("huge.jsonl", "u1\n");
    const auto hugeEnd = 3 + LogReader::longestLine + (1 << 20);
    std::filesystem::resize_file(file, hugeEnd);

    ::testing::internal::CaptureStderr();
    EXPECT_EQ(readOnce(reader, file).lines, (Lines{"u1"}));  // the huge line is not complete
    EXPECT_TRUE(readOnce(reader, file).lines.empty());
    std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("huge.jsonl: the line at byte 3 is longer than 64 MiB"), std::string::npos)
        << said;
    EXPECT_EQ(said.find("skipped"), said.rfind("skipped")) << said;  // once

    // Its end and what follows: only the lines after it are handed on.
    ::testing::internal::CaptureStderr();
    tree.append("huge.jsonl", "u-end of the huge line\nu2\n");
    EXPECT_EQ(readOnce(reader, file).lines, (Lines{"u2"}));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(reader.offset("k"), std::filesystem::file_size(file));

    // A fresh read of the whole file agrees.
    LogReader fresh("u");
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(readOnce(fresh, file).lines, (Lines{"u1", "u2"}));
    ::testing::internal::GetCapturedStderr();
    EXPECT_LT(hugeEnd, std::filesystem::file_size(file));
}

TEST(LogReader, AFailureWhileHandingOnLosesNoLineAndRepeatsNone) {
    TemporaryFolder tree;
    LogReader reader("u");
    auto file = tree.write("f.jsonl", joinLines({"u1", "x", "u2", "u3"}));
    Lines seen;
    bool failed = false;
    auto each = [&](std::string_view line) {
        if (line == "u2" && !failed) {
            failed = true;
            throw std::runtime_error("out of memory");
        }
        seen.emplace_back(line);
    };
    EXPECT_THROW(reader.read(file, "k", each), std::runtime_error);
    EXPECT_EQ(seen, (Lines{"u1"}));
    reader.read(file, "k", each);
    EXPECT_EQ(seen, (Lines{"u1", "u2", "u3"}));
}

TEST(LogReader, WhatCannotBeReadChangesNothing) {
    TemporaryFolder tree;
    LogReader reader("u");

    // A new, empty file is not even opened: no offset is stored for it.
    EXPECT_TRUE(readOnce(reader, tree.write("empty.jsonl", ""), "empty").lines.empty());
    EXPECT_FALSE(reader.offset("empty"));

    // Missing files, folders, dangling links and pipes give nothing and never block.
    std::filesystem::create_directories(tree.path("folder.jsonl"));
    std::filesystem::create_symlink(tree.path("nowhere"), tree.path("dangling.jsonl"));
    ASSERT_EQ(::mkfifo(tree.path("pipe.jsonl").c_str(), 0644), 0);
    for (const char* name : {"missing.jsonl", "folder.jsonl", "dangling.jsonl", "pipe.jsonl"}) {
        EXPECT_TRUE(readOnce(reader, tree.path(name), name).lines.empty()) << name;
        EXPECT_FALSE(reader.offset(name)) << name;
    }

    // A file that disappears keeps its offset.
    auto file = tree.write("gone.jsonl", joinLines({"u1", "u2"}));
    readOnce(reader, file, "gone");
    std::filesystem::remove(file);
    EXPECT_TRUE(readOnce(reader, file, "gone").lines.empty());
    EXPECT_EQ(reader.offset("gone"), 6u);
    tree.write("gone.jsonl", joinLines({"u1", "u2"}));

    // A link to a log is read as the log itself.
    std::filesystem::create_symlink(file, tree.path("link.jsonl"));
    EXPECT_EQ(readOnce(reader, tree.path("link.jsonl"), "link").lines, (Lines{"u1", "u2"}));
}

TEST(LogReader, NeverWritesToTheLogs) {
    TemporaryFolder tree;
    auto file = tree.write("ro.jsonl", joinLines({"u1", "u2"}));
    ASSERT_EQ(::chmod(file.c_str(), 0444), 0);
    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    LogReader reader("u");
    EXPECT_EQ(readOnce(reader, file).lines.size(), 2u);
    struct stat after {};
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    EXPECT_EQ(after.st_size, before.st_size);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

// The positions' table keeps every key reachable as keys come and go (the table grows
// and closes the gaps a forgotten key leaves), and a merge keeps what it already had.
TEST(LogReader, PositionsStayFoundAsKeysComeAndGo) {
    LogReader::Positions positions;
    constexpr int keys = 5000;
    auto key = [](int i) { return "/home/u/.claude/projects/p" + std::to_string(i) + ".jsonl"; };
    for (int i = 0; i < keys; ++i)
        positions.insert(key(i)).offset = static_cast<std::uint64_t>(i) + 1;
    for (int i = 0; i < keys; i += 3)
        positions.erase(key(i));
    positions.erase("never there");
    EXPECT_EQ(positions.size(), static_cast<std::size_t>(keys - (keys + 2) / 3));
    for (int i = 0; i < keys; ++i) {
        const LogReader::Position* found = positions.find(key(i));
        if (i % 3 == 0) {
            EXPECT_EQ(found, nullptr) << i;
        } else {
            ASSERT_NE(found, nullptr) << i;
            EXPECT_EQ(found->offset, static_cast<std::uint64_t>(i) + 1) << i;
        }
    }

    LogReader::Positions other;
    other.insert(key(0)).offset = 7;   // new here
    other.insert(key(1)).offset = 99;  // this one has its own
    positions.merge(std::move(other));
    EXPECT_EQ(positions.find(key(0))->offset, 7u);
    EXPECT_EQ(positions.find(key(1))->offset, 2u);
    EXPECT_TRUE(other.empty());

    // Several tables at once, as the readers of a shared-out read hand theirs over.
    LogReader::Positions first;
    LogReader::Positions second;
    for (int i = keys; i < 2 * keys; ++i)
        (i % 2 == 0 ? first : second).insert(key(i)).offset = static_cast<std::uint64_t>(i) + 1;
    second.insert(key(2)).offset = 99;  // this one has its own
    positions.merge({&first, &second});
    EXPECT_TRUE(first.empty());
    EXPECT_TRUE(second.empty());
    EXPECT_EQ(positions.size(), static_cast<std::size_t>(2 * keys - (keys + 2) / 3 + 1));
    EXPECT_EQ(positions.find(key(2))->offset, 3u);
    EXPECT_EQ(positions.find(key(0))->offset, 7u);
    for (int i = keys; i < 2 * keys; ++i) {
        const LogReader::Position* found = positions.find(key(i));
        ASSERT_NE(found, nullptr) << i;
        EXPECT_EQ(found->offset, static_cast<std::uint64_t>(i) + 1) << i;
    }
    // The merged table is laid out as its own inserts would have: forgetting keys closes
    // the gaps without losing the others, the runs that went round past the end included.
    for (int i = keys; i < 2 * keys; i += 2)
        positions.erase(key(i));
    for (int i = keys; i < 2 * keys; ++i) {
        const LogReader::Position* found = positions.find(key(i));
        if (i % 2 == 0) {
            EXPECT_EQ(found, nullptr) << i;
        } else {
            ASSERT_NE(found, nullptr) << i;
            EXPECT_EQ(found->offset, static_cast<std::uint64_t>(i) + 1) << i;
        }
    }
}

// Tables taken over into an empty one at the fill that makes the new table's last run go
// round past its end: every key stays found once, with its own position.
TEST(LogReader, PositionsMergedFromManyTablesStayFound) {
    auto key = [](int i) { return "/home/u/.codex/sessions/r" + std::to_string(i) + ".jsonl"; };
    for (int keys : {54, 5000, 20000}) {
        std::vector<LogReader::Positions> tables(8);
        for (int i = 0; i < keys; ++i)
            tables[static_cast<std::size_t>(i) % 8].insert(key(i)).offset =
                static_cast<std::uint64_t>(i) + 1;
        LogReader::Positions positions;
        std::vector<LogReader::Positions*> others;
        for (auto& table : tables)
            others.push_back(&table);
        positions.merge(others);
        ASSERT_EQ(positions.size(), static_cast<std::size_t>(keys)) << keys;
        for (int i = 0; i < keys; ++i) {
            const LogReader::Position* found = positions.find(key(i));
            ASSERT_NE(found, nullptr) << keys << " " << i;
            EXPECT_EQ(found->offset, static_cast<std::uint64_t>(i) + 1) << keys << " " << i;
        }
        for (int i = 0; i < keys; i += 2)
            positions.erase(key(i));
        for (int i = 1; i < keys; i += 2)
            ASSERT_NE(positions.find(key(i)), nullptr) << keys << " " << i;
    }
}

}  // namespace
}  // namespace kelvara
