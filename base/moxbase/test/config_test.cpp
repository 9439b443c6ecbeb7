/*
 * Checks how the configuration file class parses, types, edits and saves its values. Text written
 * to a temporary folder is opened, read through getters that take a default, changed through
 * setters and saved, and the saved bytes or a second object confirm the outcome. Setters change
 * only the object in memory until SaveConfig writes the file. The last test uses the process-wide
 * instance, which it closes again at the end.
 */
#include <gtest/gtest.h>

#include <thread>

#include <sys/stat.h>

#include <string>

#include "file_content.h"
#include "moxbase/moxbase.h"
#include "testsupport.h"

namespace {

using moxbase_test::ReadAll;

// Input for the parsing test. It mixes both comment signs, uneven spacing, a repeated key, two
// sections that differ only in case, and three lines ending in CRLF whose carriage return must not
// reach the values.
const char kSample[] =
    "# service configuration\n"
    "global = top\n"
    "\n"
    "[ZOLMService]\n"
    "; the project file\n"
    "Projects = my.json\n"
    "Password =\n"
    "ZOLMSHMSize=40960\n"
    "  DiscoveryMcastAddr   =   239.1.1.1   \n"
    "dup = first\n"
    "dup = last\n"
    "\n"
    "[zolmservice]\n"
    "Projects = lower.json\n"
    "[WebServer]\r\n"
    "resource_location = ${ZOLM_ROOT}/resources/html/\r\n"
    "quoted = \"a b\" ; kept\r\n"
    "url = http://h/p?a=b\n"
    "garbage line without equals\n"
    "[Types]\n"
    "t1 = true\nt2 = YES\nt3 = On\nt4 = 1\n"
    "f1 = false\nf2 = no\nf3 = OFF\nf4 = 0\n"
    "b1 = maybe\n"
    "i1 = 42\ni2 = -7\ni3 = 0x10\ni4 = 12abc\ni5 = 99999999999\ni6 = +3\ni7 = 1.5\n";

}  // namespace

TEST(CConfigFile, MissingFileGivesDefaults) {
  zolm_test::TempDir dir;
  std::string path = dir.path() + "/conf/zolmservice.cfg";
  CConfigFile cfg;
  // Opening fails because neither folder nor file exists, yet the object remembers the path: the
  // save further down writes to it.
  EXPECT_EQ(CYM_ERROR_FAILURE, cfg.Open(path));
  EXPECT_EQ("projects.json", cfg.GetStringParam("ZOLMService", "Projects", "projects.json"));
  EXPECT_EQ(2, cfg.GetIntParam("ZOLMService", "ZOLMTransportTimeOutCounter", 2));
  EXPECT_TRUE(cfg.GetBoolParam("ZOLMService", "IsAutoConnect", true));
  EXPECT_FALSE(cfg.HasParam("ZOLMService", "Projects"));
  // Nothing changed: nothing is written.
  EXPECT_EQ(0, cfg.SaveConfig());
  EXPECT_FALSE(CYMFile::IsExist(path.c_str()));

  // A set value on a missing file is written once its folder exists.
  ASSERT_EQ(0, cfg.SetIntParam("ZOLMService", "NodeId", 7));
  EXPECT_EQ(7, cfg.GetIntParam("ZOLMService", "NodeId", 0));
  // The failed save must not drop the pending change, because the next save has to write it
  // without another setter call.
  EXPECT_EQ(CYM_ERROR_FAILURE, cfg.SaveConfig());  // no folder yet
  ASSERT_EQ(0, CYMFile::Mkdir(dir.path() + "/conf"));
  ASSERT_EQ(0, cfg.SaveConfig());
  // The section is the first thing in the file, so no blank line goes before its header.
  EXPECT_EQ("[ZOLMService]\nNodeId = 7\n", ReadAll(path));

  // Without Open there is no path to save to, but the getters still work and return the default.
  CConfigFile unopened;
  EXPECT_EQ(CYM_ERROR_NOT_INITIALIZED, unopened.SaveConfig());
  EXPECT_EQ("d", unopened.GetStringParam("a", "b", "d"));
}

TEST(CConfigFile, ValuesVerbatimEmptyVersusMissingAndTypes) {
  zolm_test::TempDir dir;
  std::string path = dir.path() + "/z.cfg";
  zolm_test::WriteFile(path, kSample);
  CConfigFile cfg;
  ASSERT_EQ(0, cfg.Open(path));
  EXPECT_EQ(path, cfg.GetPath());

  struct Text {
    const char* section;
    const char* key;
    // "<default>" marks an entry that must count as missing. It differs from an empty string, so a
    // key that is present without a value can be told apart.
    const char* want;
  } texts[] = {
      {"", "global", "top"},
      {"ZOLMService", "Projects", "my.json"},
      {"ZOLMService", "Password", ""},  // present and empty: not the default
      {"ZOLMService", "ZOLMSHMSize", "40960"},
      {"ZOLMService", "DiscoveryMcastAddr", "239.1.1.1"},
      {"ZOLMService", "dup", "last"},
      {"zolmservice", "Projects", "lower.json"},  // sections are case-sensitive
      {"ZOLMService", "projects", "<default>"},   // so are keys
      {"WebServer", "resource_location", "${ZOLM_ROOT}/resources/html/"},
      {"WebServer", "quoted", "\"a b\" ; kept"},
      {"WebServer", "url", "http://h/p?a=b"},
      {"WebServer", "garbage line without equals", "<default>"},
      {"NoSuchSection", "Projects", "<default>"},
  };
  for (const Text& t : texts)
    EXPECT_EQ(t.want, cfg.GetStringParam(t.section, t.key, "<default>")) << t.section << "/" << t.key;

  for (const char* k : {"t1", "t2", "t3", "t4"}) EXPECT_TRUE(cfg.GetBoolParam("Types", k, false)) << k;
  for (const char* k : {"f1", "f2", "f3", "f4"}) EXPECT_FALSE(cfg.GetBoolParam("Types", k, true)) << k;
  // "maybe" is no known boolean word. Asking with both defaults shows that the default comes back,
  // not a fixed true or false.
  EXPECT_TRUE(cfg.GetBoolParam("Types", "b1", true));
  EXPECT_FALSE(cfg.GetBoolParam("Types", "b1", false));
  EXPECT_TRUE(cfg.GetBoolParam("ZOLMService", "Password", true));  // empty: default

  struct Int {
    const char* key;
    int want;
  } ints[] = {{"i1", 42}, {"i2", -7}, {"i3", 16}, {"i4", -1}, {"i5", -1}, {"i6", 3}, {"i7", -1}, {"none", -1}};
  // The default is -1. Hexadecimal is accepted, so 0x10 gives 16. Trailing letters, a fraction and
  // 99999999999, which exceeds a 32-bit int, give the default instead of a shortened number.
  for (const Int& i : ints) EXPECT_EQ(i.want, cfg.GetIntParam("Types", i.key, -1)) << i.key;

  // Close forgets everything.
  EXPECT_EQ(0, cfg.Close());
  EXPECT_EQ("<default>", cfg.GetStringParam("ZOLMService", "Projects", "<default>"));
  EXPECT_EQ("", cfg.GetPath());
}

TEST(CConfigFile, SaveRoundTripKeepsCommentsAndOrder) {
  zolm_test::TempDir dir;
  std::string path = dir.path() + "/z.cfg";
  zolm_test::WriteFile(path,
                       "# head comment\n"
                       "[A]\n"
                       "; about x\n"
                       "x = 1\n"
                       "empty =\n"
                       "\n"
                       "# between sections\n"
                       "[B]\n"
                       "y=2\n");
  // An unusual mode, so that the check after saving shows that the permissions of the file survive
  // the rewrite.
  ASSERT_EQ(0, chmod(path.c_str(), 0640));
  CConfigFile cfg;
  ASSERT_EQ(0, cfg.Open(path));
  EXPECT_EQ(0, cfg.SetStringParam("A", "x", "10"));
  EXPECT_EQ(0, cfg.SetStringParam("A", "empty", "now set"));
  // A new key goes after the last key of its section and before the blank line, so the comment
  // introducing [B] stays next to [B].
  EXPECT_EQ(0, cfg.SetIntParam("A", "added", -3));
  // The line was "y=2" without spaces and keeps that form as "y=${HOME}". The variable is stored
  // as text and not expanded.
  EXPECT_EQ(0, cfg.SetStringParam("B", "y", "${HOME}"));
  // Section C does not exist yet; it is added at the end of the file after a blank line.
  EXPECT_EQ(0, cfg.SetBoolParam("C", "flag", true));
  // The empty section name means the keys before the first header, so this line lands above [A]
  // but below the head comment.
  EXPECT_EQ(0, cfg.SetStringParam("", "top", "t"));
  // Names and values that would break the line structure are refused.
  EXPECT_EQ(CYM_ERROR_INVALID_ARG, cfg.SetStringParam("A", "bad\nkey", "v"));
  // Written out, this would read back as key "k" with a value starting with "v". Likewise "#k"
  // would become a comment, and "S]" would end its header too early.
  EXPECT_EQ(CYM_ERROR_INVALID_ARG, cfg.SetStringParam("A", "k=v", "v"));
  EXPECT_EQ(CYM_ERROR_INVALID_ARG, cfg.SetStringParam("A", "", "v"));
  EXPECT_EQ(CYM_ERROR_INVALID_ARG, cfg.SetStringParam("A", "#k", "v"));
  EXPECT_EQ(CYM_ERROR_INVALID_ARG, cfg.SetStringParam("S]", "k", "v"));
  // The line break would turn the rest of the value into a section header of its own.
  EXPECT_EQ(CYM_ERROR_INVALID_ARG, cfg.SetStringParam("A", "k", "v\n[Evil]"));
  ASSERT_EQ(0, cfg.SaveConfig());

  EXPECT_EQ(
      "# head comment\n"
      "top = t\n"
      "[A]\n"
      "; about x\n"
      "x = 10\n"
      "empty = now set\n"
      "added = -3\n"
      "\n"
      "# between sections\n"
      "[B]\n"
      "y=${HOME}\n"
      "\n"
      "[C]\n"
      "flag = true\n",
      ReadAll(path));
  struct stat st;
  ASSERT_EQ(0, stat(path.c_str(), &st));
  EXPECT_EQ(0640u, st.st_mode & 0777);

  // A fresh object reads only what reached the disk, so these checks do not depend on values still
  // held by the first one.
  CConfigFile again;
  ASSERT_EQ(0, again.Open(path));
  EXPECT_EQ(10, again.GetIntParam("A", "x", 0));
  EXPECT_EQ("now set", again.GetStringParam("A", "empty", "d"));
  EXPECT_EQ(-3, again.GetIntParam("A", "added", 0));
  EXPECT_EQ("${HOME}", again.GetStringParam("B", "y", ""));
  EXPECT_TRUE(again.GetBoolParam("C", "flag", false));
  EXPECT_EQ("t", again.GetStringParam("", "top", ""));
}

TEST(CConfigFile, InstanceIsOneObject) {
  zolm_test::TempDir dir;
  std::string path = dir.path() + "/z.cfg";
  zolm_test::WriteFile(path, "[S]\nk = v\n");
  // The object made here is the one another thread reaches.
  CConfigFile* here = CConfigFile::Instance();
  CConfigFile* there = nullptr;
  // The join ends the other thread before "there" is read, so the comparison needs no lock.
  std::thread([&] { there = CConfigFile::Instance(); }).join();
  ASSERT_NE(nullptr, here);
  ASSERT_EQ(here, there);
  ASSERT_EQ(0, CConfigFile::Instance()->Open(path));
  EXPECT_EQ("v", CConfigFile::Instance()->GetStringParam("S", "k", ""));
  // The instance outlives this test; closing it keeps the path and values from reaching later
  // users in the same process.
  CConfigFile::Instance()->Close();
}
