// What Kelvara promises about the users' data, checked on the real program: the tools'
// folders are only read, nothing is sent over a network, and what people wrote in their
// conversations is neither kept in memory nor written anywhere.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.hpp"
#include "HomeGenerator.hpp"
#include "PseudoTerminal.hpp"
#include "TemporaryFolder.hpp"
#include "TestFirmware.hpp"

#if defined(__SANITIZE_THREAD__)
// GCC defines a macro for the thread sanitizer, Clang answers through __has_feature. That query
// has an #if of its own because a preprocessor without it could not parse the expression, even
// behind a defined() check.
#define KELVARA_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KELVARA_UNDER_TSAN 1
#endif
#endif

namespace kelvara {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::runProgram;
using test::TemporaryFolder;
using test::TestMeter;

const std::string meterAnswer = "KV-METER v=2 fw=5\r\n";

// Reads to the end of the stream instead of asking for a size first, which also suits /proc files,
// whose reported size is 0. A file that cannot be opened gives an empty string.
std::string slurp(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A text that cannot turn up anywhere by chance.
std::string uniqueText(std::string_view prefix) {
    // The result consists of the prefix and hex digits, so it can be pasted into JSON without
    // escaping and appears there byte for byte as it is searched for later.
    std::random_device random;
    std::ostringstream text;
    text << prefix << std::hex << random() << random() << random();
    return text.str();
}

// --- a program started with a chosen environment and, optionally, without network --------

// A seccomp filter that kills the process when it asks for a socket of any family but
// AF_UNIX, or for an io_uring (which could open sockets behind the filter's back).
class NetworkBan {
public:
    NetworkBan() {
#if defined(__x86_64__)
        // System call numbers differ between architectures, so the filter first makes sure that it
        // is judging calls of the one it was built for.
        constexpr std::uint32_t arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
        constexpr std::uint32_t arch = AUDIT_ARCH_AARCH64;
#else
#error "no seccomp architecture for this machine"
#endif
        constexpr std::uint32_t kill = SECCOMP_RET_KILL_PROCESS;
        constexpr std::uint32_t allow = SECCOMP_RET_ALLOW;
        // Jump offsets count from the following instruction: in 1, a wrong architecture skips 9
        // and lands on 11, which kills. In 4 and 5, socket and socketpair skip 3 and 2 to reach 8,
        // where the address family is loaded; 9 then falls through to allow for AF_UNIX or skips
        // one to kill. Calls that match nothing reach 7 and are allowed. Inserting or removing an
        // instruction means recounting the offsets that cross it.
        filter_ = {
            /* 0 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
            /* 1 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, arch, 0, 9),
            /* 2 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            /* 3 */ BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, 0x40000000, 7, 0),  // x32 calls
            /* 4 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_socket, 3, 0),
            /* 5 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_socketpair, 2, 0),
            /* 6 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_io_uring_setup, 4, 0),
            /* 7 */ BPF_STMT(BPF_RET | BPF_K, allow),
            /* 8 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
            /* 9 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_UNIX, 0, 1),
            /* 10 */ BPF_STMT(BPF_RET | BPF_K, allow),
            /* 11 */ BPF_STMT(BPF_RET | BPF_K, kill),
        };
        // The program holds a raw pointer into filter_, so the vector must not change after this.
        // Building it here also keeps memory allocation out of the child, where apply() runs.
        program_ = {static_cast<unsigned short>(filter_.size()), filter_.data()};
    }

    // Async-signal-safe: for a child between fork and exec.
    bool apply() const {
        // The kernel takes a filter from an unprivileged process only after it has given up
        // gaining privileges. Both settings survive execve, so they bind the program started
        // afterwards.
        return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
               ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program_) == 0;
    }

private:
    std::vector<sock_filter> filter_;
    sock_fprog program_{};
};

struct Launch {
    std::vector<std::string> arguments;
    std::vector<std::string> environment;  // NAME=value, added to ours or replacing ours
    bool offline = false;
};

// A program whose standard output and error go to files; ended (SIGKILL) if still running
// at destruction.
class Spawned {
public:
    // Everything that allocates memory happens before fork. The child has a copy of just the
    // calling thread, so a lock that another thread held at that moment, such as the allocator's,
    // would never be released there.
    Spawned(const std::string& program, const Launch& launch) {
        std::vector<std::string> arguments{program};
        arguments.insert(arguments.end(), launch.arguments.begin(), launch.arguments.end());
        std::map<std::string, std::string> variables;
        // Keyed by the name before the equals sign, so a later entry replaces an earlier one:
        // HOME=/a from our environment and HOME=/b from the launch leave HOME=/b alone.
        for (char** entry = environ; *entry != nullptr; ++entry) {
            std::string text(*entry);
            variables[text.substr(0, text.find('='))] = text;
        }
        for (const auto& text : launch.environment)
            variables[text.substr(0, text.find('='))] = text;
        std::vector<std::string> environment;
        for (const auto& [name, text] : variables)
            environment.push_back(text);
        // Builds the null-terminated array that execve expects. The pointers lead into the given
        // strings, so the vectors must be complete before this is called and stay untouched until
        // execve.
        auto pointers = [](std::vector<std::string>& texts) {
            std::vector<char*> result;
            for (auto& text : texts)
                result.push_back(text.data());
            result.push_back(nullptr);
            return result;
        };
        auto argv = pointers(arguments);
        auto envp = pointers(environment);
        const std::string out = (scratch_.root() / "stdout").native();
        const std::string err = (scratch_.root() / "stderr").native();
        NetworkBan ban;

        pid_ = ::fork();
        if (pid_ == 0) {
            // The child leaves through _exit, which runs none of the parent's exit handlers and
            // flushes none of its copied buffers. The codes tell the stages apart: 125 for the
            // output files, 126 for the ban, 127 for a program that could not be started.
            int outFd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int errFd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (outFd < 0 || errFd < 0 || ::dup2(outFd, 1) < 0 || ::dup2(errFd, 2) < 0)
                ::_exit(125);
            if (launch.offline && !ban.apply())
                ::_exit(126);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        if (pid_ < 0)
            throw std::runtime_error("fork failed");
    }
    ~Spawned() {
        // A status means that the child has been reaped and its number may belong to another
        // process by now, so no signal may be sent. Otherwise waitpid after the kill keeps a
        // zombie from staying behind.
        if (!status_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    // A copy would kill and reap the same process a second time.
    Spawned(const Spawned&) = delete;
    Spawned& operator=(const Spawned&) = delete;

    pid_t pid() const { return pid_; }

    // The exit code, or 128 + the signal that ended it; absent if it is still running.
    std::optional<int> wait(std::chrono::milliseconds timeout) {
        // Polls without blocking, and at least once even with a timeout of zero. The status is
        // kept because a child can be reaped just once; later calls return it at once.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!status_) {
            int raw = 0;
            if (::waitpid(pid_, &raw, WNOHANG) == pid_) {
                // A normal exit with 0 gives 0, while an end by SIGTERM, signal 15, gives 143.
                status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
            } else if (std::chrono::steady_clock::now() > deadline) {
                break;
            } else {
                std::this_thread::sleep_for(10ms);
            }
        }
        return status_;
    }

    // Reads the whole file again on each round, so a text written in several pieces is still
    // found. An early end of the program is not noticed here; the call then lasts until the
    // timeout.
    bool waitForOutput(std::string_view text, std::chrono::milliseconds timeout) const {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (output().find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }

    // Both can be called while the program runs and give what it has written so far, or an empty
    // string before the child has created the files.
    std::string output() const { return slurp(scratch_.root() / "stdout"); }
    std::string errors() const { return slurp(scratch_.root() / "stderr"); }

private:
    // Members are destroyed after the destructor's body, so the child is gone before the folder it
    // writes to.
    test::TemporaryFolder scratch_;
    pid_t pid_ = -1;
    std::optional<int> status_;
};

// --- what a tree holds, and what was done to it -------------------------------------------

// Everything observable about each entry below a folder except its access time.
struct Entry {
    fs::file_type type;
    mode_t mode;
    uid_t owner;
    gid_t group;
    off_t size;
    ino_t inode;
    std::int64_t modified;
    // The time of the last inode change cannot be set by a program as the modification time can,
    // so it gives away a writer that restored the other fields.
    std::int64_t changed;
    std::string content;  // a file's bytes, or a link's target
    bool operator==(const Entry&) const = default;
};

// Keys are paths relative to the root, so comparing two maps also reveals added, removed and
// renamed entries. The root itself is not included. The iterator does not enter linked folders,
// which keeps a link to a parent folder from causing an endless walk.
std::map<std::string, Entry> snapshot(const fs::path& root) {
    std::map<std::string, Entry> entries;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
        struct stat info {};
        // lstat describes a link itself, so a dangling or looping one is recorded like any other
        // entry.
        if (::lstat(it->path().c_str(), &info) != 0)
            continue;
        Entry entry{it->symlink_status().type(),
                    info.st_mode,
                    info.st_uid,
                    info.st_gid,
                    info.st_size,
                    info.st_ino,
                    info.st_mtim.tv_sec * 1'000'000'000 + info.st_mtim.tv_nsec,
                    info.st_ctim.tv_sec * 1'000'000'000 + info.st_ctim.tv_nsec,
                    {}};
        // Just regular files are opened: opening a pipe for reading would block until a writer
        // came.
        if (S_ISREG(info.st_mode)) {
            entry.content = slurp(it->path());
        } else if (S_ISLNK(info.st_mode)) {
            entry.content = fs::read_symlink(it->path()).native();
        }
        entries.emplace(it->path().lexically_relative(root).native(), entry);
    }
    return entries;
}

// Watches every folder of a tree (links are not followed) for whatever happens to it and
// to the entries in it. When another program holds all of this user's inotify instances or
// watches, the tree cannot be watched on this machine: refused() says so.
class TreeWatch {
public:
    struct Event {
        std::string path;
        std::uint32_t mask;
    };
    // IN_CLOSE_WRITE is reported when a file that was open for writing is closed, even if no byte
    // was written. IN_ATTRIB covers changes of mode, owner and times.
    static constexpr std::uint32_t changes = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_CREATE |
                                             IN_DELETE | IN_DELETE_SELF | IN_MOVED_FROM |
                                             IN_MOVED_TO | IN_MOVE_SELF;
    static constexpr std::uint32_t reads = IN_OPEN | IN_ACCESS | IN_CLOSE_NOWRITE;

    // The descriptor does not block, so events() can read until the queue is empty and then
    // return.
    explicit TreeWatch(const fs::path& root) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        if (fd_ < 0 && (errno == EMFILE || errno == ENFILE)) {
            refuse("no inotify instance left for this user");
            return;
        }
        if (fd_ < 0)
            throw std::runtime_error("inotify_init1 failed");
        add(root);
        // An inotify watch covers one folder and its direct entries, not the tree below, so the
        // folders are added one by one. A folder created later is not watched itself, but its
        // creation is reported by its parent.
        for (auto it = fs::recursive_directory_iterator(root);
             refused_.empty() && it != fs::recursive_directory_iterator(); ++it) {
            if (it->symlink_status().type() == fs::file_type::directory)
                add(it->path());
        }
    }
    // Why the tree is not watched, or empty when it is.
    const std::string& refused() const { return refused_; }
    ~TreeWatch() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    TreeWatch(const TreeWatch&) = delete;
    TreeWatch& operator=(const TreeWatch&) = delete;

    // Takes the waiting events out of the queue, so a second call returns just what happened since
    // the first. Without a descriptor the result is empty.
    std::vector<Event> events() {
        std::vector<Event> result;
        // The kernel packs whole records into the buffer; the alignment makes the cast to
        // inotify_event valid.
        alignas(inotify_event) char buffer[64 * 1024];
        for (ssize_t got; fd_ >= 0 && (got = ::read(fd_, buffer, sizeof buffer)) > 0;) {
            for (char* at = buffer; at < buffer + got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(at);
                fs::path path = folders_[event->wd];
                // The name is present when the event concerns an entry in the folder; for the
                // folder itself the length is 0 and the path stays as it is.
                if (event->len > 0)
                    path /= event->name;
                result.push_back({path.native(), event->mask});
                // Records vary in length: len counts the name together with the zero bytes that
                // pad it, so the next record starts right after them.
                at += sizeof(inotify_event) + event->len;
            }
        }
        return result;
    }

private:
    void add(const fs::path& folder) {
        int wd = ::inotify_add_watch(fd_, folder.c_str(), IN_ALL_EVENTS | IN_DONT_FOLLOW);
        // inotify_add_watch reports an exhausted watch limit as ENOSPC, which has nothing to do
        // with disk space here.
        if (wd < 0 && errno == ENOSPC) {
            refuse("no inotify watch left for this user");
            return;
        }
        if (wd < 0)
            throw std::runtime_error("inotify_add_watch failed on " + folder.native());
        folders_[wd] = folder;
    }
    void refuse(std::string_view what) {
        refused_ = std::string(what) +
                   ": another program holds them all (fs.inotify.max_user_watches, "
                   "max_user_instances)";
    }

    int fd_;
    // Events carry just the watch descriptor, so this map is needed to turn them back into paths.
    std::map<int, fs::path> folders_;
    std::string refused_;
};

// A home with both tools' logs in their real shapes, and the odd entries real trees have.
void writeHome(const fs::path& home) {
    // The function returns void because ASSERT_EQ below needs that. A fatal failure leaves just
    // this function, so callers wrap the call in ASSERT_NO_FATAL_FAILURE to stop as well.
    homegen::Options options;
    options.out = home;
    options.bytes = 1 << 20;
    options.seed = 9;
    options.rareHugeLines = false;
    homegen::generate(options);

    auto put = [&](const fs::path& relative, std::string_view content) {
        fs::create_directories((home / relative).parent_path());
        std::ofstream(home / relative, std::ios::binary) << content;
    };
    const fs::path projects = ".claude/projects/odd";
    // Cut off in the middle of a key and without a newline, like a line still being written.
    put(projects / "partial.jsonl", R"({"message":{"usage":{"output_tokens":1}},"timest)");
    put(projects / "empty.jsonl", "");
    put(projects / "readonly.jsonl",
        R"({"message":{"id":"ro","usage":{"output_tokens":1}},"timestamp":"2025-11-20T10:00:00Z"})"
        "\n");
    // Done after put(), which has to open the file for writing.
    fs::permissions(home / projects / "readonly.jsonl",
                    fs::perms::owner_read | fs::perms::group_read);
    // From here on the entries are traps for a walker of the tree: a folder and a pipe with a
    // log's name, two links that point at each other, and a link that leads back up.
    fs::create_directories(home / projects / "folder.jsonl");
    ASSERT_EQ(::mkfifo((home / projects / "pipe.jsonl").c_str(), 0644), 0);
    fs::create_symlink("loop-b.jsonl", home / projects / "loop-a.jsonl");
    fs::create_symlink("loop-a.jsonl", home / projects / "loop-b.jsonl");
    fs::create_symlink("..", home / projects / "up");
}

bool isChange(const TreeWatch::Event& event) {
    return (event.mask & TreeWatch::changes) != 0;
}

TEST(ReadOnly, RefreshesChangeNothingUnderTheToolsFoldersAndOpenNothingForWriting) {
    test::TemporaryFolder home;
    ASSERT_NO_FATAL_FAILURE(writeHome(home.root()));
    TestMeter meter(TestMeter::answering(meterAnswer));
    // Taken before the watch exists, since the snapshot opens the files itself and its reads would
    // be counted as the program's.
    const auto before = snapshot(home.root());

    std::vector<TreeWatch::Event> events;
    std::string refused;
    {
        TreeWatch watch(home.root());
        refused = watch.refused();
        auto report = runProgram(KELVARA_CLI, {"report", "--json", "--home", home.root()});
        EXPECT_EQ(report.exitCode, 0) << report.errors;
        EXPECT_NE(report.output.find("\"cc\""), std::string::npos);
        EXPECT_NE(report.output.find("\"cx\""), std::string::npos);
        auto watchOnce = runProgram(
            KELVARA_CLI, {"watch", "--once", "--home", home.root(), "--device", meter.path()});
        EXPECT_EQ(watchOnce.exitCode, 0) << watchOnce.errors;
        EXPECT_FALSE(meter.usageLines().empty());
        // Collected before the block ends, because closing the descriptor discards the queue. The
        // second snapshot follows outside, so its reads are not among the events either.
        events = watch.events();
    }
    EXPECT_TRUE(snapshot(home.root()) == before);
    if (!refused.empty())
        GTEST_SKIP() << refused << "; only the tree's contents were compared";

    std::vector<std::string> changed;
    std::size_t logsRead = 0;
    for (const auto& event : events) {
        if (isChange(event))
            changed.push_back(event.path + " mask " + std::to_string(event.mask));
        // This event means that a file opened without write access was closed.
        if ((event.mask & IN_CLOSE_NOWRITE) && event.path.ends_with(".jsonl"))
            ++logsRead;
    }
    EXPECT_EQ(changed, std::vector<std::string>{});
    EXPECT_GT(logsRead, 10u);  // the watch saw the logs being read: it would see writing too
}

// The watch and the snapshot notice what a writer does (so the test above can fail).
TEST(ReadOnly, TheChecksSeeAWriter) {
    test::TemporaryFolder home;
    ASSERT_NO_FATAL_FAILURE(writeHome(home.root()));
    const fs::path log = home.root() / ".claude/projects/odd/readonly.jsonl";
    const fs::path empty = home.root() / ".claude/projects/odd/empty.jsonl";
    const auto before = snapshot(home.root());
    std::vector<std::string> changed;
    {
        TreeWatch watch(home.root());
        if (!watch.refused().empty())
            GTEST_SKIP() << watch.refused();
        watch.events();  // the watch's own walk of the tree
        // Opened for writing and closed without writing a byte.
        ::close(::open(empty.c_str(), O_WRONLY));
        for (const auto& event : watch.events()) {
            if (isChange(event))
                changed.push_back(event.path);
        }
    }
    // The opening and closing produce several events, but just IN_CLOSE_WRITE counts as a change,
    // so the path appears once.
    EXPECT_EQ(changed, std::vector<std::string>{empty.native()});
    EXPECT_TRUE(snapshot(home.root()) == before);  // the opening alone leaves no trace

    ::chmod(log.c_str(), 0644);
    // The mode goes from 0440 to 0644 while the content stays the same, so the snapshot has to
    // notice metadata on its own.
    EXPECT_FALSE(snapshot(home.root()) == before);
}

// --- offline --------------------------------------------------------------------------------

TEST(Offline, NoCommandOpensANetworkSocket) {
    // The ban itself: a Unix socket is allowed, an Internet socket ends the process.
    NetworkBan ban;
    // The ban cannot be lifted once applied, so it is tried in a child. The exit codes 1 and 0
    // stand for a ban that failed or refused the Unix socket, and for one that let the Internet
    // socket pass; neither is the SIGSYS expected below.
    const pid_t probe = ::fork();
    if (probe == 0) {
        if (!ban.apply() || ::socket(AF_UNIX, SOCK_STREAM, 0) < 0)
            ::_exit(1);
        ::socket(AF_INET, SOCK_STREAM, 0);
        ::_exit(0);
    }
    int probed = 0;
    ASSERT_EQ(::waitpid(probe, &probed, 0), probe);
    ASSERT_TRUE(WIFSIGNALED(probed) && WTERMSIG(probed) == SIGSYS) << probed;

    test::TemporaryFolder home;
    ASSERT_NO_FATAL_FAILURE(writeHome(home.root()));
    TestMeter meter(TestMeter::answering(meterAnswer));
    const std::string h = home.root();
    const std::vector<std::vector<std::string>> commands = {
        {"report", "--home", h},
        {"report", "--json", "--home", h},
        {"watch", "--once", "--home", h, "--device", meter.path()},
        {"test-pattern", "--device", meter.path()},
        {"--version"},
    };
    for (const auto& arguments : commands) {
        Spawned cli(KELVARA_CLI, {arguments, {}, true});
        // A command killed by the filter would give 128 plus SIGSYS instead of 0, so the exit code
        // alone shows that no forbidden call was made.
        EXPECT_EQ(cli.wait(60s), 0) << arguments[0] << ": " << cli.errors();
        EXPECT_NE(cli.output(), "") << arguments[0];
    }
    EXPECT_FALSE(meter.usageLines().empty());

    // A whole update, on the simulated meter and its boot loader.
    test::ChildProcess simulator(KELVARA_METER_SIM, {});
    // The first line the simulator prints is used as the device path. If none comes within 5
    // seconds the path is empty.
    const std::string device = simulator.readLine(5s).value_or("");
    const fs::path firmware = home.root() / "meter-firmware.bin";
    const Bytes image = testFirmware(16 * 1024, 8);
    // The temporary stream is closed at the end of this statement, so the image is complete on
    // disk before the flash command starts.
    std::ofstream(firmware, std::ios::binary)
        .write(reinterpret_cast<const char*>(image.data()), std::streamsize(image.size()));
    Spawned flash(KELVARA_CLI, {{"flash", firmware, "--device", device}, {}, true});
    EXPECT_EQ(flash.wait(60s), 0) << flash.errors();
}

// --- the users' conversations ---------------------------------------------------------------

struct MemoryHits {
    std::size_t count = 0;
    std::map<std::string, int> regions;  // mapping: hits in it
};

// Searches every writable mapping of a stopped process (heap, thread stacks, anonymous
// memory, data segments) for `text`, through /proc/<pid>/mem. Reserved sanitizer shadow
// regions (terabytes, never data) are passed over.
MemoryHits searchMemory(pid_t pid, std::string_view text) {
    MemoryHits hits;
    // The process must stay stopped during the search, or its mappings could change between
    // reading this list and reading the memory. If the memory cannot be opened the result is zero
    // hits, so a caller needs a second text known to be present to tell that from a real absence.
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    int mem = ::open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
    if (mem < 0)
        return hits;
    std::string buffer;
    for (std::string line; std::getline(maps, line);) {
        std::istringstream fields(line);
        std::string range, perms, offset, device, inode, name;
        fields >> range >> perms >> offset >> device >> inode;
        std::getline(fields >> std::ws, name);
        if (perms.size() < 2 || perms[0] != 'r' || perms[1] != 'w')
            continue;
        // The range is two hexadecimal addresses with the end excluded: 1000-3000 covers 0x2000
        // bytes.
        const auto dash = range.find('-');
        const std::uint64_t start = std::stoull(range.substr(0, dash), nullptr, 16);
        const std::uint64_t end = std::stoull(range.substr(dash + 1), nullptr, 16);
        if (end - start > (1ull << 30))
            continue;
        constexpr std::size_t window = 1 << 20;
        for (std::uint64_t at = start; at < end; at += window) {
            // Each read reaches past its window by the length of the text, so a match that crosses
            // the border is seen whole. Matches that start at or after the border are left to the
            // next window and counted once: with 1 MiB windows, one at offset 1048570 belongs to
            // the first window and one at 1048576 to the second.
            const std::size_t wanted = std::min<std::uint64_t>(window + text.size(), end - at);
            buffer.resize(wanted);
            // A part that cannot be read is passed over and the search goes on with the next
            // window.
            const ssize_t got = ::pread(mem, buffer.data(), wanted, static_cast<off_t>(at));
            if (got <= 0)
                continue;
            std::string_view view(buffer.data(), static_cast<std::size_t>(got));
            for (auto found = view.find(text); found != std::string_view::npos && found < window;
                 found = view.find(text, found + 1)) {
                ++hits.count;
                ++hits.regions[line];
            }
        }
    }
    ::close(mem);
    return hits;
}

bool isStopped(pid_t pid) {
    const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
    // The state letter follows the program's name, which stands in parentheses and may hold spaces
    // or parentheses itself. Searching from the end finds the right one: in "42 (a) b) T 1" the
    // state is two characters after the last parenthesis.
    const auto close = stat.rfind(')');
    return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] == 'T';
}

// Log lines of both tools whose conversation text holds `secret`, and whose Claude Code
// session identifier (which the engine keeps, by design) is `session`.
void writeConversations(const TemporaryFolder& tree, const std::string& secret,
                        const std::string& session) {
    const std::string text = "Here is what I found: " + secret + " and the rest of the answer.";
    for (int file = 0; file < 3; ++file) {
        std::string lines;
        for (int i = 0; i < 20; ++i) {
            // The identifiers run from 0-0 to 2-19, so no two answers share one across the three
            // files.
            const std::string id = std::to_string(file) + "-" + std::to_string(i);
            lines += R"({"type":"user","sessionId":")" + session +
                     R"(","message":{"role":"user","content":"Please look at )" + secret +
                     R"("},"timestamp":"2025-11-20T10:00:00.000Z"})"
                     "\n";
            lines += R"({"sessionId":")" + session + R"(","message":{"id":"msg_)" + id +
                     R"(","role":"assistant","content":[{"type":"text","text":")" + text +
                     R"("}],"usage":{"input_tokens":3,"output_tokens":)" + std::to_string(10 + i) +
                     R"(}},"requestId":"req_)" + id +
                     R"(","type":"assistant","timestamp":"2025-11-20T10:00:01.000Z"})"
                     "\n";
        }
        tree.write(".claude/projects/p/s" + std::to_string(file) + ".jsonl", lines);
    }
    std::string rollout;
    // The total grows from 100 to 2000, as a running count does. The secret stands in the message
    // lines between the counts; the session identifier does not occur in this log.
    for (int i = 1; i <= 20; ++i) {
        rollout +=
            R"({"timestamp":"2025-11-20T10:00:02.000Z","type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":")" +
            text +
            R"("}]}})"
            "\n";
        rollout +=
            R"({"timestamp":"2025-11-20T10:00:03.000Z","type":"event_msg","payload":{"type":"token_count","info":{"total_token_usage":{"input_tokens":1,"cached_input_tokens":0,"output_tokens":1,"total_tokens":)" +
            std::to_string(100 * i) +
            R"(}},"rate_limits":null}})"
            "\n";
    }
    tree.write(
        ".codex/sessions/2025/11/20/"
        "rollout-2025-11-20T10-00-00-0000aaaa-0000-4000-8000-00000000abcd.jsonl",
        rollout);
}

// Returns the paths instead of a yes or no, so that a failed comparison names the files.
std::string filesHolding(const fs::path& folder, std::string_view text) {
    std::string found;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file() && slurp(entry.path()).find(text) != std::string::npos)
            found += entry.path().native() + " ";
    }
    return found;
}

TEST(Conversations, AreNeitherKeptInMemoryNorWrittenAnywhere) {
#ifdef KELVARA_UNDER_TSAN
    GTEST_SKIP() << "ThreadSanitizer's allocator keeps freed memory as it was; the ASan and "
                    "plain builds run this test";
#endif
    TemporaryFolder tree;
    // Two texts are searched for: the secret must be absent, and the session identifier must be
    // present to prove that the search works.
    const std::string secret = uniqueText("private-words-");
    const std::string session = uniqueText("session-");
    writeConversations(tree, secret, session);
    test::TemporaryFolder scratch;  // the program's home, configuration and temporary folder
    const std::string s = scratch.root();
    TestMeter meter(TestMeter::answering(meterAnswer));

    // Freed memory is overwritten at once (glibc's perturbation with its per-thread cache
    // off, or ASan's fill), so what the search finds is memory still in use.
    const char* asan = std::getenv("ASAN_OPTIONS");
    // A launch replaces a variable as a whole, so options already in ASAN_OPTIONS are carried over
    // in front of the new ones. The home, configuration, cache, data, state and temporary folders
    // all lie below one folder, which can then be searched in one go.
    Launch launch{
        {"watch", "--home", tree.root(), "--device", meter.path()},
        {"MALLOC_PERTURB_=165", "GLIBC_TUNABLES=glibc.malloc.tcache_count=0",
         std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") +
             "max_free_fill_size=2147483647:free_fill_byte=165",
         "HOME=" + s, "XDG_CONFIG_HOME=" + s + "/config", "XDG_CACHE_HOME=" + s + "/cache",
         "XDG_DATA_HOME=" + s + "/data", "XDG_STATE_HOME=" + s + "/state", "TMPDIR=" + s},
        false};
    Spawned watch(KELVARA_CLI, launch);
    ASSERT_TRUE(watch.waitForOutput("meter:", 30s)) << watch.errors();  // one cycle done
    ASSERT_TRUE(meter.waitUntil([](const auto& lines) { return lines.size() >= 3; }, 5s));

    // kill returns before the process has necessarily stopped, so its state is polled for about a
    // second.
    ASSERT_EQ(::kill(watch.pid(), SIGSTOP), 0);
    for (int i = 0; i < 200 && !isStopped(watch.pid()); ++i)
        std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(isStopped(watch.pid()));
    const MemoryHits kept = searchMemory(watch.pid(), session);
    const MemoryHits conversation = searchMemory(watch.pid(), secret);
    ::kill(watch.pid(), SIGCONT);
    ::kill(watch.pid(), SIGTERM);
    // A stopped process does not handle SIGTERM until it continues, hence the order of the two
    // signals. Exit code 0 also shows that the program ended by itself; death by the signal would
    // give 143.
    EXPECT_EQ(watch.wait(10s), 0);

    EXPECT_GT(kept.count, 0u) << "the search must find the session identifier the engine keeps";
    EXPECT_EQ(conversation.count, 0u)
        << "found in: " << ::testing::PrintToString(conversation.regions);

    // Checked after the exit, when buffered output has been written as well. These two files lie
    // in a folder of their own, outside the one searched below.
    EXPECT_EQ(watch.output().find(secret), std::string::npos);
    EXPECT_EQ(watch.errors().find(secret), std::string::npos);
    EXPECT_EQ(filesHolding(scratch.root(), secret), "");
    for (const auto& line : meter.lines())
        EXPECT_EQ(line.text.find(secret), std::string::npos);
}

}  // namespace
}  // namespace kelvara
