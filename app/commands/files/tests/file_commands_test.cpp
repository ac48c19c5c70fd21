#include "brannox/app/files/file_commands.hpp"

#include <grp.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

using namespace brannox::app;
namespace fs = std::filesystem;

namespace {

class TempDir : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/brannox-files-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        std::error_code ec;
        fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(dir_, ec);
    }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }
    static void put(const std::string& p, const std::string& content) {
        std::ofstream(p, std::ios::binary) << content;
    }
    static std::string get(const std::string& p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename());
        std::sort(out.begin(), out.end());
        return out;
    }
    std::string dir_;
};

using Files = TempDir;

constexpr uid_t kNobody = 65534;
constexpr gid_t kUsersGroup = 100;

// A save run in a child process after `prepare` ran there (limits, signals, another user): its
// reply ("ok" or the failure text) and how the child ended.
struct ChildSave {
    std::string reply;
    int status = 0;
};
template <class Prepare>
ChildSave save_in_child(const std::string& p, const std::string& content, Prepare prepare) {
    int pipefd[2];
    if (::pipe(pipefd) != 0) return {"no pipe", -1};
    const pid_t pid = ::fork();
    if (pid < 0) return {"no fork", -1};
    if (pid == 0) {
        prepare();
        auto r = write_file_replacing(p, content);
        const std::string msg = r ? "ok" : r.error();
        (void)!::write(pipefd[1], msg.data(), msg.size());
        ::_exit(0);
    }
    ::close(pipefd[1]);
    char buf[256] = {};
    const ssize_t n = ::read(pipefd[0], buf, sizeof buf - 1);
    ::close(pipefd[0]);
    ChildSave out;
    ::waitpid(pid, &out.status, 0);
    out.reply.assign(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
    return out;
}

const char* kProject =
    R"({"version":"0.4","files":[{"name":"m","path":"p","content":"c","extra":1}],)"
    R"("scan_cycle_ms":10,"max_cycle_ms":100,"created_at":"t","target_kind":"Grpc"})";

}  // namespace

TEST_F(Files, LoadProjectAnswersAndErrors) {
    put(path("p.brnnox"), kProject);
    auto p = load_project_file(path("p.brnnox"));
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(project_file_compact(*p),
              R"({"version":"0.4","files":[{"name":"m","path":"p","content":"c",)"
              R"("is_active":false}],"scan_cycle_ms":10,"max_cycle_ms":100,"created_at":"t"})");

    EXPECT_EQ(load_project_file(path("missing")).error(),
              "Failed to read project file: No such file or directory");
    EXPECT_EQ(load_project_file(dir_).error(), "Failed to read project file: Is a directory");
    put(path("latin1.brnnox"), "{\"version\":\"\xE9\"}");
    EXPECT_EQ(load_project_file(path("latin1.brnnox")).error(),
              "Failed to read project file: stream did not contain valid UTF-8");
    put(path("nover.brnnox"),
        R"({"files":[],"scan_cycle_ms":1,"max_cycle_ms":1,"created_at":"t"})");
    EXPECT_EQ(load_project_file(path("nover.brnnox")).error(),
              "Failed to parse project file: missing field `version` at line 1 column 64");
}

TEST_F(Files, SaveWritesExactBytesAndOpenReadsThem) {
    auto p = parse_project_file(kProject);
    ASSERT_TRUE(p);
    const std::string text = project_file_pretty(*p);
    ASSERT_TRUE(write_file_replacing(path("p.brnnox"), text));
    const std::string on_disk = get(path("p.brnnox"));
    EXPECT_EQ(on_disk, text);
    EXPECT_EQ(on_disk.front(), '{');
    EXPECT_EQ(on_disk.substr(on_disk.size() - 2), "\n}");
    EXPECT_EQ(on_disk.find("target_kind"), std::string::npos);

    ASSERT_TRUE(write_file_replacing(path("empty.st"), ""));
    EXPECT_EQ(fs::file_size(path("empty.st")), 0u);
    auto opened = read_text_file(path("p.brnnox"));
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, text);
    EXPECT_EQ(read_text_file(dir_).error(), "Is a directory");

    EXPECT_EQ(write_file_replacing(path("no/such/dir/a.st"), "x").error(),
              "No such file or directory");
    EXPECT_FALSE(fs::exists(path("no")));
    EXPECT_EQ(write_file_replacing(dir_, "x").error(), "Is a directory");
    // No temporary files stay behind.
    EXPECT_EQ(names(), (std::vector<std::string>{"empty.st", "p.brnnox"}));
}

TEST_F(Files, SaveKeepsPermissionsAndWritesThroughLinks) {
    put(path("main.st"), "old");
    ::chmod(path("main.st").c_str(), 0640);
    ASSERT_TRUE(write_file_replacing(path("main.st"), "new"));
    EXPECT_EQ(get(path("main.st")), "new");
    struct stat st;
    ASSERT_EQ(::stat(path("main.st").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    fs::create_directory(path("real"));
    put(path("real/target.st"), "old");
    fs::create_symlink("real/target.st", path("link.st"));
    ASSERT_TRUE(write_file_replacing(path("link.st"), "through"));
    EXPECT_TRUE(fs::is_symlink(path("link.st")));
    EXPECT_EQ(get(path("real/target.st")), "through");
}

TEST_F(Files, FailedOrInterruptedSaveKeepsTheOldFile) {
    const std::string old_content = "PROGRAM Old\nEND_PROGRAM";
    const std::string big(1 << 20, 'x');
    for (const bool kill_writer : {false, true}) {
        put(path("main.st"), old_content);
        const ChildSave save = save_in_child(path("main.st"), big, [&] {
            // Files may grow to 64 KiB only: the write fails part-way (EFBIG), or the signal
            // for an oversized file ends the writer in the middle of its write.
            struct rlimit lim = {65536, 65536};
            ::setrlimit(RLIMIT_FSIZE, &lim);
            ::signal(SIGXFSZ, kill_writer ? SIG_DFL : SIG_IGN);
        });
        const int status = save.status;
        if (kill_writer) {
            EXPECT_TRUE(WIFSIGNALED(status));
            EXPECT_EQ(WTERMSIG(status), SIGXFSZ);
        } else {
            EXPECT_EQ(save.reply, "File too large");
        }
        EXPECT_EQ(get(path("main.st")), old_content) << "kill_writer=" << kill_writer;
        if (!kill_writer) {
            EXPECT_EQ(names(), (std::vector<std::string>{"main.st"}));
        }
        for (const auto& name : names())
            if (name != "main.st") fs::remove(path(name));
    }
}

// The save replaces the file through a temporary beside it; that must not let it write what a
// plain write could not, nor refuse what a plain write could do.
TEST_F(Files, SaveThroughTheTemporaryKeepsThePlainWriteRules) {
    // The longest name the file system allows: the temporary beside it must still fit.
    const std::string longest(255, 'n');
    ASSERT_TRUE(write_file_replacing(path(longest), "first")) << "new file";
    auto again = write_file_replacing(path(longest), "second");
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(get(path(longest)), "second");
    EXPECT_EQ(names(), std::vector<std::string>{longest});
    fs::remove(path(longest));

    // A loop of links names no file: refused like an open would be, and the link stays a link.
    fs::create_symlink("loop-b", path("loop-a"));
    fs::create_symlink("loop-a", path("loop-b"));
    EXPECT_EQ(write_file_replacing(path("loop-a"), "x").error(), "Too many levels of symbolic links");
    EXPECT_TRUE(fs::is_symlink(path("loop-a")));
    EXPECT_EQ(names(), (std::vector<std::string>{"loop-a", "loop-b"}));
}

namespace {

// Saves `content` to `p` in a child process, as the ordinary user nobody (also a member of
// the group `users`) when the tests run as root; the reply is "ok" or the failure text.
std::string save_as_ordinary_user(const std::string& p, const std::string& content) {
    const ChildSave save = save_in_child(p, content, [] {
        if (::geteuid() == 0) {
            const gid_t groups[] = {kUsersGroup};
            if (::setgroups(1, groups) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)
                ::_exit(2);
        }
    });
    if (!WIFEXITED(save.status) || WEXITSTATUS(save.status) != 0) return "could not drop privileges";
    return save.reply;
}

}  // namespace

TEST_F(Files, ReadOnlyFileIsNotReplaced) {
    // Root may write any file, so the save runs as an ordinary user in a folder open to it.
    put(path("locked.st"), "kept");
    ASSERT_EQ(::chmod(path("locked.st").c_str(), 0444), 0);
    if (::geteuid() == 0) {
        ASSERT_EQ(::chmod(dir_.c_str(), 0777), 0);
        ASSERT_EQ(::chown(path("locked.st").c_str(), kNobody, kNobody), 0);
    }
    EXPECT_EQ(save_as_ordinary_user(path("locked.st"), "replaced"), "Permission denied");
    EXPECT_EQ(get(path("locked.st")), "kept");
    EXPECT_EQ(names(), std::vector<std::string>{"locked.st"});
}

// A file of another user that the saver may write, in a folder both share.
TEST_F(Files, SavingAnotherUsersWritableFile) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as two users";
    struct Case {
        const char* what;
        mode_t folder_mode;
    } cases[] = {
        {"shared folder", 0777},
        // Only a file's owner may rename over it in a sticky folder (as /tmp is).
        {"sticky folder", 01777},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        put(path("shared.st"), "old");
        ASSERT_EQ(::chown(path("shared.st").c_str(), 0, kUsersGroup), 0);
        ASSERT_EQ(::chmod(path("shared.st").c_str(), 0666), 0);
        ASSERT_EQ(::chmod(dir_.c_str(), c.folder_mode), 0);
        EXPECT_EQ(save_as_ordinary_user(path("shared.st"), "new"), "ok");
        EXPECT_EQ(get(path("shared.st")), "new");
        struct stat st;
        ASSERT_EQ(::stat(path("shared.st").c_str(), &st), 0);
        // The owner cannot be handed back, but the group the file was shared with stays.
        EXPECT_EQ(st.st_gid, kUsersGroup);
        EXPECT_EQ(st.st_mode & 07777, 0666u);
        EXPECT_EQ(names(), std::vector<std::string>{"shared.st"});
        fs::remove(path("shared.st"));
    }
}

TEST_F(Files, SaveToAPipeWithoutReaderFailsInsteadOfWaiting) {
    ASSERT_EQ(::mkfifo(path("pipe").c_str(), 0600), 0);
    fs::create_symlink(path("pipe"), path("to-pipe"));
    for (const std::string name : {"pipe", "to-pipe"}) {
        SCOPED_TRACE(name);
        // The alarm only ends a child whose save waits for a reader.
        const ChildSave save = save_in_child(path(name), "x", [] { ::alarm(30); });
        const int status = save.status;
        EXPECT_TRUE(WIFEXITED(status)) << "the save waited for a reader";
        EXPECT_EQ(save.reply, "No such device or address");
    }
    // The pipe is still a pipe, and nothing was created beside it.
    EXPECT_EQ(names(), (std::vector<std::string>{"pipe", "to-pipe"}));
    struct stat st;
    ASSERT_EQ(::lstat(path("pipe").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// With a reader, the bytes go through the pipe whole, however much they are.
TEST_F(Files, SaveToAPipeWithReaderWritesEverything) {
    ASSERT_EQ(::mkfifo(path("pipe").c_str(), 0600), 0);
    const std::string big(1 << 20, 'y');  // far more than the pipe holds at once
    // The read end is open before the save starts; a write end of our own keeps the reader
    // from seeing the end of the data before the save has opened its end.
    const int rfd = ::open(path("pipe").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(rfd, 0);
    ::fcntl(rfd, F_SETFL, ::fcntl(rfd, F_GETFL) & ~O_NONBLOCK);
    const int keep = ::open(path("pipe").c_str(), O_WRONLY);
    ASSERT_GE(keep, 0);
    std::size_t received = 0;
    std::thread reader([&] {
        char buf[65536];
        for (ssize_t n; (n = ::read(rfd, buf, sizeof buf)) > 0;) received += n;
    });
    auto r = write_file_replacing(path("pipe"), big);
    ::close(keep);
    reader.join();
    ::close(rfd);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(received, big.size());
}

TEST_F(Files, ListingOrderAndHiddenEntries) {
    put(path("b.st"), "");
    put(path("A.st"), "");
    put(path(".hidden.st"), "");
    fs::create_directory(path(".git"));
    fs::create_directory(path("src"));
    fs::create_directory(path("Lib"));
    fs::create_directory_symlink("src", path("linked"));
    put(path("\xC3\x89t\xC3\xA9.st"),
        "");                        // Été.st: its lower-case é sorts after every ASCII letter
    put(path("\xC3\xA9z.st"), "");  // éz.st
    put(path("bad\xFF.st"), "");    // not UTF-8
    put(path("a"), "");
    auto r = list_dir_entries(dir_);
    ASSERT_TRUE(r) << r.error();
    std::vector<std::string> got;
    for (const auto& e : *r) got.push_back(e.name + (e.is_dir ? "/" : ""));
    EXPECT_EQ(got,
              (std::vector<std::string>{"Lib/", "src/", "a", "A.st", "b.st", "bad\xEF\xBF\xBD.st",
                                        "linked", "\xC3\x89t\xC3\xA9.st", "\xC3\xA9z.st"}));
    EXPECT_EQ((*r)[0].path, dir_ + "/Lib");
    auto slash = list_dir_entries(dir_ + "/");
    ASSERT_TRUE(slash);
    EXPECT_EQ((*slash)[0].path, dir_ + "/Lib");
    EXPECT_EQ(file_entries_json({FileEntry{"a", "d/a", false}}).dump(),
              R"([{"name":"a","path":"d/a","is_dir":false}])");
}

TEST_F(Files, ListingOfMissingEmptyAndFilePaths) {
    EXPECT_TRUE(list_dir_entries(path("missing"))->empty());
    EXPECT_TRUE(list_dir_entries("")->empty());
    EXPECT_TRUE(list_dir_entries(dir_)->empty());
    put(path("f.st"), "");
    EXPECT_EQ(list_dir_entries(path("f.st")).error(), "Not a directory");
}

TEST_F(Files, OnlyRegularFilesUpToTheInputLimitAreRead) {
    ASSERT_EQ(::mkfifo(path("pipe").c_str(), 0600), 0);  // no writer: a blocking open would hang
    fs::create_symlink(path("pipe"), path("to-pipe"));
    for (const std::string& p : {std::string("/dev/zero"), path("pipe"), path("to-pipe")}) {
        auto r = read_text_file(p);
        ASSERT_FALSE(r.ok()) << p;
        EXPECT_EQ(r.error(), "Not a regular file: " + p);
    }
    EXPECT_EQ(load_project_file("/dev/zero").error(),
              "Failed to read project file: Not a regular file: /dev/zero");
    EXPECT_EQ(read_text_file(dir_).error(), "Is a directory");

    // Sparse files: the limit itself is read, one byte more is refused before reading.
    put(path("limit.st"), "");
    fs::resize_file(path("limit.st"), kMaxFileBytes);
    auto whole = read_text_file(path("limit.st"));
    ASSERT_TRUE(whole.ok()) << whole.error();
    EXPECT_EQ(whole->size(), kMaxFileBytes);
    put(path("big.st"), "");
    fs::resize_file(path("big.st"), kMaxFileBytes + 1);
    EXPECT_EQ(read_text_file(path("big.st")).error(),
              "File too large: " + path("big.st") + " (104857601 bytes, at most 104857600)");
}

TEST_F(Files, PathsHoldingNulAreRefusedAndNothingIsWritten) {
    const std::string nul = path(std::string("nul\0name.st", 11));
    EXPECT_EQ(write_file_replacing(nul, "x").error(), kPathWithNul);
    EXPECT_EQ(read_text_file(nul).error(), kPathWithNul);
    EXPECT_EQ(load_project_file(nul).error(),
              "Failed to read project file: " + std::string(kPathWithNul));
    EXPECT_EQ(list_dir_entries(dir_ + std::string("\0/x", 3)).error(), kPathWithNul);
    EXPECT_TRUE(names().empty());
}
