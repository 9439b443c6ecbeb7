/*
 * Prints the console report of a finished start: a line for each process, the version, the product
 * name, the banner, and then where the command line and the web server answer. FlushDB prints the
 * first part and ends with readbanner, which also refreshes the shared wfnbanner text.
 * PrintAccessReport is a separate call that CZOLM::StartCheckTimer makes after FlushDB.
 */
#include "zolmservice/StartReport.h"

#include "ZOLMRegister.h"
#include "ZOLMUtils.h"
#include "osal/osal.h"
#include "zolmservice/hosting/ProcessManager.h"
#include "zolmservice/ZOLM.h"
#include "zolmservice/cli/CommandManager.h"
#include "zolmservice/cli/OAMServer.h"
#include "zolmservice/management/MoxGui.h"

namespace zolm {
namespace zolmservice {

const char* const kZOLMProductName = "zolm";
const char* const kZOLMCopyright = "Copyright (c) zolm developers";
extern const char* const kZOLMBuildStamp;  // BuildStamp.cpp

namespace {

CYMString DefaultBanner() {
  const CYMString stars(90, '*');
  return "\n" + stars + "\n*\n*  " + kZOLMCopyright + "\n*\n" + stars + "\n";
}

// One line, written and flushed at once.
void PrintLine(const CYMString& line) { osal_printf("%s\n", line.c_str()); }

}  // namespace

// Filled at load time. The notice it is built from is a constant-initialised pointer and is
// therefore set before this runs.
CYMString wfnbanner = DefaultBanner();

CYMString ZOLMVersionLine() {
  return CYMString("ZOLM release ") + "version " + "1" + "." + "0" + "." + "1" + " Build " + kZOLMBuildStamp;
}

void readbanner() {
  const CYMString root = utils::GetZOLMRoot();
  // An empty root would turn the path below into /conf/banner.txt at the file-system root.
  if (root.empty()) return;
  char* buffer = nullptr;
  size_t size = 0;
  if (TLFileGetFileContent(root + "/conf/banner.txt", buffer, size) == CYM_OK) {
    // The buffer is zero-terminated: the text ends at the first zero byte.
    wfnbanner = CYMString(buffer);
    TLFileFreeFileContent(buffer);
  }
  PrintLine("Banner:");
  PrintLine(wfnbanner);
}

void PrintAccessReport(CZOLM& zolm) {
  const CYMString root = utils::GetZOLMRoot();
  COAMServer& oam = zolm.GetOAMServer();
  auto where = [](const CYMString& ip, const CYMString& port, bool listening) -> CYMString {
    return ip + ":" + port + (listening ? "" : " (not listening)");
  };
  // SSH port 0 turns SSH off; the telnet listener then takes a port of the
  // system's choosing.
  const CYMString ssh =
      atoi(oam.GetSshPort().c_str()) == 0 ? CYMString("off") : where(oam.GetSshIp(), oam.GetSshPort(), oam.SshListening());
  PrintLine("Command line: telnet " +
            where(oam.GetTelnetIp(), oam.GetTelnetPort(), CCommandManager::Instance()->TelnetListening()) +
            ", SSH " + ssh + "; accounts in " + root +
            "/conf/" + zolm.GetServiceConfig().m_Users);
  CMoxGui& gui = zolm.GetMoxGui();
  const CWebServerConfig& web = gui.GetWebServer().GetConfig();
  // atoi also gives 0 for an empty or non-numeric port, which is then reported as off.
  if (atoi(web.m_server_port.c_str()) == 0) {
    PrintLine("Web server: off");
    return;
  }
  // Ends without a slash: the next line adds one, while m_api_url has to start with its own, as
  // /api would.
  const CYMString base = web.m_http_type + "://" + web.m_server_ip + ":" + web.m_server_port;
  CYMString line = "Web server: " + base + "/";
  if (!gui.GetWebServer().IsListening()) line += " (not listening)";
  line += ", REST APIs below " + base + web.m_api_url;
  // Names the keys and the file of the login, not their values.
  line += web.m_zolmauth ? "; login: auth_username and auth_password of [WebServer] in " + root +
                               "/conf/zolmservice.cfg"
                         : "; no login";
  PrintLine(line);
}

int CProcessManager::FlushDB() {
  CYMString text;
  GetTotalItem(text);
  Json::Value doc;
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  // Text that does not parse to an object, or has no processes array, ends the report without the
  // version, banner and OK! lines; an empty array still prints them.
  if (!reader->parse(text.data(), text.data() + text.size(), &doc, &errors) || !doc.isObject()) return CYM_OK;
  const Json::Value& processes = doc["processes"];
  if (!processes.isArray()) return CYM_OK;
  for (const Json::Value& process : processes) {
    const Json::Value& name = process["processname"];
    const Json::Value& pid = process["pid"];
    // Written escaped: the names come from files and processes.
    const CYMString shown = utils::ZOLMPrintableText(name.isString() ? name.asString() : std::string());
    // JsonCpp gives a null value for a missing key, so a missing or non-integer pid is shown as
    // -1.
    PrintLine("Start " + shown + " success!" + ", pid=" + std::to_string(pid.isInt() ? pid.asInt() : -1));
  }
  PrintLine(ZOLMVersionLine());
  PrintLine(CYMString(12, '#') + kZOLMProductName + CYMString(17, '#'));
  PrintLine(kZOLMCopyright);
  PrintLine("OK!");
  readbanner();
  return CYM_OK;
}

}  // namespace zolmservice
}  // namespace zolm
