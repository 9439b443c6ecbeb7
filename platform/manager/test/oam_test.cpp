// The process side of the command line: registrations (110), executions
// (114), output (112, 113, 119, 111), the process mode (116) and the
// command file's trees with commit (118) and write (117).
#include <gtest/gtest.h>
#include <json/json.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "OAMManager.h"
#include "ZOLMUtils.h"
#include "manager_fixture.h"

namespace manager_test {
namespace {

// Drives the command-line library of a process from both ends: messages are fed to the manager as
// the service would send them, and the JSON it sends back is read from m_owner.m_sent. Commands
// must be registered before an execution can reach them, either by a Create call or by loading the
// command file, which the 116 message with the process mode sets off. The recording handler and
// sink keep what they were called with. Sent messages pile up until a test clears them, so checks
// on exact counts depend on where that happens.
std::string ModeBody(int32_t mode) {
  std::string body(4, '\0');
  CYMPutBE32(&body[0], static_cast<uint32_t>(mode));
  return body;
}

// Records every call; prints through the command it is handed.
class CRecordingHandler : public ICommandHandler {
 public:
  // Each registration replaces the command kept here, so after several Create calls m_command is
  // the last one created.
  void OnCreateCommand(CYMAutoPtr<ICommand>& command) override { m_command = command; }
  void OnExecCommand(char** argv, int argc) override {
    // Copies the words into strings, so the record does not depend on how long the argv array
    // lives. All argc entries must be valid strings.
    std::vector<std::string> words(argv, argv + argc);
    m_calls.push_back(words);
  }
  CYMAutoPtr<ICommand> m_command;
  std::vector<std::vector<std::string>> m_calls;
};

class CRecordingSink : public IOAMManagerSink {
 public:
  void OnConfigChange(const CYMString& name, const CYMString& oldvalue, const CYMString& newvalue) override {
    m_events.push_back("change " + name + " " + oldvalue + " " + newvalue);
  }
  void OnDefaultConfigInit(const CYMString& name, const CYMString& value) override {
    m_events.push_back("init " + name + " " + value);
  }
  void OnCommit() override { m_events.push_back("commit"); }
  void OnShowCommond(const CYMString& command, ICommand* cmd) override {
    m_events.push_back("show " + command);
    // Prints and then ends the output, as a handler of a show command has to do through the
    // command it is given.
    cmd->CLIPrint("shown");
    cmd->CLIPrintEnd();
  }
  std::vector<std::string> m_events;
};

class OAMTest : public CManagerFixture {
 protected:
  void SetUp() override {
    // The base set-up runs first because the lines below use m_root and m_manager. The conf folder
    // is made here since the tests write the command file into it.
    CManagerFixture::SetUp();
    mkdir((m_root.path() + "/conf").c_str(), 0755);
    m_oam = m_manager->GetOAMManagerLib();
    ASSERT_EQ(static_cast<IOAMManager*>(m_oam), m_manager->GetOAMManager());
  }
  void Feed(uint16_t type, const std::string& body) {
    const std::string message = Message(type, body);
    // The whole message must be reported as consumed, even when its body is dropped, as with the
    // malformed 114 below.
    ASSERT_EQ(message.size(), m_manager->HandleMessage(message.data(), message.size()));
  }
  // Sends an execution. The count is given apart from the words so that the two can disagree, and
  // a null count leaves the member out altogether. Without words, argvs is JSON null, not an empty
  // array.
  void Exec(const std::string& name, const Json::Value& count, const std::vector<std::string>& words, int mode = 0) {
    Json::Value body(Json::objectValue);
    body["commandname"] = name;
    body["mode"] = mode;
    if (!count.isNull()) body["count"] = count;
    Json::Value list(words.empty() ? Json::nullValue : Json::arrayValue);
    for (const std::string& word : words) {
      Json::Value item(Json::objectValue);
      item["argv"] = word;
      list.append(item);
    }
    body["argvs"] = list;
    Feed(114, body.toStyledString());
  }
  // The messages of `type` sent since the last call, as JSON.
  std::vector<Json::Value> Sent(uint16_t type) {
    std::vector<Json::Value> out;
    // Only reads m_sent and removes nothing, so a repeated call returns the earlier messages of
    // that type again.
    for (const std::string& m : m_owner.m_sent) {
      if (ZOLMGetMessageType(m.data()) == type) out.push_back(Body(m));
    }
    return out;
  }
  // The file is named after the running process, and registrations carry this same path in
  // cmdjsonfile.
  std::string JsonFile() { return m_root.path() + "/conf/" + std::string(GetProcessName()) + ".json"; }

  COAMManagerLib* m_oam = nullptr;
};

TEST_F(OAMTest, EachKindRegistersWithItsParentModeAndFlags) {
  CRecordingHandler handler;
  m_oam->CreateProcessModeCommand(&handler, "", "early", "h");
  EXPECT_TRUE(Sent(110).empty()) << "no process mode known yet";
  // A negative mode must survive the trip through the unsigned 32-bit field.
  Feed(116, ModeBody(-3));
  EXPECT_EQ(-3, m_oam->GetProcessModeId());

  m_oam->CreateCommand(&handler, "link sync", "param", 7, "help text");
  m_oam->CreateShowCommand(&handler, "", "a", "h");
  m_oam->CreateShowCommand(&handler, "x", "b", "h");
  m_oam->CreateShowCommand(nullptr, "", "none", "h");
  m_oam->CreateProcessModeCommand(&handler, "", "pm", "h");
  m_oam->CreateConfigModeCommand(&handler, "cfg", "c", "h");
  const std::vector<Json::Value> sent = Sent(110);
  // Six Create calls follow the announcement but the one with a null handler sends nothing. The
  // command named early is missing too: learning the mode does not register it afterwards.
  ASSERT_EQ(5u, sent.size());
  // An expected registration. The flags tell the kinds apart: 1 for a plain command, 2 for show, 3
  // for process mode and 4 for config mode. Show commands get "show" put before their parent, so
  // "x" becomes "show x", and pm takes its mode -3 from the 116 message.
  struct Row {
    const char* parent;
    const char* name;
    int mode;
    int flags;
  } rows[] = {{"link sync", "param", 7, 1}, {"show", "a", 0, 2}, {"show x", "b", 0, 2}, {"", "pm", -3, 3},
              {"cfg", "c", 0, 4}};
  for (size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(rows[i].name);
    EXPECT_EQ(rows[i].parent, sent[i]["parentcmdname"].asString());
    EXPECT_EQ(rows[i].name, sent[i]["commandname"].asString());
    EXPECT_EQ(rows[i].mode, sent[i]["mode"].asInt());
    EXPECT_EQ(rows[i].flags, sent[i]["flags"].asInt());
    EXPECT_EQ(15, sent[i]["privilege"].asInt());
    EXPECT_EQ(std::string(GetProcessName()), sent[i]["processname"].asString());
    EXPECT_EQ(JsonFile(), sent[i]["cmdjsonfile"].asString());
  }
  EXPECT_EQ(rows[0].parent, sent[0]["parentcmdname"].asString());
  EXPECT_EQ("help text", sent[0]["strhelp"].asString());
  ASSERT_TRUE(handler.m_command);
  EXPECT_EQ("cfg c", handler.m_command->GetCommandName());
  // Modules are looked up by mode, and commands within them by full name, the parent and the name
  // joined by a space.
  EXPECT_NE(nullptr, m_oam->FindModule(7)->FindCommand("link sync param"));
}

TEST_F(OAMTest, ExecutionBuildsTheArgumentVector) {
  CRecordingHandler handler;
  m_oam->CreateCommand(&handler, "a b", "c", 0, "");
  // The argument count is one for the command name plus the message's count, held between 1 and
  // 50. A count of 2 gives 3, 60 gives 50, and -3 or no count gives 1. The count decides, not the
  // number of words: 3 with a single word still gives 4.
  struct Case {
    Json::Value count;
    int words;
    size_t argc;
  } cases[] = {{Json::Value(), 0, 1}, {Json::Value(2), 2, 3}, {Json::Value(60), 60, 50}, {Json::Value(-3), 0, 1},
               {Json::Value(3), 1, 4}};
  for (const Case& c : cases) {
    handler.m_calls.clear();
    std::vector<std::string> words;
    for (int i = 0; i < c.words; ++i) words.push_back("w" + std::to_string(i));
    Exec("a b c", c.count, words);
    ASSERT_EQ(1u, handler.m_calls.size()) << c.count;
    const std::vector<std::string>& argv = handler.m_calls[0];
    ASSERT_EQ(c.argc, argv.size()) << c.count;
    EXPECT_EQ("a b c", argv[0]);
    if (c.argc > 1) {
      EXPECT_EQ("w0", argv[1]);
    }
    if (c.argc == 50) {
      // The name takes index 0, so word n sits at index n + 1 and the last of 50 entries is w48.
      EXPECT_EQ("w48", argv[49]);
    }
    if (c.argc == 4) {
      EXPECT_EQ("", argv[3]) << "a word the message does not carry is empty";
    }
  }
  handler.m_calls.clear();
  // None of these may reach the handler: a parent that is not itself a command, a mode other than
  // the registered 0, a body that is not JSON, and another message type.
  Exec("a b", Json::Value(0), {});
  Exec("a b c", Json::Value(0), {}, 5);
  Feed(114, "not json");
  Feed(115, "{}");
  EXPECT_TRUE(handler.m_calls.empty());
  // A withdrawn command stays but executes nothing.
  handler.m_command->UnRegisterHandler();
  Exec("a b c", Json::Value(0), {});
  EXPECT_TRUE(handler.m_calls.empty());
  ASSERT_EQ(1u, Sent(111).size());
  EXPECT_EQ("a b c", Sent(111)[0]["commandname"].asString());
}

TEST_F(OAMTest, OutputMessagesCarryTheFullNameAndMode) {
  CRecordingHandler handler;
  m_oam->CreateCommand(&handler, "p", "n", 4, "");
  // With "-7" the text is 3002 characters long, and it must arrive whole in a single message.
  const std::string longText(3000, 'x');
  handler.m_command->CLIPrintf("%s-%d", longText.c_str(), 7);
  handler.m_command->CLIPrintf("%s", "short");
  handler.m_command->EndMode(-3, "proc");
  handler.m_command->CLIPrintEnd();
  const std::vector<Json::Value> prints = Sent(112);
  ASSERT_EQ(2u, prints.size());
  EXPECT_EQ(longText + "-7", prints[0]["strdisplay"].asString());
  EXPECT_EQ("short", prints[1]["strdisplay"].asString());
  EXPECT_EQ("p n", prints[0]["commandname"].asString());
  EXPECT_EQ(4, prints[0]["mode"].asInt());
  const Json::Value end = Sent(113).at(0);
  EXPECT_EQ("proc", end["modename"].asString());
  EXPECT_EQ(-3, end["mode"].asInt());
  // In the end-of-mode message, mode is the value passed to EndMode and currentmode is the
  // command's own, while in a print message mode is the command's own.
  EXPECT_EQ(4, end["currentmode"].asInt());
  EXPECT_EQ("p n", Sent(119).at(0)["commandname"].asString());
}

TEST_F(OAMTest, SinksAreKeptOnceAndCalledOnCommit) {
  CRecordingSink sink;
  EXPECT_EQ(CYM_OK, m_oam->AddSink(&sink));
  EXPECT_EQ(kOAMSinkExists, m_oam->AddSink(&sink));
  Feed(118, "");
  EXPECT_EQ(std::vector<std::string>{"commit"}, sink.m_events);
  m_oam->RemoveSink(&sink);
  Feed(118, "");
  EXPECT_EQ(1u, sink.m_events.size());
}

// Covers the value kinds: an integer, a string, groups without a value, and a boolean, which is
// not accepted. The entry named bad is dropped together with its child, and so is the entry with
// an empty name; neither is registered or written back.
const char* kCommandFile = R"({
  "clicmds": [
    {"cmdname": "log", "help": "logging", "extra": "kept",
     "subcmd": [{"cmdname": "level", "value": 3, "help": "level <n>"},
                {"cmdname": "name", "value": "x", "help": "name <text>"}]},
    {"cmdname": "bad", "value": true, "subcmd": [{"cmdname": "below", "value": 1}]},
    {"cmdname": "", "value": 1}
  ],
  "showcmds": [
    {"cmdname": "status", "parentcmd": "system", "help": "status",
     "subcmd": [{"cmdname": "detail", "help": "more"}]}
  ]
})";

TEST_F(OAMTest, TheCommandFileLoadsExecutesCommitsAndWrites) {
  zolm_test::WriteFile(JsonFile(), kCommandFile);
  CRecordingSink sink;
  // Added before the announcement, because the initial values are reported while that message is
  // handled.
  m_oam->AddSink(&sink);
  Feed(116, ModeBody(-5) + "x");  // 5 bytes: the mode only
  EXPECT_EQ(-5, m_oam->GetProcessModeId());
  EXPECT_TRUE(Sent(110).empty());
  Feed(116, ModeBody(-5));
  std::vector<std::string> registered;
  for (const Json::Value& r : Sent(110)) {
    registered.push_back(r["parentcmdname"].asString() + "|" + r["commandname"].asString() + "|" +
                         r["flags"].asString());
  }
  // A parent is registered before its children, whose parent name is the full path down to them.
  EXPECT_EQ((std::vector<std::string>{"|log|1", "log|level|1", "log|name|1", "show system|status|2",
                                      "show system status|detail|2"}),
            registered);
  EXPECT_EQ((std::vector<std::string>{"init log level 3", "init log name x"}), sink.m_events);
  sink.m_events.clear();

  // Executions: a good number, then arguments that are refused.
  m_owner.m_sent.clear();
  Exec("log level", Json::Value(1), {"5"});
  // Each refused argument prints the command's help and leaves the value at 5, as the commits
  // below show. A missing argument is treated the same way.
  for (const char* bad : {"-1", "5a", "?"}) Exec("log level", Json::Value(1), {bad});
  Exec("log level", Json::Value(0), {});
  std::vector<std::string> printed;
  for (const Json::Value& p : Sent(112)) printed.push_back(p["strdisplay"].asString());
  EXPECT_EQ((std::vector<std::string>{"!Success", "level <n>", "level <n>", "level <n>", "level <n>"}), printed);
  EXPECT_EQ(5u, Sent(119).size()) << "each execution ends its output";

  Feed(118, "");
  Feed(118, "");
  // Both commits report 3 to 5: the old value stays the one loaded from the file, and committing
  // does not move it. Changes come before the commit call, and the untouched name is not reported.
  EXPECT_EQ((std::vector<std::string>{"change log level 3 5", "commit", "change log level 3 5", "commit"}),
            sink.m_events);
  sink.m_events.clear();

  // Show commands pass to the sinks with their full name.
  Exec("show system status detail", Json::Value(0), {});
  EXPECT_EQ((std::vector<std::string>{"show show system status detail"}), sink.m_events);

  // A second announcement registers the same trees again, once each.
  m_owner.m_sent.clear();
  Feed(116, ModeBody(-5));
  EXPECT_EQ(5u, Sent(110).size());
  EXPECT_TRUE(sink.m_events.size() == 1) << "no second initial report";
  Exec("log level", Json::Value(1), {"6"});

  Feed(117, "");
  Json::Value written;
  ASSERT_EQ(CYM_OK, utils::zolm_read_json(JsonFile(), written));
  ASSERT_EQ(1u, written["clicmds"].size());
  const Json::Value& log = written["clicmds"][0];
  EXPECT_EQ("kept", log["extra"].asString());
  ASSERT_EQ(2u, log["subcmd"].size());
  // The value set after the second announcement is what gets written, and it stays an integer
  // although the argument came as text.
  EXPECT_EQ(6, log["subcmd"][0]["value"].asInt());
  EXPECT_TRUE(log["subcmd"][0]["value"].isInt());
  EXPECT_TRUE(log["subcmd"][1]["subcmd"].isNull());
  ASSERT_EQ(1u, written["showcmds"].size());
  EXPECT_EQ(1u, written["showcmds"][0]["subcmd"].size());
}

TEST_F(OAMTest, AFileWithoutShowCommandsWritesThemAsNullAndAFailedWriteIsLogged) {
  zolm_test::WriteFile(JsonFile(), R"({"clicmds": [{"cmdname": "n", "value": "", "help": "h"}]})");
  Feed(116, ModeBody(-3));
  Exec("n", Json::Value(1), {"7"});
  EXPECT_EQ(CYM_OK, m_oam->WriteConfig());
  Json::Value written;
  ASSERT_EQ(CYM_OK, utils::zolm_read_json(JsonFile(), written));
  EXPECT_TRUE(written["showcmds"].isNull());
  // The value was a string in the file, so the new one is stored as a string even though it looks
  // like a number.
  EXPECT_EQ("7", written["clicmds"][0]["value"].asString());

  // The file has to go first, since mkdir fails on a path that exists.
  ASSERT_EQ(0, unlink(JsonFile().c_str()));
  ASSERT_EQ(0, mkdir(JsonFile().c_str(), 0755));  // a folder cannot be opened for writing
  EXPECT_EQ(CYM_ERROR_FAILURE, m_oam->WriteConfig());
  rmdir(JsonFile().c_str());
}

}  // namespace
}  // namespace manager_test
