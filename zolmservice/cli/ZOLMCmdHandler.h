// The common shape of the service's command handlers and their one option
// helper.
//
// A handler derives from CZOLMCmdBase, names its options (a short-option
// string and a long-option table for cym_getopt_long) and its usage text,
// and implements Run, which only prints: the base parses the words, answers
// -h/--help anywhere on the line with the usage text, and ends the output
// exactly once (CLIPrintEnd) whatever Run printed, unless Run took the end
// on itself (EndLater). Without a command object
// an execution does nothing. A handler that stands in several rows keeps
// the command object of each and prints through the one of the row that
// runs, so that the output reaches the session waiting for it.
//
// Each family of handlers lives in a file of its own and makes its handlers
// by object name from the list of its classes (ZOLMMakeCmdOf): the command
// table says which class an object is; CZOLMCmd asks every family's maker
// for the rows of its table.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "ZOLMNode.h"
#include "ZOLMNodeAddress.h"
#include "moxbase/YMGetOpt.h"
#include "moxbase/moxbase.h"
#include "zolmservice/cli/ZOLMCmd.h"

namespace zolm {
namespace zolmservice {

class CZOLMDeploy;
class CZOLMNodeZone;
class CZOLMService;

// The options of one execution: the text of each option letter the parser
// recognised (the last one given wins; an option without its text, such as
// "--objectid" with an optional argument, reads as an empty text) and
// whether help was asked for. Letters the short string does not know are
// skipped. A fresh parser state is used for every parse. A text that starts
// with a number past 2^32-1 makes the whole line out of range: the command
// answers it with its usage and does nothing (a number never wraps).
class CZOLMCmdOptions {
 public:
  CZOLMCmdOptions() = default;
  // Keeps the words and parses argv[1..argc-1] (argv[0] is the command's
  // name); 'h' is help. No short string: the words only.
  CZOLMCmdOptions(char** argv, int argc, const char* shortopts, const cym_option* longopts);

  // The words as given, the command's name first.
  const std::vector<std::string>& Words() const { return m_words; }

  bool Help() const { return m_help; }
  // How many option letters the short string does not know (or that lack
  // their text) the words held.
  unsigned Unknown() const { return m_unknown; }
  bool Has(char letter) const { return m_texts.count(letter) != 0; }
  // The text of the letter, "" when absent.
  const std::string& Text(char letter) const;
  // A text whose leading decimal digits exceed 2^32-1.
  bool OutOfRange() const { return m_outOfRange; }
  // The leading decimal digits of the text as a number; 0 for non-numeric
  // or absent text (and for one past 2^32-1, which OutOfRange refuses).
  uint32_t Number(char letter) const;
  // The same, false when the number exceeds `max` (the caller refuses it).
  bool Number(char letter, uint32_t max, uint32_t& out) const;
  // A node address in its text form (four dot-separated numbers): true and
  // `out` set when it parses; false for a bad or absent text, `out` then
  // all zeros.
  bool Zone(char letter, utils::CZOLMNodeAddress& out) const;
  // The internet address "ip:port"; unset when the text does not parse.
  CYMInetAddr InetAddr(char letter) const;

 private:
  std::vector<std::string> m_words;
  std::map<char, std::string> m_texts;
  bool m_help = false;
  bool m_outOfRange = false;
  unsigned m_unknown = 0;
};

class CZOLMCmdBase : public CZOLMCmdHandler {
 public:
  // `shortopts` null: the handler takes no options and ignores its words.
  CZOLMCmdBase(const char* shortopts, const cym_option* longopts, const char* usage)
      : CZOLMCmdHandler(nullptr), m_shortopts(shortopts), m_longopts(longopts), m_usage(usage ? usage : "") {}

  // Withdraws the commands of its other rows (the base withdraws the last).
  ~CZOLMCmdBase() override;
  void OnCreateCommand(CYMAutoPtr<ICommand>& command) override;
  void OnExecCommand(char** argv, int argc) final;
  // Prints the usage text and ends the output.
  void createusage();
  const char* GetUsage() const { return m_usage; }

 protected:
  // The command's work: prints through `out`, never ends the output
  // unless it called EndLater.
  virtual void Run(ICommand& out, const CZOLMCmdOptions& options) = 0;
  // Called by Run: the output is ended later by the handler (an answer that
  // arrives after Run returned), not by the base.
  void EndLater() { m_endLater = true; }
  void PrintUsage(ICommand& out) const { out.CLIPrint(m_usage); }

 private:
  // The command object of the row named `name`; the last one given when no
  // row has that name.
  ICommand* CommandOf(const char* name) const;

  const char* m_shortopts;
  const cym_option* m_longopts;
  const char* m_usage;
  bool m_endLater = false;
  // Every command object given, by row name.
  std::map<std::string, CYMAutoPtr<ICommand>> m_rows;
};

// The handler of `objectName`, made as the class the command table's row of
// that object names when it is one of Ts (the class's own name, without its
// namespaces), and named after its row; null otherwise.
template <class... Ts>
std::unique_ptr<CZOLMCmdHandler> ZOLMMakeCmdOf(const std::string& objectName);

// One long option of a command: its name, its letter, and whether it takes
// a text (most do).
struct ZOLMCmdLongRow {
  const char* name;
  char letter;
  int hasArg = required_argument;
};
// A command's long options for cym_getopt_long: its rows, then "help" (-h)
// and the end of the table.
template <size_t N>
struct ZOLMCmdLongTable {
  cym_option options[N + 2];
  operator const cym_option*() const { return options; }
};
template <size_t N>
constexpr ZOLMCmdLongTable<N> ZOLMCmdLong(const ZOLMCmdLongRow (&rows)[N]) {
  ZOLMCmdLongTable<N> table{};
  for (size_t i = 0; i < N; ++i) table.options[i] = {rows[i].name, rows[i].hasArg, nullptr, rows[i].letter};
  table.options[N] = {"help", no_argument, nullptr, 'h'};
  return table;
}

// The long options of a command that takes only -z ("zone") and -h.
extern const ZOLMCmdLongTable<1> kZOLMCmdZoneLong;
// The long options of a command that takes -a ("add"), -r ("remove") and -h.
extern const ZOLMCmdLongTable<2> kZOLMCmdAddRemoveLong;
// The line of 47 "=" that ends a list of channels.
extern const char kZOLMCmdChannelSeparator[];
// The long options of the re-announcement commands: -t ("timeout"), -z
// ("zone") and -h.
extern const ZOLMCmdLongTable<2> kZOLMCmdSyncLong;

// The per-node service of a display's zone option (-z), or null with
// "localzone failure ! <zone as typed>\n" or "can not find service" printed.
CZOLMService* ZOLMCmdDisplayService(ICommand& out, CZOLM* zolm, const CZOLMCmdOptions& options);

// The node zone or per-node service an address names; null without one.
CZOLMNodeZone* ZOLMCmdNodeZone(CZOLM* zolm, const utils::CZOLMNodeAddress& address);
CZOLMService* ZOLMCmdService(CZOLM* zolm, const utils::CZOLMNodeAddress& address);
// What a command needs of the per-node service of the -z option (`get` of
// the service, a pointer): null with `badZone` printed for a zone that does
// not parse, or "can not find service" without the service or without what
// `get` gives.
template <class Get>
auto ZOLMCmdZonePart(ICommand& out, CZOLM* zolm, const CZOLMCmdOptions& options, const char* badZone, Get get) {
  utils::CZOLMNodeAddress address;
  decltype(get(*ZOLMCmdService(zolm, address))) found = nullptr;
  if (!options.Zone('z', address)) {
    out.CLIPrint(badZone);
    return found;
  }
  if (CZOLMService* service = ZOLMCmdService(zolm, address)) found = get(*service);
  if (!found) out.CLIPrint("can not find service");
  return found;
}
// The node zone of the -z option; a bad or absent zone reads as 0.0.0.
CZOLMNodeZone* ZOLMCmdZoneOf(CZOLM* zolm, const CZOLMCmdOptions& options);
// A node with the ids of `address`; its other fields keep their defaults.
utils::CZOLMNode ZOLMCmdNodeOf(const utils::CZOLMNodeAddress& address);
// The deployment of the service; null without one.
CZOLMDeploy* ZOLMCmdDeploy(CZOLM* zolm);

// A command without options that has the deployment read one of its JSON
// files again (Load); it prints nothing.
template <int (CZOLMDeploy::*Load)()>
class CZOLMCmdDeployLoadT : public CZOLMCmdBase {
 public:
  CZOLMCmdDeployLoadT() : CZOLMCmdBase(nullptr, nullptr, nullptr) {}

 protected:
  void Run(ICommand& /*out*/, const CZOLMCmdOptions& /*options*/) override {
    if (CZOLMDeploy* deploy = ZOLMCmdDeploy(m_zolm)) (deploy->*Load)();
  }
};

// The path commands of an engine manager (-a adds a path, -r removes one;
// both may be given): Manager::Instance() adds the -a path, then removes the
// -r path, through its operations on Path, then "ok"; without either path
// the usage alone.
template <class Manager, class Result, class Path>
class CZOLMCmdEnginePathT : public CZOLMCmdBase {
 public:
  typedef Result (Manager::*Operation)(const Path&);
  CZOLMCmdEnginePathT(const char* usage, Operation add, Operation remove)
      : CZOLMCmdBase("a:r:h", kZOLMCmdAddRemoveLong, usage), m_add(add), m_remove(remove) {}

 protected:
  void Run(ICommand& out, const CZOLMCmdOptions& options) override {
    const std::string& add = options.Text('a');
    const std::string& remove = options.Text('r');
    if (add.empty() && remove.empty()) {
      PrintUsage(out);
      return;
    }
    if (Manager* engines = Manager::Instance()) {
      if (!add.empty()) (engines->*m_add)(Path(add));
      if (!remove.empty()) (engines->*m_remove)(Path(remove));
    }
    out.CLIPrint("ok");
  }

 private:
  Operation m_add;
  Operation m_remove;
};

// What a re-announcement command does to its table.
enum ZOLMCmdSyncAction { ZOLM_CMD_SYNC_TIMER, ZOLM_CMD_SYNC_START, ZOLM_CMD_SYNC_STOP };

// The re-announcement commands of a table a node zone holds: the timer
// command sets the period to -t seconds ("sync timer set <n> second"; 0
// leaves the timer off), start and stop start and stop it. They act on the
// table of the zone -z names (taken as it reads), then print "ok"; an option
// they do not know stops them with the usage, a zone without the table with
// "can not find zone".
//
// Row names the table: Table (SetSyncTimer(long), StartSync(), StopSync()),
// static Table* Of(CZOLMNodeZone&) (null without one), and the usage texts
// kTimerUsage, kStartUsage, kStopUsage.
template <class Row, ZOLMCmdSyncAction kAction>
class CZOLMCmdSyncT : public CZOLMCmdBase {
 public:
  CZOLMCmdSyncT()
      : CZOLMCmdBase(kAction == ZOLM_CMD_SYNC_TIMER ? "t:z:h" : "z:h", kZOLMCmdSyncLong,
                     kAction == ZOLM_CMD_SYNC_TIMER   ? Row::kTimerUsage
                     : kAction == ZOLM_CMD_SYNC_START ? Row::kStartUsage
                                                      : Row::kStopUsage) {}

 protected:
  void Run(ICommand& out, const CZOLMCmdOptions& options) override {
    if (options.Unknown() != 0) {
      PrintUsage(out);
      return;
    }
    CZOLMNodeZone* zone = ZOLMCmdZoneOf(m_zolm, options);
    typename Row::Table* table = zone ? Row::Of(*zone) : nullptr;
    if (!table) {
      out.CLIPrint("can not find zone");
      return;
    }
    if (kAction == ZOLM_CMD_SYNC_TIMER) {
      const int period = static_cast<int>(options.Number('t') & 0x7FFFFFFFu);
      out.CLIPrintf("sync timer set %d second\n", period);
      table->SetSyncTimer(period);
    } else if (kAction == ZOLM_CMD_SYNC_START) {
      table->StartSync();
    } else {
      table->StopSync();
    }
    out.CLIPrint("ok");
  }
};

// The class name of a handler type, without its namespaces.
std::string ZOLMCmdClassName(const std::type_info& type);
// The class the command table names for `objectName`; "" without a row.
std::string ZOLMCmdClassOf(const std::string& objectName);

template <class... Ts>
std::unique_ptr<CZOLMCmdHandler> ZOLMMakeCmdOf(const std::string& objectName) {
  struct Maker {
    std::string name;
    CZOLMCmdHandler* (*make)();
  };
  static const Maker kMakers[] = {
      {ZOLMCmdClassName(typeid(Ts)), [] { return static_cast<CZOLMCmdHandler*>(new Ts); }}...};
  const std::string name = ZOLMCmdClassOf(objectName);
  for (const Maker& maker : kMakers) {
    if (name.empty() || maker.name != name) continue;
    std::unique_ptr<CZOLMCmdHandler> handler(maker.make());
    handler->SetObjectName(objectName);
    return handler;
  }
  return nullptr;
}

}  // namespace zolmservice
}  // namespace zolm
