/*
 * Checks OpenCodeSource against real SQLite files instead of canned results. A second connection
 * plays the tool: it writes rows whose JSON comes from small builders, the source under test
 * refreshes, and its entries are compared with ones built by hand. The builders and the expected
 * entries share the same model, folder and creation time, so a change to one needs the same change
 * in the other. What a write changes is looked for only after a further refresh.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "LogRoots.hpp"
#include "OpenCodeSource.hpp"
#include "SqliteDatabase.hpp"
#include "TemporaryFolder.hpp"

namespace kelvara {
namespace {

using test::TemporaryFolder;
namespace fs = std::filesystem;

constexpr std::int64_t t0 = 1798911838000;  // ms

// The tables OpenCode 1.19 and Kilo CLI 7.7 make, as far as this source reads them.
constexpr const char* schema = R"(
CREATE TABLE `session` (`id` text PRIMARY KEY, `project_id` text NOT NULL, `title` text NOT NULL);
CREATE TABLE `message` (
  `id` text PRIMARY KEY,
  `session_id` text NOT NULL,
  `time_created` integer NOT NULL,
  `time_updated` integer NOT NULL,
  `data` text NOT NULL,
  CONSTRAINT `fk_message_session_id_session_id_fk` FOREIGN KEY (`session_id`) REFERENCES `session`(`id`) ON DELETE CASCADE);
CREATE TABLE `part` (`id` text PRIMARY KEY, `message_id` text NOT NULL, `session_id` text NOT NULL,
  `time_created` integer NOT NULL, `time_updated` integer NOT NULL, `data` text NOT NULL);
)";

// A reply's data as the tool writes it: uncached input, output without the reasoning.
std::string assistant(std::int64_t created, long input, long output, long reasoning, long read,
                      long write, bool withTotal = true) {
    // The total is the sum of all five counts, so 1554, 48, 4, 640 and 0 give 2246. Leaving it out
    // makes a reply whose figures must come from the separate counts.
    std::string total =
        withTotal ? "\"total\":" + std::to_string(input + output + reasoning + read + write) + ","
                  : "";
    // The cache object puts write before read, the reverse of the parameters. The cwd and modelID
    // here are the folder and model that entry() expects.
    return "{\"parentID\":\"msg_2d78048730015GAVH1hoIFFI2U\",\"role\":\"assistant\",\"mode\":"
           "\"build\",\"agent\":\"build\",\"path\":{\"cwd\":\"/p\",\"root\":\"/p\"},\"cost\":0,"
           "\"tokens\":{" +
           total + "\"input\":" + std::to_string(input) + ",\"output\":" + std::to_string(output) +
           ",\"reasoning\":" + std::to_string(reasoning) +
           ",\"cache\":{\"write\":" + std::to_string(write) + ",\"read\":" + std::to_string(read) +
           "}},\"modelID\":\"chat-model\",\"providerID\":\"mockchat\",\"time\":{\"created\":" +
           std::to_string(created) + ",\"completed\":" + std::to_string(created + 430) +
           "},\"finish\":\"tool-calls\"}";
}

// This has a role and a model but no tokens, so such a row must add no entry and raise no notice.
std::string user(std::int64_t created) {
    return "{\"role\":\"user\",\"time\":{\"created\":" + std::to_string(created) +
           "},\"agent\":\"build\",\"model\":{\"providerID\":\"mockchat\",\"modelID\":\"chat-"
           "model\"}}";
}

// The tool's side: a database in WAL mode it keeps open while it writes, as the tool does.
class ToolDatabase {
public:
    // The schema has plain CREATE TABLE statements, so the path must not already hold these
    // tables. The parent folders are made first because SQLite creates a file but not its folders.
    explicit ToolDatabase(const fs::path& path) {
        fs::create_directories(path.parent_path());
        db_ = std::make_unique<SqliteDatabase>(path, SqliteDatabase::Mode::readWriteCreate);
        db_->value("PRAGMA journal_mode=WAL");
        db_->execute(schema);
    }
    void put(const std::string& id, const std::string& session, std::int64_t updated,
             const std::string& data) {
        // The one time fills both time columns on insert, but a conflict changes only time_updated
        // and data. A second put of msg_2 at t0 + 930 therefore leaves its time_created at t0 +
        // 500.
        db_->prepare(
               "INSERT INTO message VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT(id) DO UPDATE "
               "SET time_updated = ?4, data = ?5")
            .bind(1, id)
            .bind(2, session)
            .bind(3, updated)
            .bind(4, updated)
            .bind(5, data)
            .run();
    }
    void execute(const std::string& sql) { db_->execute(sql); }
    // Dropping the pointer ends the connection, and put and execute must not be called afterwards,
    // as they would go through a null pointer.
    void close() { db_.reset(); }

private:
    std::unique_ptr<SqliteDatabase> db_;
};

// The entry of a reply: uncached input, output with the reasoning, cache reads and writes.
UsageEntry entry(std::int64_t created, const char* session, long input, long output, long read,
                 long write = 0) {
    // Milliseconds become seconds here. The output passed in must already include the reasoning,
    // so 48 and 4 are given as 52.
    return UsageEntry(
        static_cast<double>(created) / 1000, SessionID(session),
        TokenCounts{.input = input, .cacheWrite5m = write, .cacheRead = read, .output = output},
        "chat-model", "/p");
}

TEST(OpenCodeSource, CountsEachReplyOnceAsItsRowIsUpdatedInPlace) {
    TemporaryFolder home;
    const fs::path database =
        logRoots(ToolID::openCode, home.root(), emptyEnvironment()).paths.at(0);
    ASSERT_EQ(database, home.path(".local/share/opencode/opencode.db"));
    OpenCodeSource source(OpenCodeSource::Variant::openCode, database);
    // Neither the database nor its folder exists yet, and a refresh in that state must simply
    // leave the entries empty.
    EXPECT_FALSE(source.isInstalled());
    source.refresh();
    EXPECT_TRUE(source.entries().empty());

    ToolDatabase tool(database);
    EXPECT_TRUE(source.isInstalled()) << "a tool installed while Kelvara runs appears";
    tool.put("msg_1", "ses_a", t0, user(t0));
    // A reply being streamed has zeros first, then its figures, in the same row.
    tool.put("msg_2", "ses_a", t0 + 500, assistant(t0 + 500, 0, 0, 0, 0, 0));
    source.refresh();
    EXPECT_TRUE(source.entries().empty());
    tool.put("msg_2", "ses_a", t0 + 930, assistant(t0 + 500, 1554, 48, 4, 640, 0));
    tool.put("msg_3", "ses_a", t0 + 930, assistant(t0 + 940, 11, 92, 0, 5404, 1148, false));
    // The entry of msg_2 carries the creation time in its data, t0 + 500, although the row was
    // updated at t0 + 930. The row of msg_3 has that same update time and no total.
    source.refresh();
    const std::vector<UsageEntry> expected{entry(t0 + 500, "ses_a", 1554, 52, 640),
                                           entry(t0 + 940, "ses_a", 11, 92, 5404, 1148)};
    EXPECT_EQ(source.entries(), expected);
    EXPECT_FALSE(source.limits(1e10)) << "OpenCode records no limits";

    // Nothing changed: no query at all.
    const std::size_t queries = source.queries();
    // The count was taken after the refresh that read the last change, so the comparison covers
    // the two idle refreshes alone.
    source.refresh();
    source.refresh();
    EXPECT_EQ(source.queries(), queries);

    // Updated again in the same millisecond as the newest row read.
    tool.put("msg_3", "ses_a", t0 + 930, assistant(t0 + 940, 11, 100, 0, 5404, 1148));
    // The output went from 92 to 100 while time_updated stayed at t0 + 930. A read that asked only
    // for rows later than the newest one seen would miss this.
    source.refresh();
    EXPECT_EQ(source.entries(), (std::vector<UsageEntry>{
                                    expected[0], entry(t0 + 940, "ses_a", 11, 100, 5404, 1148)}));

    // The tool quits and its log is checkpointed away: read-only, the database still reads.
    tool.put("msg_4", "ses_b", t0 + 2000, assistant(t0 + 2000, 100, 10, 0, 0, 0));
    tool.close();
    OpenCodeSource later(OpenCodeSource::Variant::openCode, database);
    later.refresh();
    EXPECT_EQ(later.entries().size(), 3u);
    // The long-lived source has followed every step and must now agree with one that read the
    // finished database in a single pass: msg_2, msg_3 and msg_4, without the user's msg_1.
    source.refresh();
    EXPECT_EQ(source.entries(), later.entries());
    EXPECT_TRUE(source.takeNotices().empty());
}

TEST(OpenCodeSource, DeletedSessionsAndReplacedDatabasesGiveTheFiguresOfAFreshRead) {
    TemporaryFolder home;
    const fs::path database = home.path("data/kilo/kilo.db");
    OpenCodeSource source(OpenCodeSource::Variant::kiloCli, database);
    {
        ToolDatabase tool(database);
        tool.put("msg_1", "ses_a", t0, assistant(t0, 100, 10, 0, 0, 0));
        tool.put("msg_2", "ses_b", t0 + 1, assistant(t0 + 1, 200, 20, 0, 0, 0));
        source.refresh();
        ASSERT_EQ(source.entries().size(), 2u);
        // A deletion leaves no row with a newer time_updated behind, so looking for recent updates
        // alone would keep counting msg_1.
        tool.execute("DELETE FROM message WHERE session_id = 'ses_a'");
        source.refresh();
        EXPECT_EQ(source.entries(), (std::vector<UsageEntry>{entry(t0 + 1, "ses_b", 200, 20, 0)}));
    }
    // Another database renamed over it.
    const fs::path other = home.path("data/other.db");
    {
        ToolDatabase tool(other);
        tool.put("msg_9", "ses_c", t0 + 5, assistant(t0 + 5, 300, 30, 0, 0, 0));
    }
    // The block above has closed its connection, the only one to that file, so SQLite has moved
    // the log into the main file and renaming that one file carries msg_9 along.
    fs::rename(other, database);
    // SQLite finds the log and shared memory files by the database's name, so any left from the
    // replaced database would be paired with the new one. Removing a file that is not there is no
    // error.
    fs::remove(fs::path(database.string() + "-wal"));
    fs::remove(fs::path(database.string() + "-shm"));
    source.refresh();
    // The entry of msg_2 must go too: merely adding the rows newer than t0 + 1 would leave both.
    EXPECT_EQ(source.entries(), (std::vector<UsageEntry>{entry(t0 + 5, "ses_c", 300, 30, 0)}));
}

TEST(OpenCodeSource, ADatabaseOfAnotherFormatIsNamedOnce) {
    TemporaryFolder home;
    const fs::path database = home.path("opencode/opencode.db");
    fs::create_directories(database.parent_path());
    {
        SqliteDatabase db(database, SqliteDatabase::Mode::readWriteCreate);
        // Its sessions, but messages kept elsewhere and otherwise.
        db.execute(
            "CREATE TABLE session (id text PRIMARY KEY);"
            "CREATE TABLE chat_message (id text, body text);");
    }
    OpenCodeSource source(OpenCodeSource::Variant::openCode, database);
    // Two refreshes meet the same missing message table, yet only one notice may come of them.
    source.refresh();
    source.refresh();
    auto notices = source.takeNotices();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0],
              "OpenCode wrote a database Kelvara does not understand: " + database.string());
    EXPECT_TRUE(source.entries().empty());

    // A row of another shape in the right table: the others still count.
    fs::remove(database);
    {
        // The earlier file had to be removed first, since its session table would make the schema
        // fail.
        ToolDatabase tool(database);
        tool.put("msg_1", "ses_a", t0, assistant(t0, 100, 10, 0, 0, 0));
        tool.put("msg_2", "ses_a", t0 + 1, "{\"role\":\"assistant\",\"usage\":{\"in\":5}}");
        tool.put("msg_3", "ses_a", t0 + 2, "not json");
    }
    OpenCodeSource again(OpenCodeSource::Variant::openCode, database);
    // Of the three rows, msg_2 is valid JSON without tokens and msg_3 is not JSON at all. Neither
    // may stop msg_1 from counting, and the two together give one notice, not one each.
    again.refresh();
    EXPECT_EQ(again.entries(), (std::vector<UsageEntry>{entry(t0, "ses_a", 100, 10, 0)}));
    notices = again.takeNotices();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0],
              "OpenCode wrote a message Kelvara does not understand: " + database.string());
}

}  // namespace
}  // namespace kelvara
