/*
 * Splits the host's bytes into lines, answers the greeting and prints the rest in readable form,
 * or passes the bytes to a boot loader once a frame starts. Partial lines and the boot loader live
 * across calls, so input may be cut at any byte. lineInput() and toBootLoader() call each other:
 * the first hands over at a frame byte, the second returns what is left when the chip runs its
 * application again. Firmware written in between changes what later greetings announce.
 */
#include "MeterSimulator.hpp"

#include <algorithm>
#include <charconv>
#include <map>

#include "MeterStatus.hpp"
#include "TokenFormat.hpp"

namespace kelvara {

namespace {

constexpr std::uint8_t frameEnd = 0xC0;  // SLIP: every boot-loader packet starts with it

using Fields = std::map<std::string_view, std::string_view>;

// Splits "v=2 i=0 n=2" into v, i and n. Words without an equals sign are skipped, and a repeated
// key keeps its last value. The map holds views into `line`, so it is valid only as long as that
// text is.
Fields fieldsOf(std::string_view line) {
    Fields fields;
    while (!line.empty()) {
        const std::size_t blank = line.find(' ');
        const std::string_view field = line.substr(0, blank);
        const std::size_t equals = field.find('=');
        if (equals != std::string_view::npos) {
            // Only the first equals sign divides, so "name=a=b" gives the value "a=b".
            fields[field.substr(0, equals)] = field.substr(equals + 1);
        }
        if (blank == std::string_view::npos)
            break;
        line.remove_prefix(blank + 1);
    }
    return fields;
}

// Gives nothing for a key that is absent, empty or out of range, so callers need not tell these
// apart. Negative numbers pass.
std::optional<std::int64_t> integer(const Fields& fields, std::string_view key) {
    const auto found = fields.find(key);
    if (found == fields.end())
        return std::nullopt;
    std::int64_t value = 0;
    const auto [end, error] =
        std::from_chars(found->second.data(), found->second.data() + found->second.size(), value);
    // The end is compared too because from_chars stops at the first odd character: "12k" would
    // otherwise count as 12.
    if (error != std::errc() || end != found->second.data() + found->second.size()) {
        return std::nullopt;
    }
    return value;
}

std::string tokens(const Fields& fields, std::string_view key) {
    if (auto value = integer(fields, key))
        return TokenFormat::shortForm(*value);
    return "?";
}

std::string percent(const Fields& fields, std::string_view key) {
    const auto value = integer(fields, key);
    // A negative value is treated like a missing one and prints nothing, whereas tokens() shows a
    // question mark for a missing count.
    return value && *value >= 0 ? " (" + std::to_string(*value) + "%)" : "";
}

std::string resets(const Fields& fields, std::string_view key) {
    const auto value = integer(fields, key);
    return value && *value >= 0 ? ", resets in " + TokenFormat::duration(*value) : "";
}

// Blanks separate fields on the line, so a value carries underscores in their place: "Claude_Code"
// is shown as "Claude Code".
std::string words(std::string_view text) {
    std::string result(text);
    for (char& c : result) {
        if (c == '_')
            c = ' ';
    }
    return result;
}

std::string text(const Fields& fields, std::string_view key) {
    const auto found = fields.find(key);
    return found == fields.end() ? "" : words(found->second);
}

// Control characters and bytes outside ASCII shown as \xNN, so noise stays on one line.
std::string printable(std::string_view bytes) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string result;
    // Unsigned, because a negative char would shift to a negative index into the digits. Byte 0x1B
    // becomes \x1B.
    for (unsigned char c : bytes) {
        if (c >= 0x20 && c < 0x7F) {
            result += static_cast<char>(c);
        } else {
            result += "\\x";
            result += hex[c >> 4];
            result += hex[c & 0xF];
        }
    }
    return result;
}

}  // namespace

MeterSimulator::MeterSimulator(MeterOptions options, std::ostream& display,
                               BootLoaderFactory bootLoader)
    : options_(options), display_(display), makeBootLoader_(std::move(bootLoader)) {}

Bytes MeterSimulator::input(const Bytes& bytes) {
    if (bootLoader_ && bootLoader_->isActive())
        return toBootLoader(bytes, 0);
    return lineInput(bytes, true);
}

// `mayHandOver` is false for bytes that come back from a boot loader, so a 0xC0 among them cannot
// start another one from within toBootLoader().
Bytes MeterSimulator::lineInput(const Bytes& bytes, bool mayHandOver) {
    Bytes answer;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const std::uint8_t byte = bytes[i];
        if (byte == frameEnd && makeBootLoader_ && mayHandOver) {
            // Lines before the frame are answered first. With "KV?\n" followed by 0xC0 in one
            // chunk, the greeting's reply comes first and the boot loader gets everything from
            // index 4.
            const Bytes fromBootLoader = toBootLoader(bytes, i);
            answer.insert(answer.end(), fromBootLoader.begin(), fromBootLoader.end());
            break;
        }
        if (byte == '\n') {
            if (!isDroppingLine_)
                takeLine(std::move(pending_), answer);
            // The string was moved from, so it is cleared to start the next line from a known
            // empty state.
            pending_.clear();
            isDroppingLine_ = false;
        } else if (isDroppingLine_) {
            continue;
        } else if (pending_.size() == maximumLine) {
            // Checked when one more byte arrives: a line of exactly 16384 bytes is still taken if
            // its newline follows, and byte 16385 drops it. The rest is then ignored up to the
            // newline.
            display_ << "(dropped a line longer than " << maximumLine << " bytes)\n";
            pending_.clear();
            isDroppingLine_ = true;
        } else {
            pending_ += static_cast<char>(byte);
        }
    }
    return answer;
}

Bytes MeterSimulator::toBootLoader(const Bytes& bytes, std::size_t from) {
    Bytes answer;
    // A boot loader that has been left is replaced by a new one, so each session starts fresh. The
    // factory must not be empty here; lineInput() checks that before handing over.
    if (!bootLoader_ || !bootLoader_->isActive()) {
        bootLoader_ = makeBootLoader_();
        answer = bootLoader_->enter();
    }
    const Bytes reply = bootLoader_->input(Bytes(bytes.begin() + from, bytes.end()));
    answer.insert(answer.end(), reply.begin(), reply.end());
    if (!bootLoader_->isActive()) {
        // New firmware is current firmware: it answers the greeting with its build.
        if (auto build = bootLoader_->firmwareBuild()) {
            // Set before the leftover bytes are read, so a greeting among them is already answered
            // with the new build. A higher version is kept, and a silent meter starts to answer.
            // Without a complete image the options stay as they were.
            options_ = {.version = std::max(options_.version, everyToolProtocol),
                        .build = *build,
                        .isSilent = false};
        }
        // What the boot loader did not take is the meter's (it holds no boot-loader frame).
        const Bytes fromApplication = lineInput(bootLoader_->takeApplicationBytes(), false);
        answer.insert(answer.end(), fromApplication.begin(), fromApplication.end());
    }
    return answer;
}

void MeterSimulator::takeLine(std::string line, Bytes& answer) {
    // Lets the host end lines with either "\r\n" or "\n".
    if (line.ends_with('\r'))
        line.pop_back();
    if (line == "KV?") {
        if (options_.isSilent) {
            display_ << "greeting (not answered: silent meter)\n";
            return;
        }
        // With the default options this is "KV-METER v=2 fw=1" and a line end.
        const std::string reply = "KV-METER v=" + std::to_string(options_.version) +
                                  " fw=" + std::to_string(options_.build) + "\r\n";
        answer.insert(answer.end(), reply.begin(), reply.end());
        display_ << "greeting: answered v=" << options_.version << " fw=" << options_.build << "\n";
    } else if (line == "KV! test=1") {
        // Whether the request is understood depends on the announced version; either way nothing
        // is sent back to the host.
        display_ << (showsEveryTool(options_.version) ? "test pattern shown\n"
                                                      : "test pattern request (not understood)\n");
    } else if (line.starts_with("KV ")) {
        ++usageLines_;
        showUsage(line);
    } else if (!line.empty()) {
        display_ << "? " << printable(line) << "\n";
    }
}

void MeterSimulator::showUsage(std::string_view line) {
    // Skips "KV ", which takeLine() has already checked, so the line has at least three
    // characters.
    const Fields fields = fieldsOf(line.substr(3));
    // The blank after the 2 matters: it keeps a line with v=20 from being read as version 2.
    const bool isCurrent = line.starts_with("KV v=2 ");
    if (isCurrent) {
        const auto position = integer(fields, "i");
        // The index counts from zero on the line and from one on the display: i=0 with n=2 shows
        // [1/2]. A missing index shows as 0.
        display_ << "[" << (position ? *position + 1 : 0) << "/" << text(fields, "n") << "] "
                 << text(fields, "name") << ": ";
    } else {
        display_ << "[legacy] ";
    }
    display_ << "window " << tokens(fields, "blk") << (isCurrent ? percent(fields, "pct") : "")
             << resets(fields, "rst");
    if (isCurrent) {
        display_ << " | week " << tokens(fields, "wk") << percent(fields, "wpct")
                 << resets(fields, "wrst");
    } else {
        display_ << " | week " << tokens(fields, "wk");
    }
    display_ << " | session " << tokens(fields, "ses") << " (" << tokens(fields, "sout") << " out, "
             << tokens(fields, "scr") << " cached)"
             << " | today " << tokens(fields, "tdy") << " in " << text(fields, "tses")
             << (text(fields, "tses") == "1" ? " session" : " sessions") << " | lifetime "
             << tokens(fields, "life");
    if (const std::string since = text(fields, "since"); !since.empty()) {
        display_ << " since " << since;
    }
    display_ << "\n";
}

}  // namespace kelvara
