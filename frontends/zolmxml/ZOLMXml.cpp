// The script runner: its start-up, its process sink and its configuration.
#include "ZOLMXml.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "zolmmoxlang/IZOLMMoxLangLib.h"
#include "ZOLMClientInterface.h"
#include "ZOLMLogger.h"
#include "ZOLMUtils.h"
#include "markvm/IMarkVmEventHandler.h"
#include "markvm/IMarkVmManager.h"
#include "markvm/XmlElementList.h"
#include "osal/osal.h"
#include "tlayer/tlayer.h"

namespace zolm {
namespace zolmxml {

namespace {
const char kCreateProcessMethod[] = "zolm_create_process";

// The main engine ends before the process: its bundles, its JavaScript
// context and its Python state go on its own thread. Run on the engine
// manager's thread (the one the process exits on, in practice).
void StopMainEngineAtExit() { markvm::IMarkVmManager::Instance()->DestroyThread(0); }

const char kUsage[] =
    "usage: zolmxml [-f moxlangfile]\n"
    "       zolmxml --elements\n";

// --elements: every element a page may use, one tag a line (a core
// statement marked so), each extension element followed by its help text
// indented by four spaces.
int PrintElements() {
  for (const markvm::SXmlElementInfo& element : markvm::ListXmlElements()) {
    printf("%s%s\n", element.tag.c_str(), element.core ? "  (core statement)" : "");
    std::string help = element.help;
    size_t from = 0;
    while (from < help.size()) {
      size_t end = help.find('\n', from);
      if (end == std::string::npos) end = help.size();
      if (end > from) printf("    %s\n", help.substr(from, end - from).c_str());
      from = end + 1;
    }
  }
  fflush(stdout);
  return 0;
}

// The value of a "<name>:" line of the parser's report, or "".
std::string ReportField(const std::string& report, const std::string& name) {
  const size_t at = report.find(name + ":");
  if (at == std::string::npos) return std::string();
  const size_t from = at + name.size() + 1;
  const size_t end = report.find('\n', from);
  std::string value = report.substr(from, end == std::string::npos ? std::string::npos : end - from);
  value.erase(0, value.find_first_not_of(" \t"));
  return value;
}
}  // namespace

std::string StartErrorLine(const std::string& error) {
  const std::string reason = ReportField(error, "Reason");
  if (reason.empty()) {
    // Not a parser report: its first line that says something.
    size_t from = error.find_first_not_of("\n=");
    if (from == std::string::npos) return "it does not load";
    return error.substr(from, error.find('\n', from) - from);
  }
  std::string line = reason;
  // Code 0: the loader's own finding, which names its line; Expat's position
  // is then the end of the text.
  if (ReportField(error, "Code") == "0") return line;
  const std::string row = ReportField(error, "Line Number");
  const std::string column = ReportField(error, "Column Number");
  if (!row.empty()) line += " (line " + row + (column.empty() ? "" : ", column " + column) + ")";
  return line;
}

// ------------------------------------------------------------ process sink

int CZOLMXmlMoxLang::Init() {
  return markvm::IMarkVmEventHandler::Instance()->RegisterRemoteMethodHandler(
      kCreateProcessMethod, [this](markvm::IMarkVm*, uint64_t sessionId, uint64_t objectId, CYMString method,
                                   markvm::XMLParams& params, CYMMessageBlock& block) {
        HandleCreateProcess(sessionId, objectId, method, params, block);
      });
}

void CZOLMXmlMoxLang::HandleCreateProcess(uint64_t sessionId, uint64_t objectId, const CYMString&,
                                          markvm::XMLParams& params, CYMMessageBlock&) {
  m_jno = static_cast<uint16_t>(StrToU32(params.GetParam("jno")) & 0xFFFF);
  m_sessionId = sessionId;
  m_objectId = objectId;
  m_nodeAddr = utils::CZOLMNodeAddress(params.GetParam("mynodeaddr"));
  const uint16_t serverJno = static_cast<uint16_t>(StrTo32(params.GetParam("server_jno")) & 0xFFFF);
  const uint16_t serverNo = static_cast<uint16_t>(StrTo32(params.GetParam("server_serverno")) & 0xFFFF);
  m_serviceAddr = qmemipc::CYMShmIPCAddr(serverJno, serverNo);
  Register();
}

int CZOLMXmlMoxLang::Register() {
  if (m_jno == 0) return CYM_OK;
  return zolmclient::ZOLMProcessConnect(this, m_nodeAddr, m_jno, m_serviceAddr);
}

void CZOLMXmlMoxLang::OnProcessRun(int, char**, IZOLMProcess* process) {
  IZOLMMoxLangLib::Instance()->RegisterMarkVm(process, m_engine);
  if (m_engine) {
    markvm::XMLParams params;
    CYMMessageBlock data(0);
    m_engine->PostXMLEvent(m_sessionId, m_objectId, "OnProcessRun", params, data);
  }
  // The runner's start-up is over: the service may start the next
  // application of its start queue.
  if (process) process->ProcessRunFinishNotify();
}

// ------------------------------------------------------------ runner

int CZOLMXml::Init() {
  const CYMString root = utils::GetZOLMRoot();
  if (root.empty()) {
    // Without a root the log files would land in "/logs".
    osal_printf("Failed to open log file for read/write : ZOLM_ROOT does not name a folder\n");
    return 2;
  }
  const CYMString logs = root + "/logs";
  CYMFile::Mkdir(logs);
  const CYMString logFile = logs + "/" + GetProcessName() + ".log";
  const CYMString debugFile = logs + "/" + GetProcessName() + "_debug.log";
  utils::ZOLMLogger* logger = utils::ZOLMLogger::Instance();
  try {
    logger->Init(logFile.c_str(), debugFile.c_str());
  } catch (const char* text) {
    osal_printf("Failed to open log file for read/write : %s\n", text ? text : "");
    return 2;
  }
  logger->setWidthFilename(15);
  logger->setWidthFunction(18);
  logger->enableDebug();
  logger->enableStdout();
  logger->Print("INFO", "Init", "CZOLMXml::Init");
  m_sink.Init();
  // Registered after the main engine started, so that it runs before the
  // JavaScript library's own exit handler.
  static std::once_flag s_stopAtExit;
  std::call_once(s_stopAtExit, [] { atexit(&StopMainEngineAtExit); });
  return CYM_OK;
}

// ------------------------------------------------------------ configuration

CZOLMXmlConfig* CZOLMXmlConfig::Instance() { return CYMSingletonT<CZOLMXmlConfig>::Instance(); }

int CZOLMXmlConfig::readconfig() {
  const CYMString home = GetBinHomePath();
  CConfigFile config;
  config.Open(home + "/conf/zolmxml.cfg");
  m_defaultPage = config.GetStringParam("zolmxml", "DefaultPage", "moxlang_main.moxlang");
  m_rootPath = config.GetStringParam("zolmxml", "RootPath", home);
  config.Close();
  return CYM_OK;
}

// ------------------------------------------------------------ main

int ZOLMXmlMain(int argc, char** argv) {
  // The runner's logs and the files its pages write are its owner's only,
  // whatever umask it was started with.
  umask(077);
  zolmclient::RegisterPythonModule();

  static const cym_option kOptions[] = {
      {"file", required_argument, nullptr, 'f'},
      {"help", no_argument, nullptr, 'h'},
      {"elements", no_argument, nullptr, 'e'},
      {nullptr, 0, nullptr, 0},
  };
  CYMGetOpt state;
  state.opterr = 0;  // other options are passed over
  CYMString file;
  int option;
  while ((option = cym_getopt_long(state, argc, argv, "f:h", kOptions, nullptr)) != -1) {
    if (option == 'f') {
      file = state.optarg ? state.optarg : "";
    } else if (option == 'e') {
      return PrintElements();
    } else if (option == 'h') {
      fprintf(stderr, "%s", kUsage);
      exit(255);
    }
  }
  if (file.empty()) {
    fprintf(stderr, "%s", kUsage);
    return -1;
  }
  // A file that is not there would leave the runner waiting for ever with
  // nothing to run.
  if (!CYMFile::IsFile(file)) {
    fprintf(stderr, "zolmxml: no moxlang file %s\n", file.c_str());
    return -1;
  }

  int result = CYMThreadManager::Instance()->Init(argc, argv);
  if (result != CYM_OK) return result;
  tlayer::NetworkThreadPoolParam_ param;
  tlayer::CYMConnectionManager* connections = tlayer::CYMConnectionManager::Instance();
  connections->GetNetworkThreadPoolDefaultParam(&param);
  if (connections->Init(&param) != CYM_OK) return 1;

  CYMThread* main = CYMThreadManager::Instance()->GetThread(CYM_THREAD_MAIN);
  if (!main) osal_printf("ERROR: Get the Engine thread failed!");

  // Without a root there are no engine folders: nothing would run.
  const CYMString root = OSAL_GetEnv("ZOLM_ROOT");
  if (root.empty()) {
    fprintf(stderr, "zolmxml: ZOLM_ROOT is not set: it names the installation root (with moxlang/, lib/ and "
                    "mldylibs/)\n");
    return 1;
  }
  // The connection files of the service's shared-memory IPC server lie in
  // the root's system folder (left unset they would be looked for below
  // the current folder).
  qmemipc::CYMShmIPCManager::Instance()->SetShmIPCSystemDir(utils::GetZOLMRootSystem());

  // The engines need each of these folders: without one the script could
  // never start and the runner would wait for ever.
  for (const char* folder : {"", "/moxlang/", "/lib/", "/mldylibs/"}) {
    if (!CYMFile::IsDir(root + folder)) {
      fprintf(stderr, "zolmxml: no folder %s\n", (root + folder).c_str());
      return 1;
    }
  }
  markvm::IMarkVmManager* engines = markvm::IMarkVmManager::Instance();
  // A page without Python never starts the interpreter; this thread starts
  // it for the first that uses it (it waits for the main engine's start,
  // then runs its loop).
  engines->DeferPythonStart();
  if (engines->InitMarkVm(root, root + "/moxlang/", root + "/lib/", root + "/mldylibs/",
                          zolmclient::EnginePythonEnabled()) != CYM_OK) {
    fprintf(stderr, "zolmxml: the script engines do not start below %s\n", root.c_str());
    return 1;
  }
  engines->AddIncludePath(root + "/xmlpylib/");
  engines->MainThread(file);
  // A page that does not load would leave the runner waiting for ever with
  // nothing to run.
  markvm::IMarkVm* mainEngine = engines->GetMainMarkVm();
  const std::string startError = mainEngine ? std::string(mainEngine->GetStartError()) : "no main engine";
  if (!startError.empty()) {
    fprintf(stderr, "zolmxml: %s does not load: %s\n", file.c_str(), StartErrorLine(startError).c_str());
    StopMainEngineAtExit();
    engines->UnInitMarkVm();
    return 1;
  }

  CZOLMXml runner(mainEngine);
  runner.Init();
  // Without a main thread there is no loop to run.
  if (!main) return 1;
  main->OnThreadRun();
  StopMainEngineAtExit();
  engines->UnInitMarkVm();
  return 0;
}

}  // namespace zolmxml
}  // namespace zolm
