/*
 * Wraps POSIX calls to list, create, delete and copy file system entries, to split path strings
 * and to load a file into memory. The static file calls share no state: each tells the outcome by
 * its return value and closes the descriptors it opened. A directory iterator holds an open DIR
 * between calls, so Open must succeed before Next yields an entry, and Close or the destructor
 * releases it. CopyFileImp uses the path splitter to name its target and renames a finished
 * temporary onto it. Buffers from TLFileGetFileContent are malloc memory and go back through
 * TLFileFreeFileContent.
 */
#include "YMFile.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "YMTrace.h"

namespace moxbase {

// ---------------------------------------------------------------------------
// Directory iterator

CYMDirectoryIterator::~CYMDirectoryIterator() { Close(); }

int CYMDirectoryIterator::Open(const char* path) {
  Close();
  if (!path || !*path) return CYM_ERROR_FAILURE;
  // O_DIRECTORY makes the open fail on anything but a folder; O_CLOEXEC keeps the descriptor out
  // of programs started with exec.
  int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return CYM_ERROR_FAILURE;
  DIR* dir = fdopendir(fd);
  if (!dir) {
    // fdopendir takes over fd only when it succeeds, so on failure fd is still ours to close.
    // After success closedir closes both.
    close(fd);
    return CYM_ERROR_FAILURE;
  }
  m_dir = dir;
  m_path = path;
  return CYM_OK;
}

bool CYMDirectoryIterator::Next(CYMString& name, bool& isDirectory) {
  if (!m_dir) return false;
  DIR* dir = static_cast<DIR*>(m_dir);
  for (;;) {
    struct dirent* e = readdir(dir);
    if (!e) return false;
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    name = e->d_name;
    // Some file systems do not fill in d_type. The type is then queried relative to the open
    // folder, without following links, and an entry whose query fails is reported as a file.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      isDirectory = fstatat(dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    } else {
      isDirectory = e->d_type == DT_DIR;
    }
    return true;
  }
}

void CYMDirectoryIterator::Close() {
  if (m_dir) closedir(static_cast<DIR*>(m_dir));
  m_dir = nullptr;
  m_path.clear();
}

// ---------------------------------------------------------------------------
// CYMFile

int CYMFile::Mkdir(const char* path, mode_t mode) {
  if (!path || !*path) return CYM_ERROR_FAILURE;
  // Trailing slashes are cut off, but a lone "/" keeps its one character.
  std::string p(path);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (IsDir(p.c_str())) return CYM_OK;
  // Create each missing level from the top down; a level made by someone
  // else in the meantime is fine.
  for (size_t pos = 1; pos <= p.size(); ++pos) {
    // A level ends at a slash or at the end of the path. Starting at 1 skips a leading slash:
    // "/a/b" creates "/a" at pos 2 and "/a/b" at pos 4.
    if (pos != p.size() && p[pos] != '/') continue;
    std::string level = p.substr(0, pos);
    if (level.empty() || level.back() == '/') continue;  // "//" in the path
    if (mkdir(level.c_str(), mode) != 0 && errno != EEXIST) {
      CYM_TRACE(1, "CYMFile::Mkdir, mkdir failed, path=" << level << " err=" << errno);
      return CYM_ERROR_FAILURE;
    }
  }
  // EEXIST is also the answer when a plain file holds the name, so only this last check tells
  // whether a folder is really there.
  return IsDir(p.c_str()) ? CYM_OK : CYM_ERROR_FAILURE;
}

bool CYMFile::IsDir(const char* path) {
  struct stat st;
  return path && stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

bool CYMFile::IsFile(const char* path) {
  struct stat st;
  return path && stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

bool CYMFile::IsExist(const char* path) {
  struct stat st;
  // lstat looks at the link itself, so a symbolic link whose target is gone still counts as
  // existing.
  return path && lstat(path, &st) == 0;
}

uint64_t CYMFile::GetSize(const char* path) {
  struct stat st;
  if (!path || stat(path, &st) != 0) return 0;
  return static_cast<uint64_t>(st.st_size);
}

int CYMFile::DeleteFile(const char* path) {
  if (!path || !*path) return CYM_ERROR_FAILURE;
  return remove(path) == 0 ? CYM_OK : CYM_ERROR_FAILURE;
}

namespace {

// Callback for nftw. FTW_DP marks a folder whose contents were already visited, so rmdir finds it
// emptied. An entry that has vanished meanwhile counts as removed; any other error returns -1,
// which stops the walk.
int RemoveEntry(const char* path, const struct stat*, int type, struct FTW*) {
  int rc = type == FTW_DP ? rmdir(path) : unlink(path);
  return rc == 0 || errno == ENOENT ? 0 : -1;
}

}  // namespace

int CYMFile::DeleteDir(const char* path) {
  if (!path || !*path) return CYM_ERROR_FAILURE;
  struct stat st;
  if (lstat(path, &st) != 0 || !S_ISDIR(st.st_mode)) return CYM_ERROR_FAILURE;
  // Depth first, physical: a link inside is removed, its target left alone.
  return nftw(path, RemoveEntry, 32, FTW_DEPTH | FTW_PHYS) == 0 ? CYM_OK : CYM_ERROR_FAILURE;
}

int CYMFile::CopyFileImp(const char* source, const char* destination) {
  if (!source || !*source || !destination || !*destination) return CYM_ERROR_FAILURE;
  int in = open(source, O_RDONLY | O_CLOEXEC);
  if (in < 0) return CYM_ERROR_FAILURE;
  struct stat st;
  // Queried through the open descriptor, not the path, so type and mode belong to the very file
  // being read.
  if (fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(in);
    return CYM_ERROR_FAILURE;
  }
  std::string target(destination);
  // Copying "a/b.txt" to the folder "/tmp/out" gives the target "/tmp/out/b.txt".
  if (IsDir(destination)) {
    CYMPathName src(source);
    if (target.back() != '/') target += '/';
    target += src.GetFilename();
  }
  // The temporary lies beside the target because rename works only within one file system.
  // mkostemp overwrites the X characters in place, hence the writable, zero-terminated copy of the
  // name.
  std::string tmp = target + ".XXXXXX";
  std::vector<char> tmpl(tmp.begin(), tmp.end());
  tmpl.push_back('\0');
  int out = mkostemp(tmpl.data(), O_CLOEXEC);
  if (out < 0) {
    close(in);
    return CYM_ERROR_FAILURE;
  }
  bool ok = true;
  char buf[65536];
  for (;;) {
    ssize_t n = read(in, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    // write may take fewer bytes than asked, so the rest is offered again until the block is out.
    for (ssize_t done = 0; done < n;) {
      ssize_t w = write(out, buf + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        ok = false;
        break;
      }
      done += w;
    }
    if (!ok) break;
  }
  close(in);
  // mkostemp creates the file for its owner only. The source's permission bits are set before the
  // rename, so the target never appears with the temporary's mode.
  if (ok) ok = fchmod(out, st.st_mode & 07777) == 0;
  // close can report a delayed write error, so its result counts before the rename replaces the
  // target.
  if (close(out) != 0) ok = false;
  if (ok) ok = rename(tmpl.data(), target.c_str()) == 0;
  if (!ok) {
    unlink(tmpl.data());
    CYM_TRACE(1, "CYMFile::CopyFileImp, copy failed, src=" << source << " dst=" << target << " err=" << errno);
    return CYM_ERROR_FAILURE;
  }
  return CYM_OK;
}

CYMDirectoryIterator* CYMFile::CreateIterateDirectory() { return new CYMDirectoryIterator; }

CYMDirectoryIterator* CYMFile::CreateIterateDirectory(const char* path) {
  CYMDirectoryIterator* it = new CYMDirectoryIterator;
  if (it->Open(path) != CYM_OK) {
    delete it;
    return nullptr;
  }
  return it;
}

void CYMFile::DestoryIterateDirectory(CYMDirectoryIterator* it) { delete it; }

// ---------------------------------------------------------------------------
// CYMPathName

CYMPathName::CYMPathName(const CYMString& folder, const CYMString& filename) {
  SetFolder(folder);
  m_filename = filename;
}

void CYMPathName::SetPathName(const std::string& pathname) {
  size_t slash = pathname.find_last_of('/');
  if (slash == std::string::npos) {
    m_folder.clear();
    m_filename = pathname;
  } else {
    m_folder = pathname.substr(0, slash + 1);
    m_filename = pathname.substr(slash + 1);
  }
}

void CYMPathName::SetFolder(const std::string& folder) {
  m_folder = folder;
  // With the slash guaranteed here, GetPathName can simply join folder and file name.
  if (!m_folder.empty() && m_folder.back() != '/') m_folder += '/';
}

void CYMPathName::AppendFolder(const std::string& folder) {
  if (folder.empty()) return;
  m_folder += folder;
  if (m_folder.back() != '/') m_folder += '/';
}

CYMString CYMPathName::GetExtension() const {
  size_t dot = m_filename.find_last_of('.');
  // Only the last dot counts: "a.tar.gz" gives ".gz". A dot at position 0 marks a name such as
  // ".profile", which has no extension.
  if (dot == std::string::npos || dot == 0) return CYMString();
  return m_filename.substr(dot);
}

// Follows the same dot rule as GetExtension, so basename plus extension always gives back the file
// name: "a.tar" and ".gz".
CYMString CYMPathName::GetBasename() const {
  size_t dot = m_filename.find_last_of('.');
  if (dot == std::string::npos || dot == 0) return m_filename;
  return m_filename.substr(0, dot);
}

// ---------------------------------------------------------------------------
// Whole-file read

int TLFileGetFileContent(const char* path, char*& buffer, size_t& size) {
  // Cleared first, so every failing return leaves both outputs empty.
  buffer = nullptr;
  size = 0;
  if (!path || !*path) return -1;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    close(fd);
    return -1;
  }
  // The size is only a first guess: files under /proc report 0, and a file
  // may grow while it is read.
  size_t capacity = st.st_size > 0 ? static_cast<size_t>(st.st_size) + 1 : 4096;
  char* data = static_cast<char*>(malloc(capacity));
  size_t used = 0;
  while (data) {
    // One byte stays reserved for the terminator. A 100-byte file starts with capacity 101; after
    // 100 bytes the buffer doubles to 202, and the next read returns 0 to confirm the end.
    if (used + 1 >= capacity) {
      // A failed realloc leaves the old block allocated, so its result goes to a separate pointer
      // and the old block is freed here.
      char* bigger = static_cast<char*>(realloc(data, capacity * 2));
      if (!bigger) {
        free(data);
        data = nullptr;
        break;
      }
      data = bigger;
      capacity *= 2;
    }
    ssize_t n = read(fd, data + used, capacity - used - 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      free(data);
      data = nullptr;
      break;
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  close(fd);
  if (!data) return -1;
  data[used] = '\0';
  buffer = data;
  size = used;
  return 0;
}

void TLFileFreeFileContent(char* buffer) { free(buffer); }

}  // namespace moxbase
