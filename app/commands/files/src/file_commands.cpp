#include "brannox/app/files/file_commands.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <random>
#include <system_error>

#include "brannox/utf8.hpp"

namespace brannox::app {
namespace {

std::string os_error(int err) { return std::generic_category().message(err); }

Unexpected<std::string> os_fail(int err) { return fail(os_error(err)); }

std::string parent_dir(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string base_name(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Follows a chain of symbolic links to the path that is finally written.
std::string resolve_links(std::string path) {
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
        std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 256) + 1, '\0');
        const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
        if (n < 0) return path;
        target.resize(static_cast<std::size_t>(n));
        if (!target.empty() && target.front() != '/') target = parent_dir(path) + "/" + target;
        path = std::move(target);
    }
    return path;
}

int write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

// Truncating write in place: for targets that can't be replaced by a rename.
Result<Ok> write_in_place(const std::string& path, std::string_view bytes) {
    // Opened non-blocking, so that a pipe nobody reads fails at once ("No such device or
    // address") instead of holding the save until a reader comes; the writes then block.
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0666);
    if (fd < 0) return os_fail(errno);
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        const int err = errno;
        ::close(fd);
        return os_fail(err);
    }
    int err = write_all(fd, bytes);
    if (::close(fd) != 0 && err == 0) err = errno;
    if (err != 0) return os_fail(err);
    return Ok{};
}

// The longest file name (one path component) the file systems of the platform accept.
constexpr std::size_t kNameMax = NAME_MAX;

std::string temp_name(const std::string& target) {
    static std::atomic<unsigned> counter{0};
    thread_local std::mt19937_64 rng{std::random_device{}()};
    char suffix[32];
    const int suffix_len =
        std::snprintf(suffix, sizeof suffix, ".%08x%04x.tmp", static_cast<unsigned>(rng()),
                      counter.fetch_add(1) & 0xFFFFu);
    // The temporary's own name must fit the file system's limit even when the target's name
    // already uses it all.
    std::string base = base_name(target);
    const std::size_t room = kNameMax - 1 - static_cast<std::size_t>(suffix_len);
    if (base.size() > room) base.resize(room);
    return parent_dir(target) + "/." + base + suffix;
}

Unexpected<std::string> too_large(const std::string& path, std::uint64_t size) {
    return fail("File too large: " + path + " (" + std::to_string(size) + " bytes, at most " +
                std::to_string(kMaxFileBytes) + ")");
}

// Directories keep the operating system's text; devices, pipes and sockets are refused, since
// reading them may never end (a pipe without a writer, /dev/zero).
Result<Ok> check_readable_kind(const std::string& path, const struct stat& st) {
    if (S_ISDIR(st.st_mode)) return os_fail(EISDIR);
    if (!S_ISREG(st.st_mode)) return fail("Not a regular file: " + path);
    if (static_cast<std::uint64_t>(st.st_size) > kMaxFileBytes)
        return too_large(path, static_cast<std::uint64_t>(st.st_size));
    return Ok{};
}

}  // namespace

Result<Ok> check_path_text(const std::string& path) {
    // The system calls would end the path at the NUL and work on another file.
    if (path.find('\0') != std::string::npos) return fail(std::string(kPathWithNul));
    return Ok{};
}

Result<std::string> read_text_file(const std::string& path) {
    if (auto ok = check_path_text(path); !ok) return fail(std::move(ok).error());
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return os_fail(errno);
    if (auto ok = check_readable_kind(path, st); !ok) return fail(std::move(ok).error());
    // Non-blocking, so that a file swapped for a pipe meanwhile cannot hold the open.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return os_fail(errno);
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        return os_fail(err);
    }
    if (auto ok = check_readable_kind(path, st); !ok) {
        ::close(fd);
        return fail(std::move(ok).error());
    }
    std::string data;
    data.reserve(static_cast<std::size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            return os_fail(err);
        }
        if (n == 0) break;
        data.append(buf, static_cast<std::size_t>(n));
        if (data.size() > kMaxFileBytes) {
            // The file grew while it was read.
            std::uint64_t size = data.size();
            if (::fstat(fd, &st) == 0) size = std::max<std::uint64_t>(size, st.st_size);
            ::close(fd);
            return too_large(path, size);
        }
    }
    ::close(fd);
    if (!is_valid_utf8(data)) return fail("stream did not contain valid UTF-8");
    return data;
}

Result<Ok> write_file_replacing(const std::string& path, std::string_view bytes) {
    if (auto ok = check_path_text(path); !ok) return fail(std::move(ok).error());
    const std::string target = resolve_links(path);
    struct stat old;
    const bool exists = ::stat(target.c_str(), &old) == 0;
    // Only a missing file is created; any other failure (a loop of links, no access) is what
    // opening the path would report, and the rename must not replace whatever stands there.
    if (!exists && errno != ENOENT) return os_fail(errno);
    if (exists && S_ISDIR(old.st_mode)) return os_fail(EISDIR);
    // Devices, pipes and the like are written as they are; renaming over them would replace them.
    if (exists && !S_ISREG(old.st_mode)) return write_in_place(target, bytes);
    // The rename needs only the folder's permission; a file the user may not write (read-only)
    // must stay as it is, as it would for a plain write.
    if (exists && ::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0)
        return os_fail(errno);

    std::string tmp;
    int fd = -1;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        tmp = temp_name(target);
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) {
        const int err = errno;
        // A writable file in a folder we may not create files in can still be saved, the old way.
        if (exists && (err == EACCES || err == EPERM || err == EROFS) &&
            ::access(target.c_str(), W_OK) == 0)
            return write_in_place(target, bytes);
        return os_fail(err);
    }
    auto abandon = [&](int err) {
        ::close(fd);
        ::unlink(tmp.c_str());
        return os_fail(err);
    };
    if (exists) {
        // Handing the file back to another owner is not permitted to ordinary users; the
        // group it is shared with can still be kept when we belong to it.
        if (::fchown(fd, old.st_uid, old.st_gid) != 0 &&
            ::fchown(fd, static_cast<uid_t>(-1), old.st_gid) != 0) {
            // The file then belongs to our own group, as a new file would.
        }
        if (::fchmod(fd, old.st_mode & 07777) != 0) return abandon(errno);
    }
    if (const int err = write_all(fd, bytes); err != 0) return abandon(err);
    if (::fsync(fd) != 0) return abandon(errno);
    if (::close(fd) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        return os_fail(err);
    }
    if (::rename(tmp.c_str(), target.c_str()) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        // In a sticky folder only the owner may replace a file; one we may write is still
        // saved, the old way.
        if ((err == EACCES || err == EPERM) &&
            ::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) == 0)
            return write_in_place(target, bytes);
        return os_fail(err);
    }
    // Make the rename itself durable.
    const int dfd = ::open(parent_dir(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return Ok{};
}

Result<ProjectFile> load_project_file(const std::string& path) {
    auto text = read_text_file(path);
    if (!text) return fail("Failed to read project file: " + text.error());
    auto project = parse_project_file(*text);
    if (!project) return fail("Failed to parse project file: " + project.error());
    return project;
}

namespace {

struct ListedEntry {
    FileEntry entry;
    icu::UnicodeString lower;
};

icu::UnicodeString lower_key(const std::string& name) {
    icu::UnicodeString s = icu::UnicodeString::fromUTF8(name);
    s.toLower(icu::Locale::getRoot());
    return s;
}

bool listed_less(const ListedEntry& a, const ListedEntry& b) {
    if (a.entry.is_dir != b.entry.is_dir) return a.entry.is_dir;
    return a.lower.compareCodePointOrder(b.lower) < 0;
}

}  // namespace

bool file_entry_less(const FileEntry& a, const FileEntry& b) {
    if (a.is_dir != b.is_dir) return a.is_dir;
    return lower_key(a.name).compareCodePointOrder(lower_key(b.name)) < 0;
}

Result<std::vector<FileEntry>> list_dir_entries(const std::string& dir) {
    if (auto ok = check_path_text(dir); !ok) return fail(std::move(ok).error());
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0) return std::vector<FileEntry>{};
    DIR* d = ::opendir(dir.c_str());
    if (!d) return os_fail(errno);
    const bool has_separator = !dir.empty() && dir.back() == '/';
    std::vector<ListedEntry> listed;
    for (;;) {
        errno = 0;
        const dirent* e = ::readdir(d);
        if (!e) {
            const int err = errno;
            ::closedir(d);
            if (err != 0) return os_fail(err);
            break;
        }
        const std::string_view raw = e->d_name;
        if (raw == "." || raw == "..") continue;
        std::string name = utf8_lossy(raw);
        if (name.front() == '.') continue;
        bool is_dir = e->d_type == DT_DIR;
        if (e->d_type == DT_UNKNOWN) {
            struct stat es;
            const std::string full = dir + (has_separator ? "" : "/") + std::string(raw);
            if (::lstat(full.c_str(), &es) != 0) {
                const int err = errno;
                ::closedir(d);
                return os_fail(err);
            }
            is_dir = S_ISDIR(es.st_mode);
        }
        std::string path = dir + (has_separator ? "" : "/") + name;
        icu::UnicodeString lower = lower_key(name);
        listed.push_back({FileEntry{std::move(name), std::move(path), is_dir}, std::move(lower)});
    }
    std::stable_sort(listed.begin(), listed.end(), listed_less);
    std::vector<FileEntry> out;
    out.reserve(listed.size());
    for (auto& l : listed) out.push_back(std::move(l.entry));
    return out;
}

nlohmann::ordered_json file_entries_json(const std::vector<FileEntry>& entries) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& e : entries) {
        nlohmann::ordered_json o;
        o["name"] = e.name;
        o["path"] = e.path;
        o["is_dir"] = e.is_dir;
        list.push_back(std::move(o));
    }
    return list;
}

}  // namespace brannox::app
