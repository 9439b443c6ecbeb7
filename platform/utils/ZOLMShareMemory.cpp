#include "ZOLMShareMemory.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "ZOLMUtils.h"

namespace zolm {
namespace utils {

namespace {

// A name that stays one file name inside the key folder.
bool IsPlainName(const CYMString& name) {
  if (name.empty()) return false;
  if (name.find('/') != CYMString::npos || name.find('\0') != CYMString::npos) return false;
  return name.find("..") == CYMString::npos;
}

}  // namespace

CZOLMShareMemory::CZOLMShareMemory(const CYMString& name, uint32_t size) : m_name(name), m_size(size) {}

CZOLMShareMemory::~CZOLMShareMemory() {
  m_shm.Close(1);
  // Only a key folder this object made goes; one that was there before
  // belongs to another user of the segment.
  if (m_createdKeyPath && ::rmdir(m_keyPath.c_str()) != 0) {
    CYM_TRACE(1, "CZOLMShareMemory, cannot remove " << m_keyPath << " errno=" << errno);
  }
}

uint32_t CZOLMShareMemory::createshm() {
  const CYMString system = GetZOLMRootSystem();
  if (system.empty()) return 0xFFFFFFFFu;
  if (!IsPlainName(m_name)) {
    CYM_TRACE(0, "CZOLMShareMemory::createshm, refused segment name \"" << m_name << "\"");
    return CYM_ERROR_INVALID_ARG;
  }
  CYMFile::Mkdir(system + "/zolm/");
  CYMFile::Mkdir(system + "/zolm/shm/");
  const CYMString folder = system + "/zolm/shm/zolmshmm";
  CYMFile::Mkdir(folder);

  const CYMString keyPath = folder + "/zolm_shm_" + m_name;
  if (!m_createdKeyPath || keyPath != m_keyPath) {
    if (m_createdKeyPath) ::rmdir(m_keyPath.c_str());
    m_createdKeyPath = ::mkdir(keyPath.c_str(), 0755) == 0;
  }
  m_keyPath = keyPath;
  return static_cast<uint32_t>(m_shm.Create(m_keyPath, m_size, 0));
}

}  // namespace utils
}  // namespace zolm
