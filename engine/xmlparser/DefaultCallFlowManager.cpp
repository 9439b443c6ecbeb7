/*
 * Loads a session's pages from files or script text, follows their includes and merges them into
 * the main page. LoadPage resolves the path and sets the main folder, LoadPageFullPath looks in
 * the cache, and ParsePage reads and parses on a miss. BuildPage takes the pending loads of a page
 * one by one and sends them through BuildPageLoadPage back to LoadPageFullPath, so a file included
 * twice is parsed once. BuildMergePage merges what the cache holds at that moment, so it has to
 * follow BuildPage. Cached and replaced pages are freed together in CleanUp.
 */
#include "xmlparser/DefaultCallFlowManager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <mutex>

#include "extension/XmlElementExtManager.h"
#include "markvm/TextUtil.h"
#include "osal/osal.h"
#include "jsengine/JSEngineMgr.h"
#include "runtime/MarkVm.h"

namespace markvm {

namespace {

// The folder of a path: up to and including its last separator.
CYMString FolderOf(const CYMString& path) {
  // "/s/app/main.mlang" gives "/s/app/" and "main.mlang" gives "". The separator is kept so that
  // callers can append a file name directly.
  size_t at = path.find_last_of("/\\");
  return at == CYMString::npos ? CYMString() : path.substr(0, at + 1);
}

bool Opens(const CYMString& path) {
  FILE* file = fopen(path.c_str(), "rb");
  if (!file) return false;
  fclose(file);
  return true;
}

}  // namespace

// ------------------------------------------------------------------- page

CXmlPage::CXmlPage(const CYMString& content, CXmlRoot* root, const CYMString& url)
    : m_root(root), m_content(content), m_url(url) {}

// The page owns its tree, so pointers to the root or its elements end with the page.
CXmlPage::~CXmlPage() { delete m_root; }

int CXmlPage::GetCXmlRoot(CXmlRoot** out) const {
  if (out) *out = m_root;
  return m_root ? CYM_OK : CYM_ERROR_NOT_FOUND;
}

int CXmlPage::LookupEventHandler(const CYMString& name, CXmlElement** out) const {
  if (!m_root) {
    if (out) *out = nullptr;
    return CYM_ERROR_NOT_FOUND;
  }
  return m_root->LookupEventHandler(name, out);
}

int CXmlPage::LookupLabel(const CYMString& name, CXmlElement** out) const {
  // Cleared first, so the caller gets null on the early returns too. An empty name is refused
  // before the root is looked at.
  if (out) *out = nullptr;
  if (name.empty()) return CYM_ERROR_NAME_NOT_FOUND;
  if (!m_root) return CYM_ERROR_NOT_FOUND;
  return m_root->GetLabel(name, out);
}

int CXmlPage::ScanLabel() {
  if (!m_root) return CYM_ERROR_NOT_FOUND;
  if (m_labelsScanned) return CYM_OK;
  if (m_root->ScanLabel(m_root) != CYM_OK) return CYM_ERROR_FAILURE;
  // Set only after a successful scan: a failed one can be repeated, while later calls after a
  // success return at once.
  m_labelsScanned = true;
  return CYM_OK;
}

int CXmlPage::ScanEventHandler() {
  if (!m_root) return CYM_ERROR_NOT_FOUND;
  OnEventTrace("CXmlPage::ScanEventHandler begin\n");
  CXmlEvents* events = nullptr;
  if (m_root->GetEvents(&events) == CYM_OK && events && !m_root->IsLeaf()) {
    for (CXmlElement* child : events->Children()) {
      // The type check is what makes the static_cast below valid; other children of "events" are
      // passed over. A page without events still returns CYM_OK.
      if (child->GetType() != ELEM_ONEVENT) continue;
      auto* handler = static_cast<CXmlOnEvent*>(child);
      m_root->InsertHandler(handler->get_event(), handler);
    }
  }
  OnEventTrace("CXmlPage::ScanEventHandler end\n");
  return CYM_OK;
}

int CXmlPage::Merge(CXmlPage* other) {
  if (!m_root || !other || !other->m_root) return CYM_ERROR_NOT_FOUND;
  return m_root->Merge(other->m_root);
}

int CXmlPage::PopLoad(SLoadInfo& out) {
  if (!m_root) return CYM_ERROR_NOT_FOUND;
  return m_root->PopLoad(out);
}

// ------------------------------------------------------------- file reading

int szGetFileContent(const CYMString& path, char** buffer, uint64_t* length) {
  *buffer = nullptr;
  *length = 0;
  FILE* file = fopen(path.c_str(), "rb");
  if (!file) {
    CYM_TRACE(0, "Open file Name:'" << path << "' failure! Please check if the file is ready.");
    return 40006;
  }
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || st.st_size < 0) {
    fclose(file);
    CYM_TRACE(0, "Could not get the size of file :'" << path << "'! Please check if the file is ready.");
    return 40006;
  }
  size_t size = static_cast<size_t>(st.st_size);
  // The extra zeroed byte terminates the buffer whatever the file holds, and an empty file still
  // gets a valid one-byte buffer.
  char* data = static_cast<char*>(calloc(size + 1, 1));
  if (!data) {
    fclose(file);
    return 40006;
  }
  // The count really read is reported, so a file that became shorter after the size was taken
  // gives the smaller length.
  size_t got = fread(data, 1, size, file);
  fclose(file);
  *buffer = data;
  *length = got;
  return CYM_OK;
}

// ------------------------------------------------------------------ loader

CDefaultCallFlowManager::CDefaultCallFlowManager(CMarkVm* engine)
    : m_builder(engine ? engine->GetElementExt() : nullptr), m_engine(engine) {}

CDefaultCallFlowManager::~CDefaultCallFlowManager() { CleanUp(); }

void CDefaultCallFlowManager::CleanUp() {
  std::unordered_map<CYMString, CXmlPage*, CYMStringHash> pages;
  // The cache is emptied before any page is deleted, so m_pages never holds a freed page.
  pages.swap(m_pages);
  // Worked out before the lists are emptied. When there was nothing to free, as in the destructor
  // after an explicit CleanUp, the engine is not asked to release its scripts.
  const bool released = !pages.empty() || !m_retired.empty();
  for (auto& entry : pages) delete entry.second;
  for (CXmlPage* page : m_retired) delete page;
  m_retired.clear();
  // The compiled scripts of the engine's texts go with the pages.
  CJSEngineMgr* js = released && m_engine ? m_engine->GetCJSEngine() : nullptr;
  if (js) js->ReleaseScripts();
  m_builder.ClearUp();
}

int CDefaultCallFlowManager::LoadPage(const CYMString& path, bool reload, CXmlPage*& out) {
  out = nullptr;
  if (path.empty()) return CYM_ERROR_FAILURE;
  // realpath fails for a file that does not exist and otherwise returns allocated memory, which is
  // freed once copied. The main folder is therefore that of the real file, not of a link to it.
  char* resolved = realpath(path.c_str(), nullptr);
  if (!resolved) {
    osal_printf("the file '%s' is not exist\n", path.c_str());
    return CYM_ERROR_FAILURE;
  }
  CYMString real(resolved);
  free(resolved);
  m_mainFolder = FolderOf(real);
  return LoadPageFullPath(real, reload, out);
}

int CDefaultCallFlowManager::LoadPageFullPath(const CYMString& path, bool reload, CXmlPage*& out) {
  out = nullptr;
  CYMString key = OSAL_GetRealPath(path.c_str());
  auto it = m_pages.find(key);
  if (it != m_pages.end()) {
    if (!reload) {
      out = it->second;
      return CYM_OK;
    }
    // A page loaded again replaces the cached one; the old page may still
    // be a session's main page or merged from, so it lives until CleanUp.
    m_retired.push_back(it->second);
    m_pages.erase(it);
  }
  CXmlPage* page = nullptr;
  int rv = ParsePage(key, page);
  // Only a parsed page enters the cache, so a failed path is read again on the next request.
  if (rv != CYM_OK) {
    STrace("ParsePage error srcpath=%s\n", key.c_str());
    return rv;
  }
  m_pages[key] = page;
  out = page;
  return CYM_OK;
}

int CDefaultCallFlowManager::ParsePage(const CYMString& path, CXmlPage*& out) {
  out = nullptr;
  CYMString real = OSAL_GetRealPath(path.c_str());
  char* data = nullptr;
  uint64_t length = 0;
  if (szGetFileContent(real, &data, &length) != CYM_OK) {
    osal_printf("ParsePage error page=%s\n", path.c_str());
    CYM_TRACE(0, "can not find the page :" << path);
    return CYM_ERROR_FAILURE;
  }
  // The text ends at the first zero byte or at the length read, whichever comes first. It is a
  // copy, so the buffer can go before the parse.
  CYMString text(data, strnlen(data, static_cast<size_t>(length)));
  free(data);
  // Must come before ParseStream, since the elements take their page url while the tree is built.
  m_builder.SetPageUrl(real);
  CXmlRoot* root = nullptr;
  if (m_builder.ParseStream(text, root, m_parserError) != CYM_OK || !root) {
    delete root;
    CYM_TRACE(0, "!!!!!!!!!!!!!!!!!!!!!!!!!" << m_parserError << ", of " << path);
    CYM_TRACE(0, "Error when parsing the moxlang script file:" << path);
    return CYM_ERROR_FAILURE;
  }
  // The page takes over the root only if it was allocated; otherwise the root has no owner and is
  // deleted here.
  CXmlPage* page = new (std::nothrow) CXmlPage(text, root, path);
  if (!page) {
    delete root;
    return CYM_ERROR_FAILURE;
  }
  root->SetPage(page);
  out = page;
  LoadFileTrace("%s\n", real.c_str());
  return CYM_OK;
}

int CDefaultCallFlowManager::ParsePageContent(const CYMString& text, CXmlPage*& out) {
  out = nullptr;
  CXmlRoot* root = nullptr;
  if (m_builder.ParseStream(text, root, m_parserError) != CYM_OK || !root) {
    delete root;
    CYM_TRACE(0, "!!!!!!!!!!!!!!!!!!!!!!!!!" << m_parserError << ", of " << text);
    CYM_TRACE(0, "Error when parsing the moxlang script:" << text);
    return CYM_ERROR_FAILURE;
  }
  CXmlPage* page = new (std::nothrow) CXmlPage(text, root, CYMString());
  if (!page) {
    delete root;
    return CYM_ERROR_FAILURE;
  }
  root->SetPage(page);
  out = page;
  return CYM_OK;
}

int CDefaultCallFlowManager::LoadPageBySource(const CYMString& text, bool, CXmlPage*& out) {
  int rv = ParsePageContent(text, out);
  if (rv != CYM_OK) STrace("ParsePage error srcpath=%s\n", text.c_str());
  return rv;
}

int CDefaultCallFlowManager::BuildPage(CXmlPage* page) {
  if (!page) {
    CYM_TRACE(0, "xmlparser/CDefaultCallFlowManager:" << __LINE__ << "\t\tThe page is null");
    return CYM_ERROR_NOT_FOUND;
  }
  if (page->IsBuilt()) return CYM_OK;
  // Set before the includes are followed. If A includes B and B includes A, building B finds A in
  // the cache still marked as loading and skips it, so B finishes first and then A.
  page->SetLoading(true);
  CXmlRoot* root = page->Root();
  if (root) root->AddLoadPath(m_engine);
  SLoadInfo info;
  while (page->PopLoad(info) == CYM_OK) {
    CXmlPage* included = nullptr;
    // Loading without reload matters for cycles: a reload would give a new page without the
    // loading mark, and the recursion would not end.
    if (BuildPageLoadPage(info.m_pageUrl, info.m_src, false, included) != CYM_OK || !included) {
      osal_printf("BuildPage failure\n");
      CYM_TRACE(0, "can not build page , page name=" << info.m_src << ",parent page=" << info.m_pageUrl);
      return CYM_ERROR_FAILURE;
    }
    if (included->IsLoading()) continue;
    if (BuildPage(included) != CYM_OK) return CYM_ERROR_FAILURE;
  }
  page->SetLoading(false);
  page->SetBuilt(true);
  return CYM_OK;
}

int CDefaultCallFlowManager::BuildPageLoadPage(const CYMString& includingUrl, const CYMString& src, bool reload,
                                               CXmlPage*& out) {
  out = nullptr;
  if (src.empty()) {
    STrace("srcPath size is 0");
    return CYM_ERROR_FAILURE;
  }
  if (src[0] == '$') {
    size_t close = src.find(')');
    if (src.size() < 2 || src[1] != '(' || close == CYMString::npos) {
      STrace("srcPath error %s\n", src.c_str());
      return CYM_ERROR_FAILURE;
    }
    size_t open = src.find('(');
    // For "$(LIB)/a.mlang" open is 1 and close is 5, so the name is "LIB". With the value
    // "/opt/lib" the path becomes "/opt/lib/a.mlang"; the slash comes from the source text and is
    // not added.
    CYMString name = close > open ? src.substr(open + 1, close - open - 1) : CYMString();
    CYMString value = OSAL_GetEnv(name.c_str());
    // With an empty value the rest, "/a.mlang", would be taken as a path from the root folder, so
    // it is an error instead.
    if (value.empty()) {
      STrace("BuildPageLoadPage OSAL_GetEnv error %s\n", src.c_str());
      return CYM_ERROR_FAILURE;
    }
    return LoadPageFullPath(value + src.substr(close + 1), reload, out);
  }
  if (src[0] == '/') return LoadPageFullPath(src, reload, out);
  CYMString path = FindPage(includingUrl, src);
  if (path.empty()) return CYM_ERROR_FAILURE;
  return LoadPageFullPath(path, reload, out);
}

CYMString CDefaultCallFlowManager::FindPage(const CYMString& includingUrl, const CYMString& src) const {
  // An including page without a url has an empty folder, so the source is then tried as it stands,
  // relative to the working directory.
  CYMString candidate = FolderOf(includingUrl) + src;
  if (Opens(candidate)) return candidate;
  candidate = m_mainFolder + src;
  if (Opens(candidate)) return candidate;
  if (m_engine) {
    std::list<CYMString> paths;
    m_engine->GetPathList(paths);
    for (const CYMString& folder : paths) {
      candidate = folder + "/" + src;
      if (Opens(candidate)) return candidate;
    }
  }
  return CYMString();
}

int CDefaultCallFlowManager::BuildMergePage(CXmlPage* main) {
  if (!main) return CYM_ERROR_FAILURE;
  // The map has no fixed order, so the merge order is not fixed either. A main page made from text
  // is not in the cache, and then every cached page is merged. A failure stops the loop with the
  // earlier merges already done.
  for (auto& entry : m_pages) {
    if (entry.second == main) continue;
    if (main->Merge(entry.second) != CYM_OK) {
      CYM_TRACE(0, "strLoadeePage=" << entry.first);
      return CYM_ERROR_FAILURE;
    }
  }
  return CYM_OK;
}

// The load log: one file per process, opened on first use and again when
// it went away; standard output when it cannot be opened.
void CDefaultCallFlowManager::LoadFileTrace(const char* format, ...) {
  static std::mutex mutex;
  static FILE* log = nullptr;
  char buffer[2048];
  va_list args;
  va_start(args, format);
  // Formatted before the lock is taken, as the buffer is local. Longer lines are cut to 2047
  // characters.
  vsnprintf(buffer, sizeof(buffer), format, args);
  va_end(args);
  std::lock_guard<std::mutex> guard(mutex);
  struct stat st;
  if (log && fstat(fileno(log), &st) != 0) {
    fclose(log);
    log = nullptr;
  }
  if (!log) {
    CYMString path = GetBinHomePath() + "/logs/" + GetProcessName() + "_xmlloadfile.log";
    // The owner's only; a symbolic link in the logs folder is not followed.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      log = fdopen(fd, "w");
      // fdopen takes over the descriptor only on success, so after a failure it has to be closed
      // here.
      if (!log) close(fd);
    }
  }
  FILE* out = log ? log : stdout;
  fprintf(out, "%s\n", buffer);
  // Flushed on each call, so the line does not wait in the buffer if the process ends abruptly.
  fflush(out);
}

}  // namespace markvm
