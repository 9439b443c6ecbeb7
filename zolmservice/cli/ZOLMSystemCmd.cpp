// Command handlers of the service itself and its user accounts: the start
// of the bootstrap scripts, the shutdown, the password-login switches, the
// accounts, and the views of the service's own process (its address, the
// processes it knows, a few of its settings).
#include <json/json.h>

#include <list>
#include <string>

#include "ZOLMAddress.h"
#include "ZOLMProcess.h"
#include "ZOLMProcessInterface.h"
#include "zolmservice/Controller.h"
#include "zolmservice/ZOLM.h"
#include "zolmservice/cli/OAMServer.h"
#include "zolmservice/cli/ZOLMCmdHandler.h"
#include "zolmservice/management/ZOLMAPI.h"
#include "zolmservice/management/ZOLMUserManager.h"

namespace zolm {
namespace zolmservice {

namespace {

// Each handler takes what it needs from the service or from its own process object, either of
// which may be null, and writes its reply to the session's output. The account commands answer a
// missing service with the usage, while the other commands skip the call and carry on with
// defaults or a fixed reply. Starting and the password switches act before they answer; the
// shutdown answers before it acts. The views copy data into local variables first and print from
// those. The factory at the end makes a handler from an object name.
const char kBlankLine[] = "                               ";  // 31 blanks

// Shared by useradd, passwd and userdel; userdel reads only the name.
constexpr auto kUserLong = ZOLMCmdLong({{"username", 'u'}, {"password", 'p'}});

// ------------------------------------------------------------ start and stop

class CCmdZOLMStart : public CZOLMCmdBase {
 public:
  CCmdZOLMStart() : CZOLMCmdBase(nullptr, nullptr, nullptr) {}

 protected:
  void Run(ICommand& out, const CZOLMCmdOptions& /*options*/) override {
    // No result is looked at, so "boot ok" says that the start was asked for, not that the scripts
    // succeeded.
    if (m_zolm) m_zolm->ZOLMStartBoot();
    out.CLIPrint("boot ok");
  }
};

// zolm stop and zolm shutdown both end the service: the reply goes out
// first, the controller stops the processes on its later polls.
class CCmdShutdown : public CZOLMCmdBase {
 public:
  CCmdShutdown() : CZOLMCmdBase(nullptr, nullptr, nullptr) {}

 protected:
  void Run(ICommand& out, const CZOLMCmdOptions& /*options*/) override {
    out.CLIPrint("ok");
    if (m_zolm) m_zolm->GetController().ShutdownSystem();
  }
};

// An empty subclass gives stop a type of its own for the factory's list, while the behaviour stays
// in one Run.
class CCmdZOLMStop : public CCmdShutdown {};

class CCmdEnablePasswd : public CZOLMCmdBase {
 public:
  CCmdEnablePasswd() : CZOLMCmdBase(nullptr, nullptr, nullptr) {}

 protected:
  void Run(ICommand& out, const CZOLMCmdOptions& /*options*/) override {
    // The switch lives in the OAM server, not in this handler, so nothing has to be kept between
    // commands.
    if (m_zolm) m_zolm->GetOAMServer().EnablePasswd();
    out.CLIPrint("ok");
  }
};

class CCmdDisablePasswd : public CZOLMCmdBase {
 public:
  CCmdDisablePasswd() : CZOLMCmdBase(nullptr, nullptr, nullptr) {}

 protected:
  void Run(ICommand& out, const CZOLMCmdOptions& /*options*/) override {
    if (m_zolm) m_zolm->GetOAMServer().DisablePasswd();
    out.CLIPrint("ok");
  }
};

// ------------------------------------------------------------ user accounts

class CCmdUserAdd : public CZOLMCmdBase {
 public:
  CCmdUserAdd() : CZOLMCmdBase("u:p:h", kUserLong, "usage: useradd [-u username] [-p password] [-h help]") {}

 protected:
  void Run(ICommand& out, const CZOLMCmdOptions& options) override {
    // The null test also guards the call below. An empty password is refused here, so this command
    // cannot make an account without one.
    if (options.Text('u').empty() || options.Text('p').empty() || !m_zolm) {
      PrintUsage(out);
      return;
    }
    // Only CYM_OK becomes "ok"; every other code gives the same "failure!", so the session does
    // not learn the cause.
    const int rv = m_zolm->GetUserManager().AddUser(options.Text('u').c_str(), options.Text('p').c_str());
    out.CLIPrint(rv == CYM_OK ? "ok" : "failure!");
  }
};

class CCmdPasswd : public CZOLMCmdBase {
 public:
  CCmdPasswd() : CZOLMCmdBase("u:p:h", kUserLong, "usage: passwd [-u username] [-p password] [-h help]") {}

 protected:
  void Run(ICommand& out, const CZOLMCmdOptions& options) override {
    // Same guard as useradd: a password cannot be changed to an empty one through this command.
    if (options.Text('u').empty() || options.Text('p').empty() || !m_zolm) {
      PrintUsage(out);
      return;
    }
    const int rv = m_zolm->GetUserManager().EditPassowrd(options.Text('u').c_str(), options.Text('p').c_str());
    out.CLIPrint(rv == CYM_OK ? "ok" : "failure!");
  }
};

class CCmdUserdel : public CZOLMCmdBase {
 public:
  CCmdUserdel() : CZOLMCmdBase("u:h", kUserLong, "usage: userdel [-u username] [-h help]") {}

 protected:
  void Run(ICommand& out, const CZOLMCmdOptions& options) override {
    // Only the name is needed; an empty one never reaches the user manager.
    if (options.Text('u').empty() || !m_zolm) {
      PrintUsage(out);
      return;
    }
    const int rv = m_zolm->GetUserManager().RemoveUser(options.Text('u').c_str());
    out.CLIPrint(rv == CYM_OK ? "ok" : "failure!");
  }
};

// The names of the accounts; never their secrets.
class CCmdShowUsers : public CZOLMCmdBase {
 public:
  CCmdShowUsers() : CZOLMCmdBase(nullptr, nullptr, nullptr) {}

 protected:
  void Run(ICommand& out, const CZOLMCmdOptions& /*options*/) override {
    std::list<CYMString> names;
    // With no service or no accounts the list stays empty and Run prints nothing, not even a
    // count.
    if (m_zolm) m_zolm->GetUserManager().GetUserList(names);
    for (const CYMString& name : names) out.CLIPrintf("\tname:%s\n", name.c_str());
  }
};

// ------------------------------------------------------------ the own process

class CCmdShowZolmAddress : public CZOLMCmdBase {
 public:
  CCmdShowZolmAddress() : CZOLMCmdBase(nullptr, nullptr, nullptr) {}

 protected:
  void Run(ICommand& out, const CZOLMCmdOptions& /*options*/) override {
    // Without a process object the address keeps its default state, and the same lines are still
    // printed from it.
    utils::CZOLMAddress address;
    if (m_process) m_process->GetLocalZOLMAddr(address);
    // One string is reused by the Format calls below; each result is printed before the next call.
    CYMString line;
    out.CLIPrint(kBlankLine);
    out.CLIPrint(CYMString("  ControllerIp : ") + address.GetControllerIpAddr().GetIpDisplayName());
    // The casts give the %u conversions the unsigned type they expect, whatever width the getters
    // return.
    out.CLIPrint(line.Format("  PiblicIpInfo : PublicIPAddress :%s / %u",
                             address.GetPubIpAddr().GetIpDisplayName().c_str(),
                             static_cast<unsigned>(address.GetPubIpAddr().GetPort())));
    out.CLIPrint(line.Format("  CdnId : clusterId :%u  dataCentId :%u  nodeId :%u",
                             static_cast<unsigned>(address.GetClusterId()),
                             static_cast<unsigned>(address.GetDataCenterId()),
                             static_cast<unsigned>(address.GetNodeId())));
    out.CLIPrint(line.Format("  JsNo : jno :%u  serviceNo :%u", static_cast<unsigned>(address.GetJno()),
                             static_cast<unsigned>(address.GetServiceNo())));
    out.CLIPrint(CYMString("  PublicFlag : ") + (address.IsPublic() ? "true" : "false"));
    out.CLIPrint(kBlankLine);
  }
};

class CCmdShowZolmProcess : public CZOLMCmdBase {
 public:
  CCmdShowZolmProcess() : CZOLMCmdBase(nullptr, nullptr, nullptr) {}

 protected:
  void Run(ICommand& out, const CZOLMCmdOptions& /*options*/) override {
    // The list holds the processes by value, so the count and the JSON below come from the same
    // local copy and agree with each other.
    std::list<utils::CZOLMProcess> processes;
    if (m_process) m_process->GetProcessList(processes);
    out.CLIPrint(CYMString("  TotalprocessSize : ") + CYMString(std::to_string(processes.size())));
    Json::Value root(Json::objectValue);
    // Starts as JSON null, which JsonCpp turns into an array at the first append. With no
    // processes the output therefore shows null, not an empty array.
    root["process"] = Json::Value();
    for (const utils::CZOLMProcess& process : processes) {
      // Made anew for each process, so no member of an earlier record carries over into the next.
      Json::Value item(Json::objectValue);
      ZOLMProcessRecord(process, item);
      root["process"].append(item);
    }
    // JsonCpp's styled form: members in name order, three blanks deep.
    Json::StyledWriter writer;
    // The string returned by write lives until the end of this statement, so its c_str stays valid
    // during the print.
    out.CLIPrint(writer.write(root).c_str());
  }
};

class CCmdShowZolmSetting : public CZOLMCmdBase {
 public:
  CCmdShowZolmSetting() : CZOLMCmdBase(nullptr, nullptr, nullptr) {}

 protected:
  void Run(ICommand& out, const CZOLMCmdOptions& /*options*/) override {
    CYMString name;
    uint16_t pno = 0;  // stays 0 when no process is named "systemd"
    CYMString text;
    int number = 0;
    // Without a process object the defaults above are printed: empty texts and zeros.
    if (m_process) {
      // Two separate lookups: the name shown is that of process number 1, the number shown is that
      // of the process named "systemd". The two lines need not describe the same process.
      m_process->GetProcessNameByPno(1, name);
      m_process->GetPnoByProcessName("systemd", pno);
      text = m_process->GetZOLMStringParam("IsStandAlone", "");
      number = m_process->GetZOLMIntParam("Params", 0);
    }
    out.CLIPrint(kBlankLine);
    out.CLIPrint(CYMString("  Processname : ") + name);
    // to_string widens the 16-bit number to int, so its full range, up to 65535, prints as decimal
    // digits.
    out.CLIPrint(CYMString("  pno : ") + CYMString(std::to_string(pno)));
    out.CLIPrint(CYMString("  resStringParam : ") + text);
    out.CLIPrint(CYMString("  ResIntParam : ") + CYMString(std::to_string(number)));
    out.CLIPrint(kBlankLine);
  }
};

class CCmdShowShmChannels : public CZOLMCmdBase {
 public:
  CCmdShowShmChannels() : CZOLMCmdBase(nullptr, nullptr, nullptr) {}

 protected:
  void Run(ICommand& out, const CZOLMCmdOptions& /*options*/) override { out.CLIPrint("ok"); }
};

}  // namespace

// The caller owns the handler returned. Stop and shutdown are listed as separate types although
// they share one Run, and a new command must be added to this list to be made here.
std::unique_ptr<CZOLMCmdHandler> ZOLMMakeSystemCmdHandler(const std::string& objectName) {
  return ZOLMMakeCmdOf<CCmdZOLMStart, CCmdZOLMStop, CCmdShutdown, CCmdEnablePasswd, CCmdDisablePasswd, CCmdUserAdd,
                       CCmdPasswd, CCmdUserdel, CCmdShowUsers, CCmdShowZolmAddress, CCmdShowZolmProcess,
                       CCmdShowZolmSetting, CCmdShowShmChannels>(objectName);
}

}  // namespace zolmservice
}  // namespace zolm
