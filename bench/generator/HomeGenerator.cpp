/*
 * Writes a made-up home folder of Claude Code and Codex logs and records alongside which entries
 * and rate limits a reader must find in it. `generate` splits the byte budget over files, gives
 * each a start time and a pace, and hands it to one of two writers, which append JSON lines
 * through an `Output` and add to their own `Expected`. One `Random` is passed through everything,
 * so the order of draws decides all later content. A main session must be written and closed
 * before a fork is made of it, because the fork reads its file back.
 */
#include "HomeGenerator.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_set>

namespace kelvara::homegen {

namespace {

namespace fs = std::filesystem;

// splitmix64: small, fast and the same on every platform (unlike std's distributions).
class Random {
public:
    explicit Random(std::uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ULL + 0x1234567ULL) {}

    // A call moves the state by a fixed odd step, wrapping as unsigned arithmetic does, and mixes
    // a copy of it. The result depends on the seed and on how many draws came before, so a draw
    // added or removed anywhere changes what is generated after it.
    std::uint64_t next() {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }
    // 0 ..< n
    std::uint64_t below(std::uint64_t n) { return n == 0 ? 0 : next() % n; }
    // lo ... hi
    std::int64_t between(std::int64_t lo, std::int64_t hi) {
        // Both ends can be drawn: between(1, 4) takes 0 to 3 from `below` and adds 1. It needs lo
        // <= hi.
        return lo + static_cast<std::int64_t>(below(static_cast<std::uint64_t>(hi - lo + 1)));
    }
    // The top 53 bits, as many as a double holds exactly, are scaled by 2^-53. The result is at
    // least 0 and below 1, so chance(1) is always true and chance(0) never.
    double real() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
    bool chance(double p) { return real() < p; }

private:
    std::uint64_t state_;
};

// Text that needs no escaping beyond the "\n" sequences it carries, so any slice that does
// not end inside one of them is a valid JSON string body. No real user's content.
class Corpus {
public:
    // `scale` shortens every free text and encoded blob (homes of many small files).
    explicit Corpus(Random& random, double scale = 1) : scale_(scale) {
        static constexpr const char* syllables[] = {
            "ka", "lo",  "mi", "ne", "ru", "sa", "to", "vi", "de", "fo",  "gu",  "ha",  "ji",
            "pe", "qua", "ri", "su", "te", "wo", "xe", "ya", "zo", "bel", "cor", "dan", "fir"};
        // At least 256 KB of words is made once and texts are slices of it, which spares a draw
        // per character. Of 40 separators, on average one is a full stop, one a comma and one an
        // escaped line break.
        while (text_.size() < (256 << 10)) {
            int length = static_cast<int>(random.between(1, 4));
            for (int i = 0; i < length; ++i)
                text_ += syllables[random.below(std::size(syllables))];
            std::uint64_t r = random.below(40);
            text_ += r == 0 ? ". " : r == 1 ? ", " : r == 2 ? "\\n" : " ";
        }
        static constexpr char alphabet[] =
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        base64_.resize(1 << 20);
        for (char& c : base64_)
            c = alphabet[random.below(64)];
    }

    // The view points into the corpus and is valid while the corpus lives, as nothing changes its
    // strings after the constructor. The length is an upper bound: scaling, the cap at half the
    // source and a dropped backslash can shorten the slice.
    std::string_view text(Random& random, std::size_t length) const {
        return slice(text_, random, scaled(length), true);
    }
    std::string_view base64(Random& random, std::size_t length) const {
        return slice(base64_, random, scaled(length), false);
    }

private:
    static std::string_view slice(const std::string& from, Random& random, std::size_t length,
                                  bool isText) {
        // At most half of the source is taken. That keeps the subtraction below from wrapping and
        // leaves at least half of the source as start positions; an encoded blob is therefore 512
        // KB at most.
        length = std::min(length, from.size() / 2);
        std::string_view part(from.data() + random.below(from.size() - length), length);
        // A slice that ends between the backslash and the n of an escape would leave a backslash
        // that escapes the closing quote of the JSON string. One that starts between them merely
        // begins with the letter n.
        if (isText && !part.empty() && part.back() == '\\')
            part.remove_suffix(1);
        return part;
    }

    std::size_t scaled(std::size_t length) const {
        if (scale_ >= 1)
            return length;
        // Short texts keep up to 8 characters, so that they do not vanish. At scale 0.03 a length
        // of 3000 becomes 90, 100 becomes 8 rather than 3, and 5 stays 5.
        return std::max<std::size_t>(
            std::min<std::size_t>(length, 8),
            static_cast<std::size_t>(static_cast<double>(length) * scale_));
    }

    double scale_ = 1;
    std::string text_;
    std::string base64_;
};

// Appends to a file through a large buffer; the generator writes gigabytes.
class Output {
public:
    explicit Output(const fs::path& path, bool append = false) : path_(path) {
        fs::create_directories(path.parent_path());
        // Without `append` a file already at this path is emptied, so old lines cannot mix with
        // the entries expected from this run.
        fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC),
                     0644);
        if (fd_ < 0)
            fail();
        // A flush happens only after a line has ended, so the extra 64 KB takes the line that
        // crosses `capacity`. A longer line makes the string grow.
        buffer_.reserve(capacity + (1 << 16));
    }
    // Releases the descriptor when an exception ends the writing, but writes nothing: text still
    // in the buffer is lost unless `close` was called.
    ~Output() noexcept {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;

    // The string is the whole buffer and may still hold earlier lines, so callers append to it and
    // do not assign or clear it. An offset into it holds only until `ended`, which may flush.
    std::string& line() { return buffer_; }  // append one line's text, then call `ended`
    void ended(bool newline = true) {
        if (newline)
            buffer_ += '\n';
        ++lines_;
        if (buffer_.size() >= capacity)
            flush();
    }
    // Bytes written plus bytes still buffered. The writers compare this with their target and take
    // the fork point from it, so it must not depend on when a flush happens.
    std::uint64_t size() const { return flushed_ + buffer_.size(); }
    std::size_t lines() const { return lines_; }
    void close() {
        flush();
        if (::close(fd_) != 0)
            fail();
        fd_ = -1;
    }

private:
    static constexpr std::size_t capacity = 1 << 20;

    void flush() {
        const char* p = buffer_.data();
        std::size_t left = buffer_.size();
        // `write` may take only a part of the buffer, so the pointer moves on by what was taken.
        // After an interruption by a signal the same rest is tried again.
        while (left > 0) {
            ssize_t written = ::write(fd_, p, left);
            if (written < 0 && errno == EINTR)
                continue;
            if (written <= 0)
                fail();
            p += written;
            left -= static_cast<std::size_t>(written);
        }
        // The buffer's size has to be added before the buffer is cleared; `size` then gives the
        // same figure before and after a flush.
        flushed_ += buffer_.size();
        buffer_.clear();
    }
    [[noreturn]] void fail() const {
        throw std::runtime_error("cannot write " + path_.native() + ": " + std::strerror(errno));
    }

    fs::path path_;
    int fd_ = -1;
    std::string buffer_;
    std::uint64_t flushed_ = 0;
    std::size_t lines_ = 0;
};

// "2025-11-22T20:45:35.610Z" for milliseconds since 1970.
void appendTime(std::string& out, std::int64_t ms) {
    // Integer division rounds toward zero, so times before 1970 are shifted first to round down:
    // -1 ms becomes second -1 with 999 ms. The days below are found in the same way.
    std::int64_t seconds = ms >= 0 ? ms / 1000 : (ms - 999) / 1000;
    int millis = static_cast<int>(ms - seconds * 1000);
    std::int64_t days = seconds >= 0 ? seconds / 86400 : (seconds - 86399) / 86400;
    int daySeconds = static_cast<int>(seconds - days * 86400);
    // Civil date from days since 1970 (proleptic Gregorian).
    std::int64_t z = days + 719468;
    // Days are counted in eras of 400 years, 146097 days, with years that begin in March, which
    // puts the leap day at the end of a year. Day 20370 falls in era 5 as its day 9353, which is
    // year 25 and day 222 of that year. Month index 7 is October and the day is 9, so the date is
    // 2025-10-09.
    std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    std::int64_t doe = z - era * 146097;
    std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    std::int64_t mp = (5 * doy + 2) / 153;
    int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    // January and February still belong to the March-based year before, so they need one year
    // more.
    int year = static_cast<int>(yoe + era * 400 + (month <= 2));
    char text[80];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", year, month, day,
                  daySeconds / 3600, daySeconds / 60 % 60, daySeconds % 60, millis);
    out += text;
}

std::string timeText(std::int64_t ms) {
    std::string text;
    appendTime(text, ms);
    return text;
}

double seconds(std::int64_t ms) {
    return static_cast<double>(ms) / 1000.0;
}

// The next moment of a log: lo to hi ms later, scaled by the file's pace (large files
// write faster, so that they fit in their session), never past the end.
std::int64_t advance(Random& random, std::int64_t now, std::int64_t lo, std::int64_t hi,
                     double pace, std::int64_t end) {
    // A small pace can round a step down to 0, so a step is at least 1 ms: 500 ms at pace 0.001
    // becomes 1. A clock that has reached `end` ends the writers' loops, even short of the target
    // size.
    auto step = static_cast<std::int64_t>(static_cast<double>(random.between(lo, hi)) * pace);
    return std::min(end, now + std::max<std::int64_t>(1, step));
}

std::string uuid(Random& random) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string id;
    for (int i = 0; i < 32; ++i) {
        if (i == 8 || i == 12 || i == 16 || i == 20)
            id += '-';
        id += hex[random.below(16)];
    }
    return id;
}

std::string token(Random& random, std::string_view prefix, int length) {
    static constexpr char base62[] =
        "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    std::string id(prefix);
    for (int i = 0; i < length; ++i)
        id += base62[random.below(62)];
    return id;
}

std::string hexToken(Random& random, int length) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string id;
    for (int i = 0; i < length; ++i)
        id += hex[random.below(16)];
    return id;
}

void appendNumber(std::string& out, std::int64_t value) {
    out += std::to_string(value);
}

// Sizes of free text: mostly short, now and then long.
std::size_t textLength(Random& random, std::size_t typical, std::size_t large, double largeShare) {
    // With 3000, 40000 and 0.18, about 18% of the lengths lie between 3000 and 40000 and the
    // others between 16 and 3000. `typical` must be at least 16 and no more than `large`.
    if (random.chance(largeShare))
        return static_cast<std::size_t>(random.between(typical, large));
    return static_cast<std::size_t>(random.between(16, static_cast<std::int64_t>(typical)));
}

struct Plan {
    enum class Kind { main, subagent, fork } kind = Kind::main;
    std::uint64_t target = 0;
    std::size_t parent = 0;  // for subagents and forks: index of a main session
};

// ---------------------------------------------------------------- Claude Code

struct ClaudeSession {
    fs::path path;
    std::string sessionId;
    std::string project;
    bool isNewVersion = true;     // 2.1.x: progress lines, subagents below the session
    // Stays 0 when no turn ended past that mark before the writing stopped; `generate` makes no
    // fork of such a session.
    std::uint64_t forkPoint = 0;  // a line boundary past 60% of the file, for forks
    // The writer's clock when the file was finished. A fork of the session starts no earlier.
    std::int64_t lastTime = 0;
};

// One writer serves all Claude Code files of a home. `write` sets the session, agent id and clock;
// the private methods append lines from that state and move the clock on. Only `response` and
// `errorPlaceholder` add expected entries, so a new kind of line that a reader counts has to add
// its own.
class ClaudeWriter {
public:
    ClaudeWriter(Random& random, const Corpus& corpus, Expected& expected, std::int64_t endMs)
        : random_(random), corpus_(corpus), expected_(expected), endMs_(endMs) {}

    // Writes turns until the file reaches `target` bytes.
    void write(Output& out, ClaudeSession& session, std::string_view agentId, std::int64_t start,
               std::uint64_t target, bool hugeLine, double pace) {
        pace_ = pace;
        // Only a pointer and a view are kept, so the session and the agent id must live until
        // `write` returns. The session is an output as well: its fork point and last time are
        // filled in here.
        session_ = &session;
        agentId_ = agentId;
        now_ = start;
        if (agentId.empty() && random_.chance(0.3))
            summary(out);
        bool hugeDone = !hugeLine;
        // The size includes what the file already held, so a fork passes a target that covers its
        // copied prefix. The last turn may overshoot the target, and a clock at the end stops the
        // file before it.
        while (out.size() < target && now_ < endMs_) {
            if (random_.chance(0.1))
                snapshotLine(out);
            if (random_.chance(0.05))
                queueLine(out);
            // The first turn that begins past a third of the target gets the huge line before it,
            // once. A file that goes from below a third to its target in a single turn gets none.
            if (!hugeDone && out.size() > target / 3) {
                userImage(out);
                hugeDone = true;
            }
            userPrompt(out);
            progress(out);
            int responses = static_cast<int>(random_.between(1, 4));
            for (int r = 0; r < responses && out.size() < target; ++r) {
                bool toolUse = response(out);
                progress(out);
                if (toolUse) {
                    toolResult(out);
                    progress(out);
                }
            }
            if (random_.chance(0.01))
                errorPlaceholder(out);
            // Taken between turns, where the lines end in newlines and a response has all its
            // copies. With a target of 1,000,000 bytes it is the end of the first turn past
            // 600,000. A point inside a response would give a fork only some of its copies.
            if (session.forkPoint == 0 && out.size() > target * 6 / 10) {
                session.forkPoint = out.size();
            }
        }
        // This has to come last: the fragment has no newline, so a line written after it would
        // join it.
        if (random_.chance(0.05))
            partialLine(out);
        session.lastTime = now_;
    }

private:
    void tick(std::int64_t lo, std::int64_t hi) {
        now_ = advance(random_, now_, lo, hi, pace_, endMs_);
    }

    // The fields every transcript line starts with.
    void head(std::string& line) {
        // The object is left open and without its type, because the kinds of line place their own
        // fields differently; `tail` or the caller closes it. A sub-agent's line carries the
        // session id of its parent.
        line += "{\"parentUuid\":\"";
        line += uuid(random_);
        line += "\",\"isSidechain\":";
        line += agentId_.empty() ? "false" : "true";
        line += ",\"userType\":\"external\",\"cwd\":\"/src/";
        line += session_->project;
        line += "\",\"sessionId\":\"";
        line += session_->sessionId;
        line += "\",\"version\":\"";
        line += session_->isNewVersion ? "2.1.3" : "2.0.55";
        line += "\",\"gitBranch\":\"main\"";
        if (!agentId_.empty()) {
            line += ",\"agentId\":\"";
            line += agentId_;
            line += '"';
        }
    }
    void tail(std::string& line) {
        line += ",\"uuid\":\"";
        line += uuid(random_);
        line += "\",\"timestamp\":\"";
        appendTime(line, now_);
        line += "\"}";
    }

    void summary(Output& out) {
        std::string& line = out.line();
        line += "{\"type\":\"summary\",\"summary\":\"";
        line += corpus_.text(random_, 40);
        line += "\",\"leafUuid\":\"";
        line += uuid(random_);
        line += "\"}";
        out.ended();
    }

    void snapshotLine(Output& out) {
        std::string& line = out.line();
        std::string id = uuid(random_);
        line += "{\"type\":\"file-history-snapshot\",\"messageId\":\"" + id +
                "\",\"snapshot\":{\"messageId\":\"" + id +
                "\",\"trackedFileBackups\":{},\"timestamp\":\"";
        appendTime(line, now_);
        line += "\"},\"isSnapshotUpdate\":false}";
        out.ended();
    }

    void queueLine(Output& out) {
        std::string& line = out.line();
        line += "{\"type\":\"queue-operation\",\"operation\":\"enqueue\",\"timestamp\":\"";
        appendTime(line, now_);
        line += "\",\"content\":\"";
        line += corpus_.text(random_, 60);
        line += "\",\"sessionId\":\"" + session_->sessionId + "\"}";
        out.ended();
    }

    void userPrompt(Output& out) {
        tick(20000, 600000);
        std::string& line = out.line();
        head(line);
        line += ",\"type\":\"user\",\"message\":{\"role\":\"user\",\"content\":\"";
        line += corpus_.text(random_, textLength(random_, 600, 6000, 0.1));
        line += "\"}";
        tail(line);
        out.ended();
    }

    void userImage(Output& out) {
        tick(5000, 60000);
        std::string& line = out.line();
        head(line);
        line +=
            ",\"type\":\"user\",\"message\":{\"role\":\"user\",\"content\":[{\"type\":\"image\","
            "\"source\":{\"type\":\"base64\",\"media_type\":\"image/png\",\"data\":\"";
        // The image is 2 to 6 MB, put together from 256 KB slices because the corpus gives at most
        // 512 KB at a time. The line grows in the output buffer and goes to disk only after it has
        // ended.
        std::size_t size = static_cast<std::size_t>(random_.between(2 << 20, 6 << 20));
        while (size > 0) {
            std::size_t part = std::min<std::size_t>(size, 256 << 10);
            line += corpus_.base64(random_, part);
            size -= part;
        }
        line += "\"}},{\"type\":\"text\",\"text\":\"";
        line += corpus_.text(random_, 80);
        line += "\"}]}";
        tail(line);
        out.ended();
    }

    void toolResult(Output& out) {
        tick(200, 30000);
        std::string& line = out.line();
        head(line);
        std::string toolId = token(random_, "toolu_01", 22);
        // Besides the 18% of long results, about 1 in 100 is replaced by one of 40,000 to 300,000
        // characters. The corpus cuts a slice to half of its text, so the longest come out at
        // about 131,000.
        std::size_t size = textLength(random_, 3000, 40000, 0.18);
        if (random_.chance(0.01))
            size = static_cast<std::size_t>(random_.between(40000, 300000));
        line +=
            ",\"type\":\"user\",\"message\":{\"role\":\"user\",\"content\":[{\"tool_use_id\":\"" +
            toolId + "\",\"type\":\"tool_result\",\"content\":\"";
        line += corpus_.text(random_, size);
        line += "\",\"is_error\":false}]},\"toolUseResult\":{\"stdout\":\"";
        line += corpus_.text(random_, std::min<std::size_t>(size, 2000));
        line += "\",\"stderr\":\"\",\"interrupted\":false,\"isImage\":false}";
        tail(line);
        out.ended();
    }

    // A hook or agent progress line; about 40% of a new transcript's lines, and some carry
    // a sub-agent's whole message with its usage deep inside "data" (counted in the
    // sub-agent's own file, never here).
    void progress(Output& out) {
        if (!session_->isNewVersion)
            return;
        // Lines are written until a draw fails, so a call writes none in 60% of cases, one in 24%,
        // and 0.4 / 0.6, about 0.67, on average.
        while (random_.chance(0.4)) {
            tick(10, 2000);
            std::string& line = out.line();
            head(line);
            line += ",\"type\":\"progress\",\"data\":{";
            if (random_.chance(0.15)) {
                line +=
                    "\"type\":\"agent_progress\",\"message\":{\"type\":\"assistant\",\"message\":{"
                    "\"model\":\"claude-haiku-4-5-20251001\",\"id\":\"";
                line += token(random_, "msg_01", 22);
                line +=
                    "\",\"type\":\"message\",\"role\":\"assistant\",\"content\":[{\"type\":"
                    "\"text\",\"text\":\"";
                line += corpus_.text(random_, 200);
                line += "\"}],\"usage\":{\"input_tokens\":";
                appendNumber(line, random_.between(1, 50));
                line += ",\"cache_creation_input_tokens\":";
                appendNumber(line, random_.between(0, 5000));
                line += ",\"cache_read_input_tokens\":";
                appendNumber(line, random_.between(0, 20000));
                line += ",\"output_tokens\":";
                appendNumber(line, random_.between(1, 400));
                line += "}},\"requestId\":\"";
                line += token(random_, "req_011C", 20);
                line += "\",\"uuid\":\"" + uuid(random_) + "\",\"timestamp\":\"";
                appendTime(line, now_);
                line += "\"},\"normalizedMessages\":[],\"prompt\":\"";
                line += corpus_.text(random_, 300);
                line += "\",\"agentId\":\"" + hexToken(random_, 7) + "\"}";
            } else {
                line +=
                    "\"type\":\"hook_progress\",\"hookEvent\":\"PostToolUse\",\"hookName\":"
                    "\"PostToolUse:Bash\","
                    "\"command\":\"";
                line += corpus_.text(random_, 120);
                line += "\"}";
            }
            line += ",\"toolUseID\":\"" + token(random_, "toolu_01", 22) +
                    "\",\"parentToolUseID\":\"" + token(random_, "toolu_01", 22) + "\"";
            tail(line);
            out.ended();
        }
    }

    // One API response, written as one line per content block: the same ids and input and
    // cache figures on every copy, the output count growing, only the last copy final.
    // Returns whether it asked for a tool.
    bool response(Output& out) {
        tick(1500, 40000);
        std::string messageId = token(random_, "msg_01", 22);
        std::string requestId = token(random_, "req_011C", 20);
        std::int64_t input = random_.between(1, 12);
        std::int64_t creation = random_.chance(0.3) ? random_.between(100, 30000) : 0;
        std::int64_t cacheRead = random_.between(5000, 150000);
        // Of 100 responses about 15 have one copy, 25 each have two, three and four, 8 have five
        // to eight, and 2 have fourteen.
        std::uint64_t pick = random_.below(100);
        int copies = pick < 15   ? 1
                     : pick < 40 ? 2
                     : pick < 65 ? 3
                     : pick < 90 ? 4
                     : pick < 98 ? static_cast<int>(random_.between(5, 8))
                                 : 14;
        std::int64_t output = random_.between(1, 3);
        // In about 1 of 10 responses the output count stays at its first value. The later copies
        // then add nothing and no further entry is expected.
        std::int64_t finalOutput = output + (random_.chance(0.9) ? random_.between(1, 4000) : 0);
        bool toolUse = false;
        // -1 lies below any output count and marks that no copy has been written yet, so the first
        // copy is told apart from those that only add to it.
        std::int64_t largest = -1;  // output of the copies written so far

        for (int copy = 0; copy < copies; ++copy) {
            bool last = copy + 1 == copies;
            // The last copy takes the final count, also when it is the only one. A copy in the
            // middle rises with a chance of 15% and no further than the final count, so the count
            // never falls from one copy to the next.
            if (last)
                output = finalOutput;
            else if (copy > 0 && random_.chance(0.15))
                output = std::min(finalOutput, output + random_.between(1, 50));
            if (copy > 0)
                tick(5, 900);

            std::string& line = out.line();
            // The two versions order their fields differently: the new one has type, time and
            // request id before the message, the old one after it. A reader of these logs cannot
            // rely on one order.
            bool newOrder = session_->isNewVersion;
            if (newOrder) {
                head(line);
                line += ",\"type\":\"assistant\",\"timestamp\":\"";
                appendTime(line, now_);
                line += "\",\"requestId\":\"" + requestId + "\"";
            } else {
                head(line);
            }
            line += ",\"message\":{\"model\":\"claude-opus-4-5-20251101\",\"id\":\"" + messageId +
                    "\",\"type\":\"message\",\"role\":\"assistant\",\"content\":[";
            std::uint64_t block = random_.below(10);
            // Thinking needs a later copy to follow it. A tool call can only be the last block,
            // where 4 of 10 draws choose it; the caller then writes the tool's result after the
            // whole response.
            if (block < 2 && copy + 1 < copies) {
                line += "{\"type\":\"thinking\",\"thinking\":\"";
                line += corpus_.text(random_, textLength(random_, 1500, 8000, 0.1));
                line += "\",\"signature\":\"";
                line +=
                    corpus_.base64(random_, static_cast<std::size_t>(random_.between(300, 3000)));
                line += "\"}";
            } else if (block < 6 || !last) {
                line += "{\"type\":\"text\",\"text\":\"";
                line += corpus_.text(random_, textLength(random_, 800, 6000, 0.08));
                line += "\"}";
            } else {
                toolUse = true;
                line += "{\"type\":\"tool_use\",\"id\":\"" + token(random_, "toolu_01", 22) +
                        "\",\"name\":\"Bash\",\"input\":{\"command\":\"";
                line += corpus_.text(random_, 80);
                line += "\",\"description\":\"";
                line += corpus_.text(random_, 40);
                line += "\"}}";
            }
            line += "],\"stop_reason\":";
            line += last ? (toolUse ? "\"tool_use\"" : "\"end_turn\"") : "null";
            line += ",\"stop_sequence\":null,\"usage\":{\"input_tokens\":";
            appendNumber(line, input);
            line += ",\"cache_creation_input_tokens\":";
            appendNumber(line, creation);
            line += ",\"cache_read_input_tokens\":";
            appendNumber(line, cacheRead);
            // This breakdown repeats the cache creation figure given above. The expected total
            // counts it once.
            line += ",\"cache_creation\":{\"ephemeral_5m_input_tokens\":";
            appendNumber(line, creation);
            line += ",\"ephemeral_1h_input_tokens\":0},\"output_tokens\":";
            appendNumber(line, output);
            line += ",\"service_tier\":\"standard\"}}";
            if (newOrder) {
                line += ",\"uuid\":\"" + uuid(random_) + "\"}";
            } else {
                line += ",\"requestId\":\"" + requestId + "\",\"type\":\"assistant\"";
                tail(line);
            }
            out.ended();

            // What a reader must count: the first copy whole, then what a copy adds.
            if (largest < 0) {
                // With input 5, creation 0, cache read 10000 and outputs 2, 2 and 502, the first
                // copy gives an entry of 10007 tokens, the second none and the third one of 500.
                // Together they make 10507, the usage of the response.
                expected_.entries.push_back(UsageEntry{seconds(now_), session_->sessionId,
                                                       input + creation + cacheRead + output,
                                                       output, cacheRead});
            } else if (output > largest) {
                // Input and cache figures were counted with the first copy, so only the growth of
                // the output goes in, at the time of this copy.
                expected_.entries.push_back(UsageEntry{seconds(now_), session_->sessionId,
                                                       output - largest, output - largest, 0});
            }
            largest = std::max(largest, output);
        }
        return toolUse;
    }

    // An API error as Claude Code records it: no request id, a UUID as message id and
    // all-zero usage. It still counts as a (zero) entry.
    void errorPlaceholder(Output& out) {
        tick(1000, 5000);
        std::string& line = out.line();
        head(line);
        line +=
            ",\"message\":{\"id\":\"" + uuid(random_) +
            "\",\"container\":null,\"model\":\"<synthetic>\",\"role\":\"assistant\","
            "\"stop_reason\":\"stop_sequence\",\"stop_sequence\":\"\",\"type\":\"message\","
            "\"usage\":{\"input_tokens\":0,\"output_tokens\":0,\"cache_creation_input_tokens\":0,"
            "\"cache_read_input_tokens\":0,\"server_tool_use\":{\"web_search_requests\":0},"
            "\"service_tier\":null},\"content\":[{\"type\":\"text\",\"text\":\"API Error: "
            "Connection error.\"}]},\"type\":\"assistant\",\"isApiErrorMessage\":true";
        tail(line);
        out.ended();
        expected_.entries.push_back(UsageEntry{seconds(now_), session_->sessionId, 0, 0, 0});
    }

    // A line still being written when the logs were read: no newline yet, not counted.
    void partialLine(Output& out) {
        tick(1000, 5000);
        std::string& line = out.line();
        std::size_t start = line.size();
        head(line);
        line += ",\"message\":{\"model\":\"claude-opus-4-5-20251101\",\"id\":\"" +
                token(random_, "msg_01", 22) +
                "\",\"type\":\"message\",\"role\":\"assistant\",\"content\":[],\"usage\":{\"input_"
                "tokens\":7,"
                "\"output_tokens\":12},\"requestId\":\"req_partial\"";
        // `start` protects earlier lines that are still in the buffer; only this line's own text
        // is cut, to three quarters. No entry is added for it.
        line.resize(start + (line.size() - start) * 3 / 4);
        out.ended(false);
    }

    Random& random_;
    const Corpus& corpus_;
    Expected& expected_;
    std::int64_t endMs_;
    ClaudeSession* session_ = nullptr;
    std::string_view agentId_;
    std::int64_t now_ = 0;
    double pace_ = 1;
};

// ---------------------------------------------------------------------- Codex

class CodexWriter {
public:
    // The choice decides how rate limits are written: two windows with reset times, the week alone
    // in the primary slot, or a five-hour window with the seconds left instead of a reset time.
    // `meta` takes the version from it too.
    enum class Plan { fiveHourAndWeek, weeklyOnly, olderVersion };

    CodexWriter(Random& random, const Corpus& corpus, Expected& expected, std::int64_t endMs,
                std::unordered_set<std::int64_t>& usedTimes)
        : random_(random),
          corpus_(corpus),
          expected_(expected),
          endMs_(endMs),
          usedTimes_(usedTimes) {}

    // Tool calls per turn at most: a home of many small files has turns of one.
    void setMostSteps(int steps) { mostSteps_ = steps; }

    void write(Output& out, const std::string& sessionUuid, std::int64_t start,
               std::uint64_t target, Plan plan, double pace) {
        pace_ = pace;
        session_ = sessionUuid;
        now_ = start;
        plan_ = plan;
        // A file is a session of its own, so its running totals and percentages start afresh. The
        // used time stamps are kept, as they must stay unique from file to file.
        total_ = output_ = cached_ = input_ = reasoning_ = 0;
        used5h_ = static_cast<double>(random_.between(0, 40));
        usedWeek_ = static_cast<double>(random_.between(0, 60));
        meta(out);
        // The session line is written whatever the target. When it alone reaches the target, which
        // its long instructions can do in a small file, the file gets no turn and no entry is
        // expected from it.
        while (out.size() < target && now_ < endMs_)
            turn(out);
        if (random_.chance(0.05)) {
            std::string& line = out.line();
            std::size_t begin = line.size();
            line += "{\"timestamp\":\"" + timeText(now_) +
                    "\",\"type\":\"event_msg\",\"payload\":{\"type\":\"token_count\",\"info\":{"
                    "\"total_token_usage\":{"
                    "\"input_tokens\":1,\"total_tokens\":";
            // Cuts the last three characters, so the line breaks off inside its last key. It gets
            // no newline and no expected entry.
            line.resize(begin + (line.size() - begin) - 3);
            out.ended(false);
        }
    }

private:
    void tick(std::int64_t lo, std::int64_t hi) {
        now_ = advance(random_, now_, lo, hi, pace_, endMs_);
    }

    void begin(std::string& line, std::string_view type) {
        line += "{\"timestamp\":\"";
        appendTime(line, now_);
        line += "\",\"type\":\"";
        line += type;
        line += "\",\"payload\":{";
    }

    void meta(Output& out) {
        std::string& line = out.line();
        begin(line, "session_meta");
        line += "\"id\":\"" + session_ + "\",\"timestamp\":\"" + timeText(now_) +
                "\",\"cwd\":\"/src/app\",\"originator\":\"codex_cli_rs\",\"cli_version\":\"";
        line += plan_ == Plan::olderVersion ? "0.46.0" : "0.60.1";
        line += "\",\"instructions\":null,\"source\":\"cli\",\"model_provider\":\"openai\"";
        if (plan_ != Plan::olderVersion) {
            line += ",\"base_instructions\":{\"text\":\"";
            line += corpus_.text(random_, static_cast<std::size_t>(random_.between(15000, 27000)));
            line += "\"}";
        }
        line += ",\"git\":{\"commit_hash\":\"" + hexToken(random_, 40) +
                "\",\"branch\":\"main\",\"repository_url\":\"https://example.invalid/app.git\"}}}";
        out.ended();
    }

    void turn(Output& out) {
        tick(30000, 900000);
        std::string* line = &out.line();
        begin(*line, "turn_context");
        *line +=
            "\"cwd\":\"/src/app\",\"approval_policy\":\"on-request\",\"sandbox_policy\":{\"type\":"
            "\"workspace-write\",\"network_access\":false},\"model\":\"gpt-5.1-codex-max\","
            "\"effort\":\"high\",\"summary\":\"auto\"}}";
        out.ended();

        // Kept as a string because the prompt is written twice, as a response item and as an
        // event, and both must carry the same text.
        std::string prompt(corpus_.text(random_, textLength(random_, 400, 4000, 0.1)));
        line = &out.line();
        begin(*line, "response_item");
        *line +=
            "\"type\":\"message\",\"role\":\"user\",\"content\":[{\"type\":\"input_text\",\"text\":"
            "\"" +
            prompt + "\"}]}}";
        out.ended();
        line = &out.line();
        begin(*line, "event_msg");
        *line += "\"type\":\"user_message\",\"message\":\"" + prompt + "\",\"images\":[]}}";
        out.ended();

        tick(500, 8000);
        tokenCount(out, false);
        // A step ends with one counted token event, so a turn adds as many expected entries as it
        // has steps: 1 to 6, or exactly 1 in a home of small files.
        int steps = static_cast<int>(random_.between(1, mostSteps_));
        for (int step = 0; step < steps; ++step) {
            tick(1000, 30000);
            line = &out.line();
            begin(*line, "response_item");
            *line += "\"type\":\"reasoning\",\"summary\":[{\"type\":\"summary_text\",\"text\":\"**";
            *line += corpus_.text(random_, 120);
            *line += "**\"}],\"content\":null,\"encrypted_content\":\"gAAAAA";
            *line += corpus_.base64(random_, static_cast<std::size_t>(random_.between(1000, 9000)));
            *line += "\"}}";
            out.ended();

            std::string call = token(random_, "call_", 24);
            line = &out.line();
            begin(*line, "response_item");
            *line +=
                "\"type\":\"function_call\",\"name\":\"shell_command\",\"arguments\":\"{"
                "\\\"command\\\":\\\"";
            *line += corpus_.text(random_, 60);
            *line += "\\\"}\",\"call_id\":\"" + call + "\"}}";
            out.ended();

            tick(100, 20000);
            line = &out.line();
            begin(*line, "response_item");
            *line += "\"type\":\"function_call_output\",\"call_id\":\"" + call +
                     "\",\"output\":\"Exit code: 0\\nWall time: 0.2 seconds\\nOutput:\\n";
            *line += corpus_.text(random_, textLength(random_, 1500, 20000, 0.05));
            *line += "\"}}";
            out.ended();

            tokenCount(out, true);
        }
        tick(1000, 20000);
        line = &out.line();
        begin(*line, "event_msg");
        *line += "\"type\":\"agent_message\",\"message\":\"";
        *line += corpus_.text(random_, textLength(random_, 500, 3000, 0.1));
        *line += "\"}}";
        out.ended();
    }

    // A token-count event. The first of a turn has no token information; the others are
    // written twice in a row, the copy adding nothing.
    void tokenCount(Output& out, bool withInfo) {
        // `generate` shares the set among all Codex files of a home, so a time used in another
        // file is skipped as well. On a clash the clock moves on by 1 ms until a free time is
        // found.
        while (!usedTimes_.insert(now_).second)
            ++now_;  // one time stamp per observation
        std::int64_t addInput = random_.between(2000, 60000);
        // Cached tokens are a part of the input and reasoning tokens a part of the output, so the
        // total adds only input and output. An input of 10,000 with 8,000 cached and an output of
        // 900 with 300 of reasoning make 10,900.
        std::int64_t addCached = addInput * random_.between(50, 95) / 100;
        std::int64_t addOutput = random_.between(20, 3000);
        std::int64_t addReasoning = addOutput / 3;
        std::int64_t addTotal = addInput + addOutput;
        // Now and then the running totals start over (a new context); the event's own
        // usage is then only in "last_token_usage".
        bool startsOver = withInfo && total_ > addTotal && random_.chance(0.01);
        if (withInfo) {
            // With 100,000 tokens so far and 30,000 in this event, the running total falls to
            // 30,000. A reader that takes differences would get -70,000, but the expected entry is
            // 30,000. The event has to be smaller than the total before it, or the drop would not
            // show.
            if (startsOver) {
                input_ = addInput, cached_ = addCached, output_ = addOutput;
                reasoning_ = addReasoning, total_ = addTotal;
            } else {
                input_ += addInput, cached_ += addCached, output_ += addOutput;
                reasoning_ += addReasoning, total_ += addTotal;
            }
        }
        // Within a file the percentages only rise, and they stop at 100. They also move on for the
        // event without token information, since that one reports limits too.
        used5h_ = std::min(100.0, used5h_ + static_cast<double>(random_.below(3)) * 0.5);
        usedWeek_ = std::min(100.0, usedWeek_ + static_cast<double>(random_.below(2)));
        // The next multiple of five hours strictly after the clock: second 20,000 gives 36,000,
        // and so does exactly 18,000. The weekly reset is the next multiple of 604,800 seconds
        // plus one hour.
        std::int64_t resets5h = (now_ / 1000 / 18000 + 1) * 18000;
        std::int64_t resetsWeek = (now_ / 1000 / 604800 + 1) * 604800 + 3600;

        std::string text;
        begin(text, "event_msg");
        text += "\"type\":\"token_count\",\"info\":";
        if (withInfo) {
            auto usage = [&](std::int64_t in, std::int64_t ca, std::int64_t ou, std::int64_t re,
                             std::int64_t to) {
                text += "{\"input_tokens\":" + std::to_string(in) +
                        ",\"cached_input_tokens\":" + std::to_string(ca) +
                        ",\"output_tokens\":" + std::to_string(ou) +
                        ",\"reasoning_output_tokens\":" + std::to_string(re) +
                        ",\"total_tokens\":" + std::to_string(to) + "}";
            };
            text += "{\"total_token_usage\":";
            usage(input_, cached_, output_, reasoning_, total_);
            text += ",\"last_token_usage\":";
            usage(addInput, addCached, addOutput, addReasoning, addTotal);
            text += ",\"model_context_window\":258400}";
        } else {
            text += "null";
        }
        text += ",\"rate_limits\":";
        std::optional<RateLimit> primary;
        std::optional<RateLimit> secondary;
        // About 3% of the events carry null or an empty object here. Both limits then stay unset,
        // and the ones expected from earlier events remain.
        if (random_.chance(0.03)) {
            text += random_.chance(0.5) ? "null" : "{}";
        } else if (plan_ == Plan::olderVersion) {
            // This shape gives the seconds left until the reset and not a time. Neither limit is
            // set for it, so it leaves the expected limits as they were.
            text += "{\"primary\":{\"used_percent\":" + percent(used5h_) +
                    ",\"window_minutes\":300,\"resets_in_seconds\":" +
                    std::to_string(resets5h - now_ / 1000) + "},\"secondary\":null}";
        } else if (plan_ == Plan::weeklyOnly) {
            text += "{\"primary\":{\"used_percent\":" + percent(usedWeek_) +
                    ",\"window_minutes\":10080,\"resets_at\":" + std::to_string(resetsWeek) +
                    "},\"secondary\":null,\"credits\":{\"has_credits\":false,\"unlimited\":false,"
                    "\"balance\":\"0\"}}";
            // The log has the weekly window in its primary slot, yet it is expected as the
            // secondary limit: the length of the window, 10080 minutes or 604800 seconds, says
            // which limit it is, not the slot.
            secondary = RateLimit{usedWeek_, 604800, static_cast<double>(resetsWeek)};
        } else {
            text += "{\"primary\":{\"used_percent\":" + percent(used5h_) +
                    ",\"window_minutes\":300,\"resets_at\":" + std::to_string(resets5h) +
                    "},\"secondary\":{\"used_percent\":" + percent(usedWeek_) +
                    ",\"window_minutes\":10080,\"resets_at\":" + std::to_string(resetsWeek) +
                    "},\"credits\":{\"has_credits\":false,\"unlimited\":false,\"balance\":\"0\"}}";
            primary = RateLimit{used5h_, 18000, static_cast<double>(resets5h)};
            secondary = RateLimit{usedWeek_, 604800, static_cast<double>(resetsWeek)};
        }
        text += "}}";

        // The repeat has the same time and the same totals, and one expected entry stands for both
        // lines. A reader that adds up the last usage of every line would count it twice.
        for (int copy = 0; copy < (withInfo ? 2 : 1); ++copy) {
            out.line() += text;
            out.ended();
        }
        if (withInfo) {
            expected_.entries.push_back(
                UsageEntry{seconds(now_), session_, addTotal, addOutput, addCached});
        }
        double time = seconds(now_);
        // Files are not generated in the order of their times, so an observation replaces the one
        // kept only when it is later.
        if ((primary || secondary) && (!expected_.limits || time > expected_.limits->observedAt)) {
            expected_.limits = RateLimits{primary, secondary, time};
        }
    }

    static std::string percent(double value) {
        char text[32];
        // One decimal loses nothing here: the percentages start whole and rise by 0.5 or 1 at a
        // time, so the text reads back as the expected value.
        std::snprintf(text, sizeof text, "%.1f", value);
        return text;
    }

    Random& random_;
    const Corpus& corpus_;
    Expected& expected_;
    std::int64_t endMs_;
    std::unordered_set<std::int64_t>& usedTimes_;
    std::string session_;
    std::int64_t now_ = 0;
    double pace_ = 1;
    Plan plan_ = Plan::fiveHourAndWeek;
    int mostSteps_ = 6;
    std::int64_t input_ = 0, cached_ = 0, output_ = 0, reasoning_ = 0, total_ = 0;
    double used5h_ = 0, usedWeek_ = 0;
};

// Splits `bytes` over `count` files with a heavy tail, as real homes have: many small
// files and a few very large ones.
std::vector<std::uint64_t> fileSizes(Random& random, std::size_t count, std::uint64_t bytes,
                                     std::uint64_t smallest) {
    std::vector<double> weights(count);
    double sum = 0;
    for (double& weight : weights) {
        // 1 - real() is above 0, so the power stays finite, and a weight is at least 1. A value of
        // 0.5 gives about 1.9 and 0.01 about 63; 0.001 would give about 500 and is held at 300,
        // which limits how far one file outweighs another.
        weight = std::min(300.0, std::pow(1.0 - random.real(), -0.9));
        sum += weight;
    }
    std::vector<std::uint64_t> sizes(count);
    for (std::size_t i = 0; i < count; ++i) {
        // Small shares are raised to `smallest` and the others are not lowered in return, so the
        // sizes can add up to more than `bytes`.
        sizes[i] = std::max<std::uint64_t>(
            smallest, static_cast<std::uint64_t>(static_cast<double>(bytes) * weights[i] / sum));
    }
    return sizes;
}

struct Timing {
    std::int64_t start = 0;
    double pace = 1;
};

// When a file's session starts and how fast it writes. Bigger files are longer sessions,
// and every session fits before `end`: at the usual pace logs take about 20 ms a byte.
Timing timingFor(Random& random, std::uint64_t target, std::int64_t endMs, double days) {
    // Up to about 20 MB a session lasts 1 to 10 hours, and a file of 40 MB doubles that. The span
    // is held to 90% of the period, which leaves room to vary the start.
    double hours = static_cast<double>(random.between(1, 10)) *
                   std::max(1.0, static_cast<double>(target) / (20 << 20));
    double spanMs = std::min(hours * 3600e3, days * 86400e3 * 0.9);
    double earliest = static_cast<double>(endMs) - days * 86400e3;
    double latest = static_cast<double>(endMs) - spanMs;
    Timing timing;
    // The start lies between the beginning of the period and the latest moment that still leaves
    // the whole span before the end.
    timing.start =
        static_cast<std::int64_t>(earliest + random.real() * std::max(0.0, latest - earliest));
    // 1,000,000 bytes at 20 ms each would take 20,000 seconds. With a span of two hours, 7,200
    // seconds, the pace becomes 0.36 and the steps shrink by that factor. A small file keeps pace
    // 1 and may finish well before its span is over.
    timing.pace = std::min(1.0, spanMs / (static_cast<double>(target) * 20.0));
    return timing;
}

}  // namespace

Home generate(const Options& options) {
    Random random(options.seed);
    // Small files are small through and through: short texts, short turns.
    Corpus corpus(random, options.smallFiles ? 0.03 : 1);
    const std::uint64_t smallest = options.smallFiles ? 256 : 4096;
    Home home;
    const auto endMs = static_cast<std::int64_t>(std::llround(options.end * 1000));

    // Without a given count there is one file per megabyte, and at least 6.
    std::size_t files = options.files != 0 ? options.files
                                           : std::max<std::size_t>(
                                                 6, static_cast<std::size_t>(options.bytes >> 20));
    // There are at least two Codex files and one Claude Code file, whatever count was asked for. A
    // request for 2 files therefore makes 3, and the archived copy at the end adds one more.
    std::size_t codexFiles = std::max<std::size_t>(
        2, static_cast<std::size_t>(std::llround(static_cast<double>(files) * options.codexShare)));
    std::size_t claudeFiles = files > codexFiles + 1 ? files - codexFiles : 1;
    auto codexBytes =
        static_cast<std::uint64_t>(static_cast<double>(options.bytes) * options.codexShare);
    // Takes the remainder instead of a rounded share of its own, so the two budgets add up to
    // `options.bytes`.
    std::uint64_t claudeBytes = options.bytes - codexBytes;
    bool hugeLines = options.rareHugeLines && options.bytes >= (32 << 20);

    // Claude Code: main sessions, sub-agent transcripts of them, and forks that copy the
    // beginning of a session byte for byte.
    {
        auto sizes = fileSizes(random, claudeFiles, claudeBytes, smallest);
        std::vector<ClaudeSession> sessions;
        std::size_t projects = std::max<std::size_t>(1, claudeFiles / 12);
        ClaudeWriter writer(random, corpus, home.claudeCode, endMs);
        for (std::size_t i = 0; i < claudeFiles; ++i) {
            std::uint64_t pick = random.below(100);
            // Of 100 files about 80 are main sessions, 16 sub-agents and 4 forks. The first is a
            // main session whatever the draw, since the others need one to derive from.
            auto kind = sessions.empty() || pick < 80 ? Plan::Kind::main
                        : pick < 96                   ? Plan::Kind::subagent
                                                      : Plan::Kind::fork;
            // A fork point of 0 would copy nothing, so the file becomes a sub-agent's instead.
            // Only the latest main session is looked at, as it is the one a fork is made of.
            if (kind == Plan::Kind::fork && sessions.back().forkPoint == 0)
                kind = Plan::Kind::subagent;
            Timing timing = timingFor(random, sizes[i], endMs, options.days);
            bool huge = hugeLines && random.chance(0.02);
            fs::path projects_root = options.out / ".claude/projects";

            if (kind == Plan::Kind::main) {
                ClaudeSession session;
                session.project = "proj" + std::to_string(random.below(projects));
                session.sessionId = uuid(random);
                session.isNewVersion = random.chance(0.7);
                session.path =
                    projects_root / ("-src-" + session.project) / (session.sessionId + ".jsonl");
                Output out(session.path);
                writer.write(out, session, {}, timing.start, sizes[i], huge, timing.pace);
                home.lines += out.lines();
                home.bytes += out.size();
                out.close();
                // Stored after writing and closing, when its fork point and last time are set and
                // its bytes can be read back by a fork.
                sessions.push_back(std::move(session));
            } else if (kind == Plan::Kind::subagent) {
                // Picks one of the last three main sessions, or of fewer at the beginning: with 5
                // sessions the index is 4, 3 or 2. The reference stays valid because this branch
                // adds nothing to the vector.
                ClaudeSession& parent =
                    sessions[sessions.size() - 1 -
                             random.below(std::min<std::size_t>(3, sessions.size()))];
                // The copy keeps the parent's session id, so the agent's usage is expected under
                // the parent's session. What the writer changes in the copy does not reach the
                // parent, whose last time a later fork needs.
                ClaudeSession agent = parent;
                std::string agentId = hexToken(random, parent.isNewVersion ? 7 : 8);
                fs::path folder = parent.path.parent_path();
                agent.path = parent.isNewVersion ? folder / parent.sessionId / "subagents" /
                                                       ("agent-" + agentId + ".jsonl")
                                                 : folder / ("agent-" + agentId + ".jsonl");
                Output out(agent.path);
                writer.write(out, agent, agentId, timing.start, sizes[i], false, timing.pace);
                home.lines += out.lines();
                home.bytes += out.size();
                out.close();
            } else {
                const ClaudeSession& original = sessions.back();
                ClaudeSession fork;
                fork.project = original.project;
                fork.sessionId = uuid(random);
                fork.isNewVersion = original.isNewVersion;
                fork.path = original.path.parent_path() / (fork.sessionId + ".jsonl");
                // The copied lines keep the ids of the original, and nothing is added to the
                // expected entries for them. A reader has to recognise them as the same responses
                // across files.
                std::string prefix(original.forkPoint, '\0');
                {
                    int fd = ::open(original.path.c_str(), O_RDONLY | O_CLOEXEC);
                    if (fd < 0 || ::pread(fd, prefix.data(), prefix.size(), 0) !=
                                      static_cast<ssize_t>(prefix.size())) {
                        if (fd >= 0)
                            ::close(fd);
                        throw std::runtime_error("cannot read back " + original.path.native());
                    }
                    ::close(fd);
                }
                Output out(fork.path);
                out.line() += prefix;
                // The prefix ends in a newline of its own; another would put an empty line into
                // the file.
                out.ended(false);
                // The fork goes on no earlier than the original's last moment. Its target is the
                // prefix plus its own share, because the writer compares the target with the size
                // of the whole file.
                writer.write(out, fork, {}, std::max(timing.start, original.lastTime),
                             out.size() + sizes[i], false, timing.pace);
                home.lines += out.lines();
                home.bytes += out.size();
                out.close();
            }
            ++home.files;
        }
    }

    // Codex: rollout files by day, some archived, one present in both folders.
    {
        auto sizes = fileSizes(random, codexFiles, codexBytes, smallest);
        std::unordered_set<std::int64_t> usedTimes;
        CodexWriter writer(random, corpus, home.codex, endMs, usedTimes);
        if (options.smallFiles)
            writer.setMostSteps(1);
        fs::path firstActive;
        for (std::size_t i = 0; i < codexFiles; ++i) {
            Timing timing = timingFor(random, sizes[i], endMs, options.days);
            std::string time = timeText(timing.start);  // 2025-11-22T20:45:35.610Z
            std::string id = uuid(random);
            // The parts are cut from the time text by position. A start of
            // 2025-11-22T20:45:35.610Z gives the folder 2025/11/22 and a name that begins with
            // rollout-2025-11-22T20-45-35, followed by the id.
            std::string name = "rollout-" + time.substr(0, 10) + "T" + time.substr(11, 2) + "-" +
                               time.substr(14, 2) + "-" + time.substr(17, 2) + "-" + id + ".jsonl";
            // The first file is never archived, so there is a rollout in the sessions folder for
            // the copy made below.
            bool archived = i > 0 && random.chance(0.2);
            fs::path path = archived ? options.out / ".codex/archived_sessions" / name
                                     : options.out / ".codex/sessions" / time.substr(0, 4) /
                                           time.substr(5, 2) / time.substr(8, 2) / name;
            std::uint64_t pick = random.below(100);
            auto plan = pick < 75   ? CodexWriter::Plan::fiveHourAndWeek
                        : pick < 90 ? CodexWriter::Plan::weeklyOnly
                                    : CodexWriter::Plan::olderVersion;
            Output out(path);
            writer.write(out, id, timing.start, sizes[i], plan, timing.pace);
            home.lines += out.lines();
            home.bytes += out.size();
            out.close();
            ++home.files;
            if (firstActive.empty() && !archived)
                firstActive = path;
        }
        // Archiving copied a rollout that is still in the sessions folder: it must count
        // once.
        if (!firstActive.empty()) {
            // The copy has the same name and content as the active file. It adds to the bytes and
            // files of the home but not to the expected entries.
            fs::path copy = options.out / ".codex/archived_sessions" / firstActive.filename();
            fs::create_directories(copy.parent_path());
            fs::copy_file(firstActive, copy, fs::copy_options::overwrite_existing);
            home.bytes += fs::file_size(copy);
            ++home.files;
        }
    }
    return home;
}

}  // namespace kelvara::homegen
