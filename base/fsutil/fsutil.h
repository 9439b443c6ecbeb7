// File-system helpers on std::filesystem: a path split into folder and
// file name, and a file system with a directory walk and a folder copy.
#pragma once

#include <memory>
#include <string>

namespace rtc {

// A path as a folder (always ending in "/" when not empty) and a file name.
class Pathname {
 public:
  Pathname() = default;
  explicit Pathname(const std::string& pathname) { SetPathname(pathname); }

  // The text after the last "/" is the file name, the rest the folder.
  void SetPathname(const std::string& pathname);
  // The whole text is the folder; the file name becomes empty.
  void SetFolder(const std::string& folder);
  void SetFilename(const std::string& filename) { m_filename = filename; }

  std::string pathname() const { return m_folder + m_filename; }
  const std::string& folder() const { return m_folder; }
  const std::string& filename() const { return m_filename; }

 private:
  std::string m_folder;
  std::string m_filename;
};

// The entries of one folder, in the order the file system gives them, "."
// and ".." included as a directory walk gives them. Not copyable.
class DirectoryIterator {
 public:
  DirectoryIterator();
  virtual ~DirectoryIterator();
  DirectoryIterator(const DirectoryIterator&) = delete;
  DirectoryIterator& operator=(const DirectoryIterator&) = delete;

  // Starts at the first entry of the folder: false when the folder cannot
  // be opened or is empty (nothing to walk).
  virtual bool Iterate(const Pathname& folder);
  // Moves to the next entry: false at the end.
  virtual bool Next();
  // The current entry's name (without its folder) and whether it is a
  // folder itself (a link is followed).
  virtual std::string Name() const;
  virtual bool IsDirectory() const;

 private:
  struct State;
  std::unique_ptr<State> m_state;
};

// Whether `path` is `folder` itself or lies below it, links resolved in
// both (a part of `path` that does not exist yet is taken as written).
bool FolderHolds(const std::string& folder, const std::string& path);

class FilesystemInterface {
 public:
  virtual ~FilesystemInterface() = default;
  // A new iterator; the caller owns it.
  virtual DirectoryIterator* IterateDirectory() = 0;
  // Copies the folder with everything below it into `destination` (made
  // when missing), overwriting files there; false on any failure, and
  // false without touching anything when the destination is the source or
  // lies below it (FolderHolds).
  virtual bool CopyFolder(const Pathname& source, const Pathname& destination) = 0;
  virtual bool IsFolder(const Pathname& path) = 0;
};

class Filesystem {
 public:
  // The process's file system (made at the first call, never null).
  static FilesystemInterface* EnsureDefaultFilesystem();
};

}  // namespace rtc
