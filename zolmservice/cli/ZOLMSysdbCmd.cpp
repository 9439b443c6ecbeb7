// Command handlers of the system database (list, add, remove, find, clean,
// repair), of the system log's table and of the REST APIs that processes
// registered with the web server.
#include <list>
#include <string>
#include <unordered_map>

#include "ZOLMLevelDBManager.h"
#include "ZOLMSqliteDB.h"
#include "zolmservice/ZOLM.h"
#include "zolmservice/cli/ZOLMCmdHandler.h"
#include "zolmservice/management/SYSDBProcess.h"
#include "zolmservice/management/SYSLogMgr.h"
#include "zolmservice/management/UiExtensionManager.h"

namespace zolm {
namespace zolmservice {

namespace {

constexpr auto kSysdbLong = ZOLMCmdLong({{"key", 'k'}, {"value", 'v'}});

// Read on the command's thread, straight from the store (LevelDB lets a
// reader walk beside the database thread's writes).
class CCmdShowSysdb : public CZOLMCmdBase {
 public:
  CCmdShowSysdb() : CZOLMCmdBase(nullptr, nullptr, nullptr) {}

 protected:
  void Run(ICommand& out, const CZOLMCmdOptions& /*options*/) override {
    std::unordered_map<std::string, std::string> records;
    utils::CZOLMLevelDBManager* db = m_zolm ? m_zolm->GetSysDBProcess().GetStore().GetDB() : nullptr;
    // Read on the DB thread, after the changes of earlier commands (which
    // answer once posted) are written.
    if (db) {
      m_zolm->GetSysDBProcess().RunOnDBThread([db, &records] {
        db->DBDump([&records](const char* key, size_t keyLength, const char* value, size_t valueLength) {
          records[std::string(key, keyLength)] = std::string(value, valueLength);
        });
      });
    }
    out.CLIPrintf("total size:%d", static_cast<int>(records.size()));
    int i = 0;
    for (const auto& record : records) {
      // Zero-ended texts: a key or value with a zero byte shows its part
      // before it.
      out.CLIPrintf("   (%d)  key: %s,   value:%s", i++, record.first.c_str(), record.second.c_str());
    }
    out.CLIPrint("ok");
  }
};

class CCmdSysdbAdd : public CZOLMCmdBase {
 public:
  CCmdSysdbAdd() : CZOLMCmdBase("k:v:h", kSysdbLong, "usage: sysdb add [-k key] [-v value] [-h help]") {}

 protected:
  void Run(ICommand& out, const CZOLMCmdOptions& options) override {
    const std::string& key = options.Text('k');
    const std::string& value = options.Text('v');
    const int rv = m_zolm ? m_zolm->GetSysDBProcess().DBAdd(key.size(), key.data(), value.size(), value.data(), true)
                          : CYM_ERROR_FAILURE;
    out.CLIPrint(rv == CYM_OK ? "ok" : "failure");
  }
};

class CCmdSysdbRemove : public CZOLMCmdBase {
 public:
  CCmdSysdbRemove() : CZOLMCmdBase("k:h", kSysdbLong, "usage: sysdb remove [-k key] [-h help]") {}

 protected:
  void Run(ICommand& out, const CZOLMCmdOptions& options) override {
    const std::string& key = options.Text('k');
    const int rv = m_zolm ? m_zolm->GetSysDBProcess().DBRemove(key.size(), key.data(), true) : CYM_ERROR_FAILURE;
    out.CLIPrint(rv == CYM_OK ? "ok" : "failure");
  }
};

// The answer comes later on the database's reply thread: the callback keeps
// the command object until it has printed the value (by its length: the
// bytes end with no zero) and ended the output.
class CCmdSysdbLookup : public CZOLMCmdBase {
 public:
  CCmdSysdbLookup() : CZOLMCmdBase("k:h", kSysdbLong, "usage: sysdb lookup [-k key] [-h help]") {}

 protected:
  void Run(ICommand& out, const CZOLMCmdOptions& options) override {
    const std::string& key = options.Text('k');
    if (key.empty() || !m_zolm) {
      PrintUsage(out);
      return;
    }
    CYMAutoPtr<ICommand> command(&out);
    const int rv = m_zolm->GetSysDBProcess().DBLookup(
        key.data(), key.size(), [this, command](const char*, size_t, const char* value, size_t valueLength) {
          m_value.assign(value ? value : "", value ? valueLength : 0);
          command->CLIPrint(CYMString("result:") + m_value);
          command->CLIPrintEnd();
        });
    // Not posted: no answer will come, so the output ends here.
    if (rv != CYM_OK) {
      out.CLIPrint("failure");
      return;
    }
    EndLater();
  }

 private:
  // The last value answered.
  std::string m_value;
};

class CCmdSysdbClean : public CZOLMCmdBase {
 public:
  CCmdSysdbClean() : CZOLMCmdBase(nullptr, nullptr, nullptr) {}

 protected:
  void Run(ICommand& /*out*/, const CZOLMCmdOptions& /*options*/) override {
    if (m_zolm) m_zolm->GetSysDBProcess().GetStore().CleanUP();
  }
};

class CCmdSysdbRecovery : public CZOLMCmdBase {
 public:
  CCmdSysdbRecovery() : CZOLMCmdBase(nullptr, nullptr, nullptr) {}

 protected:
  void Run(ICommand& /*out*/, const CZOLMCmdOptions& /*options*/) override {
    if (m_zolm) m_zolm->GetSysDBProcess().Recovery();
  }
};

// ------------------------------------------------------------ system log, web APIs

class CCmdShowSysLog : public CZOLMCmdBase {
 public:
  CCmdShowSysLog() : CZOLMCmdBase(nullptr, nullptr, nullptr) {}

 protected:
  void Run(ICommand& out, const CZOLMCmdOptions& /*options*/) override {
    utils::ZOLMPersistentMap rows;
    if (m_zolm) m_zolm->GetSysLogMgr().GetDB().GetAllData(rows);
    out.CLIPrintf("total size:%d", static_cast<int>(rows.size()));
    int i = 0;
    for (const auto& row : rows) {
      out.CLIPrintf("   (%d)  Time: %s,   Log:%s", i++, row.second.c_str(), row.first.c_str());
    }
    out.CLIPrint("ok");
  }
};

class CCmdShowWebServerAPI : public CZOLMCmdBase {
 public:
  CCmdShowWebServerAPI() : CZOLMCmdBase(nullptr, nullptr, nullptr) {}

 protected:
  void Run(ICommand& out, const CZOLMCmdOptions& /*options*/) override {
    std::list<CYMString> patterns;
    CUiExtensionManager::Instance().GetAPIList(patterns);
    out.CLIPrintf("total size:%d", static_cast<int>(patterns.size()));
    int i = 0;
    for (const CYMString& pattern : patterns) out.CLIPrintf("   (%d)  apiurl:%s", i++, pattern.c_str());
    out.CLIPrint("ok");
  }
};

}  // namespace

std::unique_ptr<CZOLMCmdHandler> ZOLMMakeSysdbCmdHandler(const std::string& objectName) {
  return ZOLMMakeCmdOf<CCmdShowSysdb, CCmdSysdbAdd, CCmdSysdbRemove, CCmdSysdbLookup, CCmdSysdbClean, CCmdSysdbRecovery,
                       CCmdShowSysLog, CCmdShowWebServerAPI>(objectName);
}

}  // namespace zolmservice
}  // namespace zolm
