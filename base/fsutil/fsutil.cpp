/*
 * Splits path text into folder and file name, walks one folder and copies folder trees through
 * std::filesystem, using error codes so that file-system failures come back as false. A walk
 * starts with Iterate, which opens the folder and stands on "."; Next moves on to ".." and then
 * into the listing, while Name and IsDirectory read the position kept in State. CopyFolder asks
 * FolderHolds about the destination before it creates anything.
 */
#include "fsutil/fsutil.h"

#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

namespace rtc {

void Pathname::SetPathname(const std::string& pathname) {
  const size_t slash = pathname.rfind('/');
  if (slash == std::string::npos) {
    m_folder.clear();
    m_filename = pathname;
  } else {
    // The slash stays with the folder, so joining the two parts gives the input back: "/a/b"
    // splits into "/a/" and "b".
    m_folder = pathname.substr(0, slash + 1);
    m_filename = pathname.substr(slash + 1);
  }
}

void Pathname::SetFolder(const std::string& folder) {
  m_folder = folder;
  if (!m_folder.empty() && m_folder.back() != '/') m_folder += '/';
  m_filename.clear();
}

// The walk gives "." and ".." first, as a directory read does, then what
// std::filesystem lists.
struct DirectoryIterator::State {
  fs::path folder;
  fs::directory_iterator it;
  int dots = 0;  // 0: at ".", 1: at "..", 2: in the listing
};

DirectoryIterator::DirectoryIterator() = default;
DirectoryIterator::~DirectoryIterator() = default;

bool DirectoryIterator::Iterate(const Pathname& folder) {
  m_state.reset();
  std::error_code error;
  const fs::path path = folder.folder().empty() ? fs::path(".") : fs::path(folder.folder());
  fs::directory_iterator it(path, error);
  if (error) return false;
  // The state is set only once the folder is open, so after a failure the other methods act as if
  // no walk had begun.
  m_state.reset(new State{path, std::move(it), 0});
  return true;
}

bool DirectoryIterator::Next() {
  if (!m_state) return false;
  if (m_state->dots < 2) {
    ++m_state->dots;
    if (m_state->dots < 2) return true;
    // The listing already stands on its first entry, so stepping past ".." must not advance it, or
    // that entry would be skipped.
    return m_state->it != fs::directory_iterator();
  }
  std::error_code error;
  m_state->it.increment(error);
  if (error || m_state->it == fs::directory_iterator()) {
    m_state.reset();
    return false;
  }
  return true;
}

std::string DirectoryIterator::Name() const {
  if (!m_state) return std::string();
  if (m_state->dots == 0) return ".";
  if (m_state->dots == 1) return "..";
  if (m_state->it == fs::directory_iterator()) return std::string();
  return m_state->it->path().filename().string();
}

bool DirectoryIterator::IsDirectory() const {
  if (!m_state) return false;
  if (m_state->dots < 2) return true;
  if (m_state->it == fs::directory_iterator()) return false;
  std::error_code error;
  return m_state->it->is_directory(error);
}

bool FolderHolds(const std::string& folder, const std::string& path) {
  std::error_code error;
  const fs::path outer = fs::weakly_canonical(fs::absolute(folder, error), error);
  if (error) return false;
  const fs::path inner = fs::weakly_canonical(fs::absolute(path, error), error);
  if (error) return false;
  // Compared part by part: "/a/bc" is not below "/a/b"; a closing "/"
  // gives an empty last part, which is not compared.
  auto o = outer.begin(), i = inner.begin();
  for (; o != outer.end(); ++o) {
    if (o->empty()) continue;
    while (i != inner.end() && i->empty()) ++i;
    // With outer "/a/b", inner "/a/b/c" matches both parts and is held, while inner "/a" runs out
    // at "b" and is not.
    if (i == inner.end() || *o != *i) return false;
    ++i;
  }
  return true;
}

namespace {

class DefaultFilesystem : public FilesystemInterface {
 public:
  DirectoryIterator* IterateDirectory() override { return new DirectoryIterator; }

  bool CopyFolder(const Pathname& source, const Pathname& destination) override {
    std::error_code error;
    // Only the folder parts are used, so a Pathname built from "/a/b" would copy "/a/"; SetFolder
    // names the folder itself.
    if (!fs::is_directory(source.folder(), error)) return false;
    if (FolderHolds(source.folder(), destination.folder())) return false;
    fs::create_directories(destination.folder(), error);
    if (error) return false;
    fs::copy(source.folder(), destination.folder(),
             fs::copy_options::recursive | fs::copy_options::overwrite_existing, error);
    return !error;
  }

  bool IsFolder(const Pathname& path) override {
    std::error_code error;
    return fs::is_directory(path.pathname(), error);
  }
};

}  // namespace

FilesystemInterface* Filesystem::EnsureDefaultFilesystem() {
  // Built at the first call and kept until the process exits; callers must not delete it.
  static DefaultFilesystem filesystem;
  return &filesystem;
}

}  // namespace rtc
