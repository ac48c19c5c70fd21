#pragma once
// Disk work of the project and file commands: reading projects and sources, writing them safely,
// and listing a folder. All of it blocks; the commands run it on the blocking pool.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "brannox/app/files/project_file.hpp"
#include "brannox/result.hpp"

namespace brannox::app {

struct FileEntry {
    std::string name;
    std::string path;
    bool is_dir = false;
};

// The largest file that is read: the compiler's input limit.
inline constexpr std::uint64_t kMaxFileBytes = 104'857'600;
inline constexpr std::string_view kPathWithNul = "Invalid path: it contains a NUL character";

// Every disk operation refuses a path holding a NUL character, before it touches the disk.
Result<Ok> check_path_text(const std::string& path);

// The whole file as UTF-8 text; the operating system's error text, or
// "stream did not contain valid UTF-8". Only regular files are read (after following links):
// others give "Not a regular file: {path}" (a directory the operating system's text), and a
// file over kMaxFileBytes, also one that grows beyond it while it is read,
// "File too large: {path} ({size} bytes, at most 104857600)".
Result<std::string> read_text_file(const std::string& path);

// Replaces the file's content with `bytes`. The new content goes to a temporary file in the same
// folder, is flushed to disk and then renamed over the old file, so a failed or interrupted write
// leaves the old file as it was. An existing file keeps its permissions and, where the user
// may set it, its group; a file the user may not write is refused as a plain write would be, and
// one that may be written but not replaced (another user's file in a sticky folder) is written
// in place, as are devices and pipes (a pipe nobody reads fails at once: "No such device or
// address"). A symbolic link is written through to its target. Missing folders are not created.
// Failure: the operating system's error text.
Result<Ok> write_file_replacing(const std::string& path, std::string_view bytes);

// "Failed to read project file: {}" / "Failed to parse project file: {}".
Result<ProjectFile> load_project_file(const std::string& path);

// The entries of `dir` one level deep, hidden names left out, folders first, then by the full
// Unicode lower-case form of the name. A `dir` without readable metadata gives no entries.
Result<std::vector<FileEntry>> list_dir_entries(const std::string& dir);

// Folders before everything else, then by lower-case name in code point order.
bool file_entry_less(const FileEntry& a, const FileEntry& b);

nlohmann::ordered_json file_entries_json(const std::vector<FileEntry>& entries);

}  // namespace brannox::app
