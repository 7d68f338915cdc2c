// Whole-file reads and atomic replacement (write "<path>.tmp", flush to disk, rename over).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace starloom::base {

// Sentinel for a file that does not exist.
extern const Error ErrNoFile;

// The whole file; ErrNoFile when it does not exist, else the system's error text.
Result<std::string> readFile(const std::filesystem::path& path);
// Whether the file can be opened for reading, with readFile's errors, without reading it.
Result<void> checkReadable(const std::filesystem::path& path);

// Which step of writeFileAtomic failed (the error's detail).
enum class AtomicStage { Write, Rename };

// Writes data to path + ".tmp" (created with mode), syncs it and renames it over path.
// On a write failure the temporary file is removed; on a rename failure it stays.
Result<void> writeFileAtomic(const std::filesystem::path& path, std::string_view data, mode_t mode);

#ifndef _WIN32
#ifndef _WIN32
// Writes all of data to fd, syncs it and closes it (in every case); 0 or the first errno.
int writeSyncClose(int fd, std::string_view data);
#endif
#endif

// Creates dir and missing parents; a folder created here gets mode.
Result<void> makeDirs(const std::filesystem::path& dir, std::filesystem::perms mode);

// Sentinel: something (a file, a folder, a link) already holds the name.
extern const Error ErrExists;

// A file made for writing only where nothing holds the name yet (links are not followed),
// readable by its owner alone until Finish gives it the usual mode of a new file. A folder
// that others may write to cannot redirect it onto another file. Platform forms in
// fileio_<platform>.cpp.
class NewFile {
 public:
  // ErrExists (in the cause chain) when the name is taken.
  static Result<NewFile> Create(const std::filesystem::path& path);
  // A file this program made earlier (a regular file; links are not followed), cut to its
  // first keep bytes and written on from there.
  static Result<NewFile> Reopen(const std::filesystem::path& path, std::int64_t keep);
  // A file this program made earlier (a regular file; links are not followed), opened for
  // writing in place with nothing cut; several may be open on one file, each writing its own
  // part through WriteAt.
  static Result<NewFile> Open(const std::filesystem::path& path);
  NewFile(NewFile&& o) noexcept;
  NewFile& operator=(NewFile&&) = delete;
  ~NewFile();  // closes without finishing

  Result<void> Write(std::string_view data);
  // Writes data at offset (past the end the file grows); moves this handle's position.
  Result<void> WriteAt(std::int64_t offset, std::string_view data);
  // Sets the usual mode and closes.
  Result<void> Finish();

 private:
  NewFile(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::filesystem::path path_;
};

// Sentinel: another process holds the lock.
extern const Error ErrLocked;

// An exclusive lock on a file, held by this process until it ends (the system drops it with
// the process, however it ends; children never inherit it). flock on Linux, LockFileEx on
// Windows. The file is created owner-only when missing and never removed: removing it would
// let a third start lock a new file beside a holder of the old one.
Result<void> lockForLife(const std::filesystem::path& path);

// Moves from to to only when nothing holds to (ErrExists otherwise); never replaces.
Result<void> moveNoReplace(const std::filesystem::path& from, const std::filesystem::path& to);

// Where a damaged file is kept: path + ".broken", or, when that is taken, ".broken.1",
// ".broken.2", …; an earlier one is never replaced. copyAside writes data there as a new
// owner-only file; moveAside moves the file itself. Both return the name used.
Result<std::filesystem::path> copyAside(const std::filesystem::path& path, std::string_view data);
Result<std::filesystem::path> moveAside(const std::filesystem::path& path);

// Whether a new file can be made in dir: one is made and removed again.
Result<void> checkWritable(const std::filesystem::path& dir);

}  // namespace starloom::base
