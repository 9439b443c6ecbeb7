// Files, folders, directory listings and path names.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "YMString.h"

namespace moxbase {

// Lists the entries of one folder. "." and ".." are never yielded.
class CYMDirectoryIterator {
 public:
  CYMDirectoryIterator() = default;
  ~CYMDirectoryIterator();
  CYMDirectoryIterator(const CYMDirectoryIterator&) = delete;
  CYMDirectoryIterator& operator=(const CYMDirectoryIterator&) = delete;

  // Opens the folder (closing any earlier one): 0, or CYM_ERROR_FAILURE when it cannot
  // be read.
  int Open(const char* path);
  int Open(const CYMString& path) { return Open(path.c_str()); }
  // The next entry: its name and whether it is a folder (a symbolic link
  // counts as a file, so walks never loop). False at the end.
  bool Next(CYMString& name, bool& isDirectory);
  void Close();
  bool IsOpen() const { return m_dir != nullptr; }
  const CYMString& GetPath() const { return m_path; }

 private:
  void* m_dir = nullptr;  // DIR*
  CYMString m_path;
};

class CYMFile {
 public:
  // Creates the folder and any missing parents; an existing folder is
  // success. 0, or CYM_ERROR_FAILURE (also when the path exists and is no folder).
  static int Mkdir(const char* path, mode_t mode = 0755);
  static int Mkdir(const CYMString& path, mode_t mode = 0755) { return Mkdir(path.c_str(), mode); }
  // A folder (symbolic links followed).
  static bool IsDir(const char* path);
  static bool IsDir(const CYMString& path) { return IsDir(path.c_str()); }
  // A regular file (symbolic links followed).
  static bool IsFile(const char* path);
  static bool IsFile(const CYMString& path) { return IsFile(path.c_str()); }
  static bool IsExist(const char* path);
  // Size in bytes, 0 when it cannot be queried.
  static uint64_t GetSize(const char* path);
  static uint64_t GetSize(const CYMString& path) { return GetSize(path.c_str()); }
  // Removes a file, a symbolic link or an empty folder. CYM_OK, or CYM_ERROR_FAILURE.
  static int DeleteFile(const char* path);
  static int DeleteFile(const CYMString& path) { return DeleteFile(path.c_str()); }
  // Removes a folder with everything below it; symbolic links inside are
  // removed, never followed. 0, or CYM_ERROR_FAILURE when anything was left.
  static int DeleteDir(const char* path);
  static int DeleteDir(const CYMString& path) { return DeleteDir(path.c_str()); }
  // Copies a regular file, replacing an existing destination file; a
  // destination that is a folder receives the file under its own name.
  // The copy goes to a temporary file renamed into place, so a failed copy
  // never leaves a cut-off destination. CYM_OK, or CYM_ERROR_FAILURE.
  static int CopyFileImp(const char* source, const char* destination);
  static int CopyFileImp(const CYMString& source, const CYMString& destination) {
    return CopyFileImp(source.c_str(), destination.c_str());
  }
  // An iterator not yet opened (Open it on a folder), or one opened on
  // `path`; null when the folder cannot be read. Free it with
  // DestoryIterateDirectory.
  static CYMDirectoryIterator* CreateIterateDirectory();
  static CYMDirectoryIterator* CreateIterateDirectory(const char* path);
  static CYMDirectoryIterator* CreateIterateDirectory(const CYMString& path) {
    return CreateIterateDirectory(path.c_str());
  }
  static void DestoryIterateDirectory(CYMDirectoryIterator* it);
};

// A path split into its folder (ending in "/", or empty) and its file name.
class CYMPathName {
 public:
  CYMPathName() = default;
  CYMPathName(const char* pathname) { SetPathName(pathname ? pathname : ""); }
  CYMPathName(const CYMString& pathname) { SetPathName(pathname); }
  CYMPathName(const std::string& pathname) { SetPathName(pathname); }
  CYMPathName(const CYMString& folder, const CYMString& filename);

  // Splits at the last '/': "a/b/c.so" gives folder "a/b/" and file "c.so".
  void SetPathName(const std::string& pathname);
  // Folder followed by file name.
  CYMString GetPathName() const { return m_folder + m_filename; }
  // "" stays empty; any other folder gets a trailing "/".
  void SetFolder(const std::string& folder);
  const CYMString& GetFolder() const { return m_folder; }
  // Appends one folder level.
  void AppendFolder(const std::string& folder);
  void SetFilename(const std::string& filename) { m_filename = filename; }
  const CYMString& GetFilename() const { return m_filename; }
  // The file name without its extension.
  CYMString GetBasename() const;
  // From the last '.' of the file name, the dot included ("x.mlang" gives
  // ".mlang"); "" when there is none or the name only starts with a dot.
  // Case is kept.
  CYMString GetExtension() const;
  bool empty() const { return m_folder.empty() && m_filename.empty(); }
  bool operator==(const CYMPathName& o) const { return GetPathName() == o.GetPathName(); }
  bool operator!=(const CYMPathName& o) const { return !(*this == o); }

 private:
  CYMString m_folder;
  CYMString m_filename;
};

// Reads a whole file into a new zero-terminated buffer: 0 with `buffer` and
// `size` (bytes read, the terminator not counted), or -1 with both cleared.
// Free the buffer with TLFileFreeFileContent.
int TLFileGetFileContent(const char* path, char*& buffer, size_t& size);
inline int TLFileGetFileContent(const std::string& path, char*& buffer, size_t& size) {
  return TLFileGetFileContent(path.c_str(), buffer, size);
}
void TLFileFreeFileContent(char* buffer);

}  // namespace moxbase
