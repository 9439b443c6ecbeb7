// Projects, the process table, the applications file with its start queue,
// launching, stopping and restarting real child processes, and the start
// report. The programs are copies of /bin/sleep in the bin folders of a
// temporary root's projects, named after this test process so that parallel
// test processes never find each other's programs by name.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "moxbase/moxbase.h"
#include "ZOLMUtils.h"
#include "testsupport.h"
#include "zolmservice/hosting/ProcessManager.h"
#include "zolmservice/hosting/ProjectManager.h"
#include "zolmservice/StartReport.h"
#include "zolmservice/ZOLM.h"

namespace {

using namespace zolm::zolmservice;

// Sends standard output (and what children inherit of it) to a file while
// alive.
class StdoutCapture {
 public:
  StdoutCapture() {
    m_path = "/tmp/zolm_out_" + std::to_string(getpid()) + "_" + std::to_string(++s_count);
    m_fd = open(m_path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    m_saved = dup(1);
    moxbase::CYMStdoutRedirect(m_fd);
  }
  ~StdoutCapture() {
    Restore();
    unlink(m_path.c_str());
  }
  void Restore() {
    if (m_saved < 0) return;
    moxbase::CYMStdoutRedirect(m_saved);
    close(m_saved);
    close(m_fd);
    m_saved = -1;
  }
  std::string Text() {
    moxbase::CYMStdoutFlush();
    std::ifstream in(m_path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
  std::vector<std::string> Lines() {
    std::vector<std::string> lines;
    std::istringstream in(Text());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

 private:
  static int s_count;
  std::string m_path;
  int m_fd = -1;
  int m_saved = -1;
};
int StdoutCapture::s_count = 0;

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The arguments a live process was started with.
std::vector<std::string> CmdLine(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::vector<std::string> args;
  for (std::string arg; std::getline(in, arg, '\0');) args.push_back(arg);
  return args;
}

// Children of this process that are zombies.
int ZombieChildren() {
  int count = 0;
  CYMDirectoryIterator proc;
  if (proc.Open("/proc") != CYM_OK) return -1;
  CYMString name;
  bool isDir = false;
  while (proc.Next(name, isDir)) {
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in("/proc/" + name + "/stat");
    std::string stat;
    std::getline(in, stat);
    size_t paren = stat.rfind(')');
    if (paren == std::string::npos) continue;
    std::istringstream fields(stat.substr(paren + 2));
    char state = 0;
    int ppid = 0;
    fields >> state >> ppid;
    if (ppid == getpid() && state == 'Z') ++count;
  }
  return count;
}

// A temporary root with the projects A and B and programs in their bin
// folders and in the root's own.
// The service's process table, start queue and start report are the
// process's, set once (the report is printed once, the library path applied
// once): each case runs in a process of its own.
class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (zolm_test::RerunInFreshProcess()) return;
    ASSERT_EQ(CYM_OK, CYMThreadManager::Instance()->Init());
    m_prefix = "zp" + std::to_string(getpid());
    m_a = m_root.path() + "/pa";
    m_b = m_root.path() + "/pb";
    CYMFile::Mkdir(m_a + "/bin");
    CYMFile::Mkdir(m_b + "/bin");
    zolm_test::WriteFile(m_root.path() + "/conf/projects.json",
                         "{\"projects\": [{\"location\": \"" + m_a + "\"}, {\"location\": \"" + m_b + "\"}]}");
  }

  void TearDown() override {
    if (zolm_test::RerunInFreshProcess()) return;
    // Whatever a test left running ends with it.
    CProcessManager& processes = Manager();
    for (const std::string& name : m_started) {
      StdoutCapture quiet;
      processes.StopProcess(name);
    }
  }

  // Program `Name(tag)` in `folder`, optionally with an extension.
  std::string Program(const std::string& folder, const std::string& tag, const std::string& extension = "") {
    const std::string name = Name(tag);
    EXPECT_EQ(CYM_OK, CYMFile::CopyFileImp("/bin/sleep", (folder + "/bin/" + name + extension).c_str()));
    chmod((folder + "/bin/" + name + extension).c_str(), 0755);
    m_started.push_back(name);
    return name;
  }
  std::string Name(const std::string& tag) const { return m_prefix + tag; }

  CZOLM& Service() { return *ZOLMInstance(); }
  CProcessManager& Manager() { return Service().GetProcessManager(); }
  void LoadProjects() {
    StdoutCapture quiet;
    ASSERT_EQ(CYM_OK, Service().GetProjectManager().LoadProject(m_root.path() + "/conf/projects.json"));
  }
  void WriteApps(const std::string& apps) {
    zolm_test::WriteFile(m_root.path() + "/conf/apps.json", "{\"apps\": [" + apps + "]}");
  }
  int PidOf(const std::string& name) {
    CProcess* record = Manager().GetProcessByBinName(name);
    return record ? record->GetPid() : -1;
  }

  zolm_test::TempRoot m_root;
  std::string m_prefix, m_a, m_b;
  std::vector<std::string> m_started;
};

// --- Projects and library paths.

TEST_F(ProcessTest, ProjectsLoadInFileOrderThenTheRoot) {
  if (zolm_test::RerunInFreshProcess()) return;
  Program(m_a, "one", ".sh");
  Program(m_a, "two");
  CYMFile::Mkdir(m_a + "/bin/" + Name("dir"));
  Program(m_b, "three");
  Program(m_root.path(), "four");
  // A listed twice appends its libs twice and is entered once; a location
  // without a bin folder is skipped.
  zolm_test::WriteFile(m_root.path() + "/conf/projects.json",
                       "{\"projects\": [{\"location\": \"" + m_a + "\"}, {\"location\": \"" + m_root.path() +
                           "/nobin\"}, {}, {\"location\": \"" + m_b + "\"}, {\"location\": \"" + m_a + "\"}]}");
  setenv("LD_LIBRARY_PATH", "/orig", 1);
  CProjectManager projects(nullptr);
  ASSERT_EQ(CYM_OK, projects.LoadProject(m_root.path() + "/conf/projects.json"));

  const std::string root = zolm::utils::GetZOLMRoot();
  EXPECT_EQ("/orig:" + m_a + "/libs:" + m_b + "/libs:" + m_a + "/libs:" + root + "/libs",
            std::string(OSAL_GetEnv("LD_LIBRARY_PATH")));
  EXPECT_EQ(3u, projects.GetProjectCount());
  ASSERT_NE(nullptr, projects.GetProject(m_a));
  EXPECT_EQ(projects.GetProject(m_a), projects.GetProjectByProcessName(Name("one")));
  EXPECT_EQ(projects.GetProject(m_a), projects.GetProjectByProcessName(Name("two")));
  EXPECT_EQ(nullptr, projects.GetProjectByProcessName(Name("dir")));
  EXPECT_EQ(nullptr, projects.GetProjectByProcessName(Name("one") + ".sh"));
  EXPECT_EQ(projects.GetProject(m_b), projects.GetProjectByProcessName(Name("three")));
  ASSERT_NE(nullptr, projects.GetProjectByProcessName(Name("four")));
  EXPECT_EQ(root + "/bin", std::string(projects.GetProjectByProcessName(Name("four"))->GetBinPath()));
  for (const char* folder : {"/libs", "/logs", "/conf", "/system"}) EXPECT_TRUE(IsDir(m_b + folder)) << folder;
  EXPECT_FALSE(IsDir(m_b + "/moxlang"));
  EXPECT_EQ(nullptr, projects.GetProject(m_root.path() + "/nobin"));
}

TEST_F(ProcessTest, WithoutAValidProjectsFileNothingLoads) {
  if (zolm_test::RerunInFreshProcess()) return;
  const std::string path = m_root.path() + "/conf/p.json";
  for (const char* text : {"", "{\"projects\": ", "[]", "{}", "{\"projects\": null}", "{\"projects\": {}}"}) {
    zolm_test::WriteFile(path, text);
    CProjectManager projects(nullptr);
    EXPECT_EQ(CYM_ERROR_FAILURE, projects.LoadProject(path)) << text;
    EXPECT_EQ(0u, projects.GetProjectCount()) << text;
  }
  CProjectManager projects(nullptr);
  EXPECT_EQ(CYM_ERROR_FAILURE, projects.LoadProject(m_root.path() + "/conf/missing.json"));
  EXPECT_EQ(CYM_ERROR_FAILURE, projects.LoadProjects(""));
}

TEST(LibraryPathTest, PathsAreListedOnceAndAppliedOnce) {
  setenv("LD_LIBRARY_PATH", "/base", 1);
  CLibrayPathManager paths(nullptr);
  EXPECT_EQ(CYM_OK, paths.AddPath("/x"));
  EXPECT_EQ(CYM_ERROR_FAILURE, paths.AddPath("/x"));
  EXPECT_EQ(CYM_OK, paths.AddPath("/y"));
  EXPECT_EQ(CYM_OK, paths.AddPath("/z"));
  EXPECT_EQ(CYM_OK, paths.RemovePath("/z"));
  EXPECT_EQ(CYM_ERROR_FAILURE, paths.RemovePath("/z"));
  StdoutCapture out;
  paths.SetLDLibrayPath();
  paths.AddPath("/later");
  paths.SetLDLibrayPath();
  out.Restore();
  EXPECT_EQ("/base:/x:/y", std::string(OSAL_GetEnv("LD_LIBRARY_PATH")));
  EXPECT_EQ((std::vector<std::string>{"[INFO] SetLDLibrayPath count=2", "[INFO] (0) path=/x", "[INFO] (1) path=/y",
                                      "[INFO] SetLDLibrayPath=/base:/x:/y"}),
            out.Lines());
}

TEST(ParameterBagTest, GetSetDelete) {
  CZOLMObject bag;
  CYMString value = "kept";
  EXPECT_EQ(CYM_ERROR_FAILURE, bag.GetParam("a", value));
  EXPECT_EQ("kept", value);
  EXPECT_EQ(CYM_OK, bag.DeleteParam("a"));
  EXPECT_EQ(CYM_OK, bag.SetParam("a", "1"));
  EXPECT_EQ(CYM_OK, bag.SetParam("a", "2"));
  EXPECT_EQ(CYM_OK, bag.GetParam("a", value));
  EXPECT_EQ("2", value);
  EXPECT_EQ(CYM_OK, bag.DeleteParam("a"));
  EXPECT_EQ(CYM_ERROR_FAILURE, bag.GetParam("a", value));
  EXPECT_EQ(0u, bag.m_objectid);
}

// --- Records and the table.

TEST(ProcessRecordTest, JsonOfAFreshRecordAndParameters) {
  CProcess record;
  Json::Value json;
  Json::Reader().parse(record.ToJsonString(), json);
  EXPECT_EQ(-1, json["pid"].asInt());
  EXPECT_EQ(0, json["pno"].asInt());
  EXPECT_EQ("", json["processname"].asString());
  EXPECT_EQ("", json["isapp"].asString());
  EXPECT_TRUE(json["jsonparam"].isObject());
  EXPECT_TRUE(json["jsonparam"].empty());
  EXPECT_FALSE(json.isMember("lastpid"));

  // The parameters hold the union, the jsonparam text the last map only; a
  // read of an absent name adds nothing.
  record.SetProcessParam(CProcessParamMap{{"a", "1"}, {"b", "2"}});
  record.SetProcessParam(CProcessParamMap{{"b", "3"}, {"c", "4"}});
  EXPECT_EQ("", record.GetParam("absent"));
  CProcessParamMap params;
  record.GetProcessParam(params);
  EXPECT_EQ((CProcessParamMap{{"a", "1"}, {"b", "3"}, {"c", "4"}}), params);
  Json::Value text;
  Json::Reader().parse(record.GetJsonParamText(), text);
  EXPECT_EQ(2u, text.size());
  EXPECT_EQ("3", text["b"].asString());
  record.SetPid(7);
  record.SetPid(9);
  EXPECT_EQ(7, record.GetLastPid());
  Json::Reader().parse(record.ToJsonString(), json);
  EXPECT_EQ(3u, json["jsonparam"].size());
  EXPECT_EQ(9, json["pid"].asInt());
}

TEST_F(ProcessTest, TableKeysAreRealPaths) {
  if (zolm_test::RerunInFreshProcess()) return;
  CProcessManager table(nullptr);
  const std::string file = m_a + "/bin/prog";
  zolm_test::WriteFile(file, "");
  ASSERT_EQ(0, symlink((m_a + "/bin").c_str(), (m_root.path() + "/link").c_str()));
  std::unique_ptr<CProcess> record(new CProcess);
  CProcess* entered = record.get();
  ASSERT_EQ(CYM_OK, table.AddProcess(file, record));
  std::unique_ptr<CProcess> again(new CProcess);
  EXPECT_EQ(CYM_ERROR_FOUND, table.AddProcess(m_root.path() + "/link/prog", again));
  EXPECT_NE(nullptr, again);  // left with the caller
  EXPECT_EQ(entered, table.GetProcess(m_root.path() + "/link/prog"));
  // Launch paths that do not exist keep distinct keys.
  std::unique_ptr<CProcess> missing1(new CProcess), missing2(new CProcess);
  EXPECT_EQ(CYM_OK, table.AddProcess(m_a + "/bin/none1", missing1));
  EXPECT_EQ(CYM_OK, table.AddProcess(m_a + "/bin/none2", missing2));
  EXPECT_EQ(3u, table.GetProcessCount());

  EXPECT_TRUE(table.IsInControl(m_root.path() + "/link/prog"));
  EXPECT_FALSE(table.IsInControl("someone"));
  EXPECT_EQ(CYM_OK, table.RegisterProcess("someone"));
  EXPECT_TRUE(table.IsInControl("someone"));
  std::list<CYMString> names;
  table.GetControlAppList(names);
  EXPECT_EQ(4u, names.size());
  EXPECT_EQ("someone", names.front());

  std::unique_ptr<CProcess> app(new CProcess), app2(new CProcess);
  EXPECT_EQ(CYM_OK, table.AddAppProcess(5, app));
  EXPECT_EQ(CYM_ERROR_FOUND, table.AddAppProcess(5, app2));
  EXPECT_NE(nullptr, table.GetAppProcess(5));
  CYMString total;
  table.GetTotalItem(total);
  Json::Value json;
  ASSERT_TRUE(Json::Reader().parse(total, json));
  EXPECT_EQ(4u, json["processes"].size());
  table.RemoveAppProcess(5);
  EXPECT_EQ(nullptr, table.GetAppProcess(5));

  CProcessManager empty(nullptr);
  empty.GetTotalItem(total);
  ASSERT_TRUE(Json::Reader().parse(total, json));
  EXPECT_TRUE(json["processes"].isNull());
}

// The list text sent to each dynamic registration is kept between calls:
// it must follow every change of any field of any record.
TEST_F(ProcessTest, ProcessListTextFollowsEveryChangeOfTheTable) {
  CProcessManager table(nullptr);
  const auto fresh = [&table] {
    Json::Value processes(Json::arrayValue);
    table.ToJson(processes);
    Json::Value document;
    document["processes"] = processes;
    return document.toStyledString();
  };
  EXPECT_EQ(fresh(), table.GetProcessListText());  // {"processes": []}
  std::unique_ptr<CProcess> record(new CProcess), app(new CProcess);
  CProcess* p = record.get();
  CProcess* a = app.get();
  p->SetProcessName("prog");
  ASSERT_EQ(CYM_OK, table.AddProcess(m_a + "/bin/prog", record));
  EXPECT_EQ(fresh(), table.GetProcessListText());
  const std::function<void()> changes[] = {
      [&] { p->SetPid(41); },
      [&] { p->SetBootFlag(1); },
      [&] { p->SetRestartCount(2); },
      [&] { p->SetSysProcessFlag(1); },
      [&] { p->SetPno(300); },
      [&] { p->SetIsApp("false"); },
      [&] { p->SetOperation("stop", "done"); },
      [&] { p->SetParam("k", "v"); },
      [&] { p->SetParam("k", "w"); },
      [&] { p->SetProcFullPath("/x/prog"); },
      [&] { p->SetProjectPath("/x"); },
      [&] { p->SetProcessName("pro"); },
      [&] { ASSERT_EQ(CYM_OK, table.AddAppProcess(9, app)); },
      [&] { a->SetProcessName("app"); },
      [&] { table.RemoveAppProcess(9); },
  };
  for (size_t i = 0; i < sizeof(changes) / sizeof(changes[0]); ++i) {
    const std::string before = table.GetProcessListText();
    changes[i]();
    EXPECT_NE(before, table.GetProcessListText()) << "change " << i;
    EXPECT_EQ(fresh(), table.GetProcessListText()) << "change " << i;
  }
}

// --- The applications file and the start queue.

TEST_F(ProcessTest, QueueWaitsForEachNotifyAndStandAloneEntriesGoAtOnce) {
  if (zolm_test::RerunInFreshProcess()) return;
  const std::string n1 = Program(m_a, "n1"), s1 = Program(m_a, "s1"), s2 = Program(m_b, "s2"),
                    n2 = Program(m_b, "n2"), n3 = Program(m_root.path(), "n3");
  setenv("ZT_SECS", "5", 1);
  setenv("LD_LIBRARY_PATH", "/base", 1);
  WriteApps("{\"ProcessName\": \"" + n1 +
            "\", \"Version\": \"1.2\", \"Params\": [\"20\", \"${ZT_SECS}\"], \"LD_LIBRARY_PATH\": [\"/l1\"]},"
            "{\"ProcessName\": \"" + s1 + "\", \"IsStandAlone\": \"true\", \"Params\": [\"20\"],"
            " \"LD_LIBRARY_PATH\": [\"/l1\", \"/l2\"]},"
            "{\"ProcessName\": \"" + s2 + "\", \"IsStandAlone\": \"TRUE\", \"Params\": [\"20\"]},"
            "{\"ProcessName\": \"" + n2 + "\", \"IsStandAlone\": \"yes\", \"Params\": [\"20\"]},"
            "{\"ProcessName\": \"" + n3 + "\", \"AutoRestart\": null, \"Params\": [\"20\"]}");
  LoadProjects();
  StdoutCapture out;
  Manager().CreateMySelfProcess({{"ZOLMServiceName", "node"}});
  ASSERT_EQ(CYM_OK, Manager().LoadProcessFromJson());
  EXPECT_EQ(5u, Manager().GetPendingCount());
  EXPECT_EQ("/base:" + m_a + "/libs:" + m_b + "/libs:" + std::string(zolm::utils::GetZOLMRoot()) +
                "/libs:/l1:/l2",
            std::string(OSAL_GetEnv("LD_LIBRARY_PATH")));
  EXPECT_TRUE(Contains(out.Text(), "[INFO] SetLDLibrayPath count=2\n"));

  // The first release launches only the first entry.
  ASSERT_EQ(CYM_OK, Manager().StartAllProcess());
  EXPECT_EQ(4u, Manager().GetPendingCount());
  ASSERT_GT(PidOf(n1), 0);
  EXPECT_EQ((std::vector<std::string>{m_a + "/bin/" + n1, "20", "5"}), CmdLine(PidOf(n1)));
  EXPECT_EQ(-1, PidOf(s1));
  CProcess* record = Manager().GetProcessByBinName(n1);
  EXPECT_EQ("zolmservice", std::string(record->GetProcessOperation()));
  EXPECT_EQ("start", std::string(record->GetOperationState()));
  EXPECT_EQ("1.2", std::string(record->GetParam("Version")));
  EXPECT_EQ(n1, std::string(record->GetParam("ProcessName")));
  EXPECT_EQ(m_a, std::string(record->GetProjectPath()));
  EXPECT_EQ(0u, record->GetBootFlag());
  EXPECT_EQ(0, Manager().IsAllProcessUp());

  // A notify: both stand-alone entries, then the next normal one.
  ASSERT_EQ(CYM_OK, Manager().StartProcessReturn(n1));
  EXPECT_EQ(1u, Manager().GetPendingCount());
  EXPECT_GT(PidOf(s1), 0);
  EXPECT_GT(PidOf(s2), 0);
  EXPECT_TRUE(Manager().GetProcessByBinName(s2)->IsStandAlone());
  EXPECT_GT(PidOf(n2), 0);
  EXPECT_FALSE(Manager().GetProcessByBinName(n2)->IsStandAlone());
  EXPECT_EQ(-1, PidOf(n3));
  EXPECT_FALSE(Service().IsReportDone());

  // The last entry, then the report at the notify that finds the queue empty.
  ASSERT_EQ(CYM_OK, Manager().StartProcessReturn(""));
  EXPECT_GT(PidOf(n3), 0);
  EXPECT_FALSE(Service().IsReportDone());
  ASSERT_EQ(CYM_OK, Manager().StartProcessReturn(""));
  EXPECT_TRUE(Service().IsReportDone());
  EXPECT_TRUE(Contains(out.Text(), "\nOK!\n"));
  EXPECT_EQ(CYM_ERROR_FAILURE, Manager().StartAllProcess());

  // Boot flags: stand-alone records and the service's own do not count.
  for (const std::string& name : {n1, n2}) Manager().SetProcessBootFlag(name, 1);
  EXPECT_EQ(0, Manager().IsAllProcessUp());
  Manager().SetProcessBootFlag(n3, 1);
  EXPECT_EQ(1, Manager().IsAllProcessUp());
  EXPECT_EQ(CYM_ERROR_FAILURE, Manager().SetProcessBootFlag("nosuch", 1));
}

TEST_F(ProcessTest, FailedLaunchesAreReportedAndMoveTheQueueOn) {
  if (zolm_test::RerunInFreshProcess()) return;
  const std::string many = Program(m_a, "many"), tool = Program(m_a, "tool", ".sh"), next = Program(m_b, "next");
  std::string params17;
  for (int i = 0; i < 17; ++i) params17 += std::string(i ? ", " : "") + "\"1\"";
  WriteApps("{\"ProcessName\": \"" + Name("nosuch") + "\"},"
            "{\"ProcessName\": \"" + many + "\", \"Params\": [" + params17 + "]},"
            "{\"ProcessName\": \"" + tool + "\"},"
            "{\"ProcessName\": \"" + next + "\", \"Params\": [\"20\"]},"
            "{\"ProcessName\": \"" + Name("after") + "\"}");
  LoadProjects();
  StdoutCapture out;
  ASSERT_EQ(CYM_OK, Manager().LoadProcessFromJson());
  ASSERT_EQ(CYM_OK, Manager().StartAllProcess());
  const std::string text = out.Text();
  out.Restore();

  // Every failure is reported by the service itself; none is recorded.
  EXPECT_TRUE(Contains(text,
                       "#######################################################\n"
                       "#   Create Process, name=" + Name("nosuch") + ", error,\n"
                       "#   The Process File is not exist!\n"
                       "#######################################################\n\t"))
      << text;
  // The library path line of another launch may come between the two.
  const size_t tooMany = text.find("too many param");
  EXPECT_NE(std::string::npos, tooMany) << text;
  EXPECT_NE(std::string::npos, text.find("[ERR] CreateProcess failure\n", tooMany)) << text;
  EXPECT_TRUE(Contains(text, "fail to exec:" + m_a + "/bin/" + tool + ".errno=" + std::to_string(ENOENT) + "\n"))
      << text;
  EXPECT_EQ(nullptr, Manager().GetProcessByBinName(many));
  EXPECT_EQ(nullptr, Manager().GetProcessByBinName(tool));
  // The queue went on to the next entry and waits for its notify.
  EXPECT_GT(PidOf(next), 0);
  EXPECT_EQ(1u, Manager().GetPendingCount());
  EXPECT_EQ(0, ZombieChildren());
}

TEST_F(ProcessTest, AQueueThatStartsNothingStillReports) {
  if (zolm_test::RerunInFreshProcess()) return;
  const std::string tool = Program(m_a, "broken", ".sh");
  LoadProjects();
  StdoutCapture out;
  // Only failures: the first release itself reports.
  WriteApps("{\"ProcessName\": \"" + tool + "\"}, {\"ProcessName\": \"" + Name("nosuch") + "\"}");
  ASSERT_EQ(CYM_OK, Manager().LoadProcessFromJson());
  ASSERT_EQ(CYM_OK, Manager().StartAllProcess());
  EXPECT_TRUE(Service().IsReportDone());
}

TEST_F(ProcessTest, AFileOfRunningProgramsReportsAtOnce) {
  if (zolm_test::RerunInFreshProcess()) return;
  const std::string running = Program(m_a, "solo");
  pid_t byHand = -1;
  ASSERT_EQ(CYM_OK, OSAL_CreateProcess((m_a + "/bin/" + running).c_str(), {"20"}, &byHand));
  LoadProjects();
  StdoutCapture out;
  WriteApps("{\"ProcessName\": \"" + running + "\"}");
  ASSERT_EQ(CYM_OK, Manager().LoadProcessFromJson());
  EXPECT_EQ(byHand, PidOf(running));
  EXPECT_EQ(0u, Manager().GetPendingCount());
  EXPECT_TRUE(Service().IsReportDone());
  EXPECT_TRUE(Contains(out.Text(), "Start " + running + " success!, pid=" + std::to_string(byHand) + "\n"));
  kill(byHand, SIGKILL);
  waitpid(byHand, nullptr, 0);
}

TEST_F(ProcessTest, InvalidEntriesEndTheReading) {
  if (zolm_test::RerunInFreshProcess()) return;
  const std::string a = Program(m_a, "a"), b = Program(m_a, "b");
  LoadProjects();
  struct Case {
    const char* what;
    std::string text;
    size_t queued;
  };
  const std::string first = "{\"ProcessName\": \"" + a + "\", \"LD_LIBRARY_PATH\": [\"/seen\"]}";
  const std::string third = "{\"ProcessName\": \"" + b + "\"}";
  const Case cases[] = {
      {"not json", "{\"apps\": [", 0},
      {"no apps", "{\"other\": []}", 0},
      {"apps not an array", "{\"apps\": {}}", 0},
      {"boolean stand-alone", "{\"apps\": [" + first + ", {\"ProcessName\": \"" + b + "\", \"IsStandAlone\": true}, " +
                                  third + "]}",
       1},
      {"no name", "{\"apps\": [" + first + ", {\"Version\": \"1\"}, " + third + "]}", 1},
      {"empty name", "{\"apps\": [" + first + ", {\"ProcessName\": \"\"}, " + third + "]}", 1},
      {"params not an array", "{\"apps\": [" + first + ", {\"ProcessName\": \"" + b + "\", \"Params\": \"x\"}]}", 1},
      {"nested param", "{\"apps\": [" + first + ", {\"ProcessName\": \"" + b + "\", \"Params\": [[1]]}]}", 1},
  };
  const std::string path = m_root.path() + "/conf/bad.json";
  size_t queued = 0;
  for (const Case& c : cases) {
    zolm_test::WriteFile(path, c.text);
    EXPECT_EQ(CYM_ERROR_FAILURE, Manager().LoadProcessFromFile(path)) << c.what;
    queued += c.queued;
    EXPECT_EQ(queued, Manager().GetPendingCount()) << c.what;
  }
  EXPECT_FALSE(Service().GetLibPathManager().IsApplied());
  EXPECT_FALSE(Service().IsReportDone());
  EXPECT_EQ(CYM_ERROR_FAILURE, Manager().LoadProcessFromJson());  // no apps.json at all

  // An empty array prints the report during the reading.
  zolm_test::WriteFile(path, "{\"apps\": []}");
  StdoutCapture quiet;
  EXPECT_EQ(CYM_OK, Manager().LoadProcessFromFile(path));
  EXPECT_TRUE(Service().IsReportDone());
}

TEST_F(ProcessTest, ARunningProgramIsAdoptedAndTheRestIsRead) {
  if (zolm_test::RerunInFreshProcess()) return;
  const std::string running = Program(m_a, "run"), other = Program(m_b, "other"), stray = Program(m_b, "stray");
  pid_t byHand = -1, strayPid = -1;
  ASSERT_EQ(CYM_OK, OSAL_CreateProcess((m_a + "/bin/" + running).c_str(), {"20"}, &byHand));
  ASSERT_EQ(CYM_OK, OSAL_CreateProcess((m_b + "/bin/" + stray).c_str(), {"20"}, &strayPid));
  WriteApps("{\"ProcessName\": \"" + running + "\", \"Params\": [\"20\"]}, {\"ProcessName\": \"" + other +
            "\", \"Params\": [\"20\"]}");
  // A program that only shares the name of an entry (another root's copy)
  // is not taken for it.
  const std::string elsewhere = m_root.path() + "/elsewhere";
  ASSERT_EQ(0, mkdir(elsewhere.c_str(), 0755));
  ASSERT_EQ(CYM_OK, CYMFile::CopyFileImp("/bin/sleep", (elsewhere + "/" + other).c_str()));
  chmod((elsewhere + "/" + other).c_str(), 0755);
  pid_t namesake = -1;
  ASSERT_EQ(CYM_OK, OSAL_CreateProcess((elsewhere + "/" + other).c_str(), {"20"}, &namesake));
  LoadProjects();
  StdoutCapture out;
  ASSERT_TRUE(zolm_test::WaitUntil([&] { return CheckProcessIsRunning(running) && CheckProcessIsRunning(other); }));
  ASSERT_EQ(CYM_OK, Manager().LoadProcessFromJson());
  EXPECT_EQ(byHand, PidOf(running));
  EXPECT_EQ(1u, Manager().GetPendingCount());
  ASSERT_EQ(CYM_OK, Manager().StartAllProcess());
  EXPECT_GT(PidOf(other), 0);
  EXPECT_NE(namesake, PidOf(other));
  kill(namesake, SIGKILL);
  waitpid(namesake, nullptr, 0);

  // Only recorded processes are signalled: the stray copy found by name is
  // left alone by a stop or a kill by name.
  EXPECT_EQ(CYM_ERROR_FAILURE, Manager().StopProcess(stray));
  EXPECT_EQ(CYM_ERROR_FAILURE, KillProcess2(stray));
  EXPECT_FALSE(Manager().KillProcess(strayPid));
  EXPECT_TRUE(IsProcessAlive(strayPid));

  // The adopted process is stopped; a second copy of its program that this
  // service never recorded keeps running.
  pid_t twin = -1;
  ASSERT_EQ(CYM_OK, OSAL_CreateProcess((m_a + "/bin/" + running).c_str(), {"20"}, &twin));
  EXPECT_EQ(CYM_OK, Manager().StopProcess(running));
  EXPECT_TRUE(IsProcessAlive(twin));
  kill(twin, SIGKILL);
  waitpid(twin, nullptr, 0);
  EXPECT_EQ(-1, PidOf(running));
  int status = 0;
  EXPECT_EQ(byHand, waitpid(byHand, &status, 0));
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

  // The kill by name reaches the recorded child.
  const int otherPid = PidOf(other);
  EXPECT_EQ(CYM_OK, KillProcess2(other));
  EXPECT_TRUE(zolm_test::WaitUntil([&] { return !IsProcessAlive(otherPid); }));
  kill(strayPid, SIGKILL);
  waitpid(strayPid, &status, 0);
}

// --- Stop and restart.

TEST_F(ProcessTest, StopAndRestartOfARecordedChild) {
  if (zolm_test::RerunInFreshProcess()) return;
  const std::string name = Program(m_a, "child");
  LoadProjects();
  StdoutCapture out;
  ASSERT_EQ(CYM_OK, Manager().CreateAppProcess(name, {{"ProcessName", name}}, {"20"}, false));
  const int first = PidOf(name);
  ASSERT_GT(first, 0);
  EXPECT_EQ(CYM_ERROR_FAILURE, Manager().CreateAppProcess(name, {}, {}, false));
  EXPECT_TRUE(Contains(out.Text(), "[ERR] Create Process, name=" + name + ", error, already have\n"));
  EXPECT_EQ(CYM_ERROR_FAILURE, Manager().RestartProcess(name));
  EXPECT_TRUE(Contains(out.Text(), "[ERR] RestartProcess no CheckProcessRunning true\n"));
  Manager().GetProcessByBinName(name)->SetBootFlag(1);

  ASSERT_EQ(CYM_OK, Manager().StopProcess(name));
  CProcess* record = Manager().GetProcessByBinName(name);
  EXPECT_EQ(-1, record->GetPid());
  EXPECT_EQ(first, record->GetLastPid());
  EXPECT_EQ(0u, record->GetBootFlag());
  EXPECT_FALSE(IsProcessAlive(first));
  EXPECT_EQ(0, ZombieChildren());
  errno = 0;
  EXPECT_EQ(-1, waitpid(first, nullptr, WNOHANG));  // already reaped
  EXPECT_EQ(CYM_ERROR_FAILURE, Manager().StopProcess(name));
  EXPECT_TRUE(Contains(out.Text(), "[ERR] StopProcess no pid<0, -1\n"));

  // The restart runs the program with the arguments of its launch.
  ASSERT_EQ(CYM_OK, Manager().RestartProcess(name));
  const int second = record->GetPid();
  ASSERT_GT(second, 0);
  EXPECT_NE(first, second);
  EXPECT_EQ(1u, record->GetRestartCount());
  EXPECT_EQ((std::vector<std::string>{m_a + "/bin/" + name, "20"}), CmdLine(second));

  EXPECT_EQ(CYM_ERROR_FAILURE, Manager().StopProcess(Name("nosuch")));
  EXPECT_EQ(CYM_ERROR_FAILURE, Manager().RestartProcess(Name("nosuch")));
  EXPECT_TRUE(Contains(out.Text(), "[ERR] StopProcess no project\n"));
  EXPECT_TRUE(Contains(out.Text(), "[ERR] RestartProcess no project\n"));
}

TEST_F(ProcessTest, EndedChildrenAreReapedAndNeverSignalled) {
  if (zolm_test::RerunInFreshProcess()) return;
  const std::string name = Program(m_a, "brief");
  LoadProjects();
  StdoutCapture out;
  ASSERT_EQ(CYM_OK, Manager().CreateAppProcess(name, {}, {"0.1"}, true));
  const int pid = PidOf(name);
  ASSERT_GT(pid, 0);
  // The main thread's timer reaps it: alive, then a zombie, then gone.
  bool sawZombie = false;
  ASSERT_TRUE(zolm_test::PumpUntil(
      [&] {
        // Alive first: a zombie never comes back to life.
        if (IsProcessAlive(pid)) return false;
        const bool zombie = ZombieChildren() > 0;
        sawZombie = sawZombie || zombie;
        return !zombie;
      },
      5000));
  EXPECT_TRUE(sawZombie);
  errno = 0;
  EXPECT_EQ(-1, waitpid(pid, nullptr, WNOHANG));
  EXPECT_EQ(ECHILD, errno);
  // Its pid may belong to anyone now: no signal goes there, the record is
  // marked stopped.
  EXPECT_FALSE(Manager().KillProcess(pid));
  EXPECT_EQ(CYM_ERROR_FAILURE, KillProcess2(name));
  EXPECT_EQ(CYM_OK, Manager().StopProcess(name));
  EXPECT_EQ(-1, PidOf(name));
  EXPECT_EQ(pid, Manager().GetProcessByBinName(name)->GetLastPid());
}

TEST_F(ProcessTest, KillAllEndsTheRecordedProcessesThenTheService) {
  if (zolm_test::RerunInFreshProcess()) return;
  const std::string name = Program(m_a, "victim");
  const std::string pidFile = m_root.path() + "/victim.pid";
  LoadProjects();
  EXPECT_EXIT(
      {
        StdoutCapture quiet;
        Manager().CreateAppProcess(name, {}, {"20"}, false);
        zolm_test::WriteFile(pidFile, std::to_string(PidOf(name)));
        Manager().KillAll();
        for (;;) pause();
      },
      ::testing::KilledBySignal(SIGTERM), "");
  std::ifstream in(pidFile);
  int victim = 0;
  in >> victim;
  ASSERT_GT(victim, 0);
  // Re-parented and reaped elsewhere; it is gone or a zombie soon.
  EXPECT_TRUE(zolm_test::WaitUntil([&] { return !IsProcessAlive(victim); }));
  m_started.clear();
}

// --- The start report.

TEST_F(ProcessTest, StartReportLinesInOrderAndTheBannerEndsAtANul) {
  if (zolm_test::RerunInFreshProcess()) return;
  const std::string app = Program(m_a, "app");
  LoadProjects();
  zolm_test::WriteFile(m_root.path() + "/conf/banner.txt", std::string("Welcome\nnode\0hidden", 20));
  StdoutCapture out;
  Manager().CreateMySelfProcess({});
  ASSERT_EQ(CYM_OK, Manager().CreateAppProcess(app, {}, {"20"}, false));
  Manager().CreateMySelfProcess({});  // present already: kept once
  const std::string before = out.Text();
  EXPECT_TRUE(Service().StartCheckTimer());
  EXPECT_TRUE(Service().StartCheckTimer());  // printed once only
  std::vector<std::string> lines = out.Lines();
  out.Restore();
  const size_t skip = std::count(before.begin(), before.end(), '\n');
  ASSERT_GE(lines.size(), skip);
  lines.erase(lines.begin(), lines.begin() + skip);
  ASSERT_EQ(11u, lines.size()) << ::testing::PrintToString(lines);
  EXPECT_EQ("Start zolmservice success!, pid=" + std::to_string(getpid()), lines[0]);
  EXPECT_EQ("Start " + app + " success!, pid=" + std::to_string(PidOf(app)), lines[1]);
  EXPECT_EQ(0u, lines[2].find("ZOLM release version 1.0.1 Build ")) << lines[2];
  EXPECT_EQ("############zolm#################", lines[3]);
  EXPECT_EQ("Copyright (c) zolm developers", lines[4]);
  EXPECT_EQ("OK!", lines[5]);
  EXPECT_EQ("Banner:", lines[6]);
  EXPECT_EQ("Welcome", lines[7]);
  EXPECT_EQ("node", lines[8]);
  // Then where the service answers.
  EXPECT_EQ(0u, lines[9].find("Command line: telnet ")) << lines[9];
  EXPECT_EQ(0u, lines[10].find("Web server: ")) << lines[10];

  // A stopped record prints pid -1; without the banner file the last text
  // read is printed again.
  Manager().StopProcess(app);
  CYMFile::DeleteFile(m_root.path() + "/conf/banner.txt");
  StdoutCapture again;
  Manager().FlushDB();
  lines = again.Lines();
  again.Restore();
  ASSERT_EQ(9u, lines.size());
  EXPECT_EQ("Start " + app + " success!, pid=-1", lines[1]);
  EXPECT_EQ("Welcome", lines[7]);
}

TEST_F(ProcessTest, WithoutABannerFileTheDefaultFrameIsPrinted) {
  if (zolm_test::RerunInFreshProcess()) return;
  StdoutCapture out;
  readbanner();
  const std::string stars(90, '*');
  EXPECT_EQ("Banner:\n\n" + stars + "\n*\n*  Copyright (c) zolm developers\n*\n" + stars + "\n\n", out.Text());
  // An empty table prints no report at all.
  CProcessManager table(nullptr);
  StdoutCapture empty;
  table.FlushDB();
  EXPECT_EQ("", empty.Text());
}

TEST(StartReportTest, WithoutARootNothingIsPrinted) {
  unsetenv("ZOLM_ROOT");
  StdoutCapture out;
  readbanner();
  EXPECT_EQ("", out.Text());
}

}  // namespace
