/*
 * Exercises the zolm::utils helpers with Google Test: root folders, endpoint file names, packed
 * number pairs, text and JSON handling, and the choice of a local address. The folder and endpoint
 * helpers follow the ZOLM_ROOT environment variable, so a case first puts a temporary folder in
 * force and then compares results with paths built from it. Environment variables belong to the
 * whole process, so a case has to set or clear what it depends on. Failing calls are checked for
 * their return code and also for leaving output arguments untouched.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "ZOLMUtils.h"
#include "testsupport.h"

using namespace zolm::utils;
namespace fs = std::filesystem;

namespace {

// Resolves symbolic links and ".." so that expected paths match helpers that return the resolved
// root, even when the temporary folder is itself reached through a link. fs::canonical throws if
// the path does not exist.
std::string RealDir(const std::string& path) {
  std::string real = fs::canonical(path).string();
  return real;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The attribute makes the compiler check the arguments against the format string, counting
// parameters from 1. It sits on a separate declaration because GCC rejects it in this position on
// a definition.
CYMString Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
CYMString Format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  CYMString out = VAToString(format, args);
  va_end(args);
  return out;
}

int Count(const char* format, ...) __attribute__((format(printf, 1, 2)));
int Count(const char* format, ...) {
  va_list args;
  va_start(args, format);
  // The list is used for a single call between va_start and va_end, since a va_list that a callee
  // has walked through cannot be read again.
  int n = c_vscprintf(format, args);
  va_end(args);
  return n;
}

}  // namespace

TEST(ZOLMRoot, FoldersDerivedFromTheRoot) {
  zolm_test::TempRoot root;
  const std::string real = RealDir(root.path());
  // A root written with ".." and a trailing "/": resolved for root, system
  // and bin, kept as written for libs, logs and config.
  const std::string written = root.path() + "/bin/../";
  setenv("ZOLM_ROOT", written.c_str(), 1);

  EXPECT_EQ(real, GetZOLMRoot());
  EXPECT_EQ(real + "/system", GetZOLMRootSystem());
  EXPECT_EQ(real + "/bin", GetZOLMRootBin());
  // The written root already ends in "/", so the expected text holds "/bin/..//libs": the folder
  // name is appended to the raw value with no tidying.
  EXPECT_EQ(written + "/libs", GetZOLMRootlibs());
  EXPECT_EQ(written + "/logs", GetZOLMRootLogs());
  EXPECT_EQ(written + "/config", GetZOLMRootConfig());
  EXPECT_EQ(0, ZOLMLibInit());
  EXPECT_EQ(0, ZOLMLibInit());  // again, in full
  // The shared-memory IPC manager works below the root's system folder.
  EXPECT_EQ(real + "/system/", qmemipc::CYMShmIPCManager::Instance()->GetShmIPCSystemDir());
  EXPECT_EQ(0, ZOLMLibUnInit());
}

// Needs a process without a network thread, and ends the one it starts
// (the managers keep the network thread they first saw): in a process of its
// own.
TEST(ZOLMLinks, ShmIPCHashKeyAndManagerFactories) {
  if (zolm_test::RerunInFreshProcess()) return;
  // The first number fills the low 16 bits and the second the high ones: 1 * 65536 + 3 = 65539.
  EXPECT_EQ(65539u, GetHashKey(qmemipc::CYMShmIPCAddr(3, 1)));
  // Without a network thread every factory answers the managers' 10001.
  CYMThreadManager::Instance()->Init();
  CYMAutoPtr<qpipe::IYMIPCConnector> connector;
  CYMAutoPtr<qpipe::IYMIPCAcceptor> acceptor;
  CYMAutoPtr<qmemipc::IYMShmIPCConnector> shmConnector;
  CYMAutoPtr<qmemipc::IYMShmIPCAcceptor> shmAcceptor;
  EXPECT_EQ(CYM_ERROR_FAILURE, CreateIPCClient(connector));
  EXPECT_EQ(CYM_ERROR_FAILURE, CreateIPCServer(acceptor));
  EXPECT_EQ(CYM_ERROR_FAILURE, CreateShmIPCClient(shmConnector));
  EXPECT_EQ(CYM_ERROR_FAILURE, CreateShmIPCServer(shmAcceptor));

  CYMThread* net = nullptr;
  // The same factories that failed above succeed once a network thread exists and runs, so
  // creation and start both come before the next calls.
  ASSERT_EQ(0, CYMThreadManager::Instance()->CreateReactorThread(CYM_THREAD_NETWORK, 4, net));
  ASSERT_EQ(0, net->Start());
  EXPECT_EQ(0, CreateIPCClient(connector));  // a proxy for the calling thread
  EXPECT_TRUE(connector);
  EXPECT_EQ(0, CreateShmIPCServer(shmAcceptor));
  EXPECT_TRUE(shmAcceptor);
  // Both references are dropped while the network thread still exists, and the calling thread's
  // loop is then pumped for 50 ms, so that clean-up is finished before DestroyThread.
  connector = nullptr;
  shmAcceptor = nullptr;
  zolm_test::PumpUntil([] { return false; }, 50);  // deferred deletes run
  CYMThreadManager::Instance()->DestroyThread(net);
}

TEST(ZOLMRoot, WithoutAUsableRootEverythingFails) {
  CYMIPCAddr untouched("/tmp/keep");
  // The cast is needed for the braced list to have one element type; a bare nullptr next to string
  // literals would not deduce.
  for (const char* value : {static_cast<const char*>(nullptr), "", "/nonexistent/zolm-root"}) {
    if (value) {
      setenv("ZOLM_ROOT", value, 1);
    } else {
      unsetenv("ZOLM_ROOT");
    }
    SCOPED_TRACE(value ? value : "(unset)");
    EXPECT_EQ("", GetZOLMRoot());
    EXPECT_EQ("", GetZOLMRootSystem());
    EXPECT_EQ("", GetZOLMRootBin());
    EXPECT_EQ(CYM_ERROR_FAILURE, ZOLMLibInit());
    // A fresh copy each round, so a write by a failing call shows up in the comparison below.
    CYMIPCAddr addr = untouched;
    EXPECT_EQ(CYM_ERROR_FAILURE, ZOLMCreateIPCAddr(5, 3, addr));
    EXPECT_EQ(untouched, addr);
  }
  // The loop ends with a path still in the variable. It is cleared first because the logs folder
  // is built from the written value, without resolving it.
  unsetenv("ZOLM_ROOT");
  EXPECT_EQ("", GetZOLMRootLogs());

  // A root without its system folder cannot be initialised.
  zolm_test::TempDir bare;
  setenv("ZOLM_ROOT", bare.path().c_str(), 1);
  EXPECT_EQ(CYM_ERROR_FAILURE, ZOLMLibInit());
  unsetenv("ZOLM_ROOT");
}

TEST(ZOLMIPCAddr, EndpointFilesRoundTrip) {
  // No setenv is needed here: TempRoot's folder is already the root in force, as the expected
  // paths below show.
  zolm_test::TempRoot root;
  const std::string system = RealDir(root.path()) + "/system";

  CYMIPCAddr addr;
  // The file is named second number, underscore, first number, so (5, 3) becomes "3_5", and
  // reading it back returns 5 and 3 in the original argument order.
  ASSERT_EQ(0, ZOLMCreateIPCAddr(5, 3, addr));
  EXPECT_EQ(system + "/zolm/ipc/3_5", addr.GetPath());
  EXPECT_TRUE(fs::is_directory(system + "/zolm/ipc"));

  uint16_t a = 0;
  uint16_t b = 0;
  ASSERT_EQ(0, ZOLMFromIPCAddr(a, b, addr));
  EXPECT_EQ(5, a);
  EXPECT_EQ(3, b);
  // Second number low, first high: the jno / service pair as MakeJno puts it.
  EXPECT_EQ(MakeJno(3, 5), GetHashKey(addr));

  // The largest and smallest 16-bit values must both survive the trip through the file name.
  ASSERT_EQ(0, ZOLMCreateIPCAddr(65535, 0, addr));
  ASSERT_EQ(0, ZOLMFromIPCAddr(a, b, addr));
  EXPECT_EQ(65535, a);
  EXPECT_EQ(0, b);

  // The same file reached through a link in its path still reads back.
  fs::create_directory_symlink(system, root.path() + "/syslink");
  // Nothing in this case makes an endpoint 12_34, so the name alone supplies the numbers: 34 goes
  // to the first output and 12 to the second.
  ASSERT_EQ(0, ZOLMFromIPCAddr(a, b, CYMIPCAddr((root.path() + "/syslink/zolm/ipc/12_34").c_str())));
  EXPECT_EQ(34, a);
  EXPECT_EQ(12, b);
}

TEST(ZOLMIPCAddr, PathsThatAreNoEndpointFile) {
  zolm_test::TempRoot root;
  const std::string dir = RealDir(root.path()) + "/system/zolm/ipc/";
  CYMIPCAddr made;
  // With the endpoint folder in place, the names below fail on their own account and not because
  // the folder is absent.
  ASSERT_EQ(0, ZOLMCreateIPCAddr(1, 2, made));  // creates the folder

  // The bad names cover a foreign folder, the folder itself, letters, a missing second number,
  // trailing text, 70000 (above the 16-bit limit of 65535) and a negative number.
  for (const std::string& path : {std::string("/tmp/elsewhere/long/enough/path/3_5"), dir, dir + "x_y",
                                  dir + "3", dir + "3_5_extra", dir + "70000_1", dir + "-1_2", std::string()}) {
    SCOPED_TRACE(path);
    // Distinct nonzero start values reveal a partial write, such as the first number being stored
    // before the second is rejected.
    uint16_t a = 11;
    uint16_t b = 22;
    EXPECT_EQ(CYM_ERROR_FAILURE, ZOLMFromIPCAddr(a, b, CYMIPCAddr(path.c_str())));
    EXPECT_EQ(11, a);
    EXPECT_EQ(22, b);
    EXPECT_EQ(0u, GetHashKey(CYMIPCAddr(path.c_str())));
  }
  EXPECT_EQ(0u, GetHashKey(CYMInetAddr("10.0.0.1:80")));
}

TEST(ZOLMIPCAddr, PathTooLongForALocalSocketFails) {
  zolm_test::TempDir base;
  // Linux allows 108 bytes for a local socket path. The 100 letters plus the 20 characters of
  // "/system/zolm/ipc/3_5" exceed that whatever the base folder is.
  const std::string longRoot = base.path() + "/" + std::string(100, 'r');
  // The system folder exists, which leaves the path length as the reason for the failure.
  fs::create_directories(longRoot + "/system");
  setenv("ZOLM_ROOT", longRoot.c_str(), 1);
  CYMIPCAddr addr("/tmp/keep");
  EXPECT_EQ(CYM_ERROR_FAILURE, ZOLMCreateIPCAddr(5, 3, addr));
  EXPECT_EQ("/tmp/keep", addr.GetPath());
  unsetenv("ZOLM_ROOT");
}

TEST(ZOLMJno, PacksLowAndHigh) {
  // The second argument is shifted up by 16 bits: 2 * 65536 + 1 = 131073. FromJno below splits the
  // same number back into 1 and 2.
  EXPECT_EQ(131073u, MakeJno(1, 2));
  EXPECT_EQ(0xFFFFFFFFu, MakeJno(0xFFFF, 0xFFFF));
  uint16_t low = 0;
  uint16_t high = 0;
  FromJno(131073, low, high);
  EXPECT_EQ(1, low);
  EXPECT_EQ(2, high);
}

TEST(ZOLMText, EnvironmentReferences) {
  setenv("ZOLM_TEST_V", "abc", 1);
  unsetenv("ZOLM_TEST_UNSET");
  // A reference needs both braces; with one missing the text comes back unchanged. Otherwise
  // everything up to and including "}" gives way to the variable's value, prefix included:
  // "x{ZOLM_TEST_V}y" loses its "x" and becomes "abcy". An unset variable contributes nothing.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"plain/text", "plain/text"},   {"only{open", "only{open"},  {"only}close", "only}close"},
      {"}{", ""},                     {"x{ZOLM_TEST_V}y", "abcy"}, {"${ZOLM_TEST_V}/lib", "abc/lib"},
      {"${ZOLM_TEST_UNSET}/lib", "/lib"}, {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(c.out, GetEnvToString(c.in)) << c.in;
}

TEST(ZOLMText, FormattingHelpers) {
  EXPECT_EQ("7-abc-%", Format("%d-%s-%%", 7, "abc"));
  // The count leaves out the terminating null: "7-abc-%" has 7 characters.
  EXPECT_EQ(7, Count("%d-%s-%%", 7, "abc"));
  // A 5000-character result must come back whole, so the formatter cannot cut text at a small
  // fixed buffer.
  const std::string big(5000, 'q');
  EXPECT_EQ(big, Format("%s", big.c_str()));
  EXPECT_EQ("", Format("%s", ""));
}

// A new folder goes after the existing ones, separated by a colon, and stands alone when there are
// none. The variable keeps its last value for the rest of the process.
TEST(ZOLMText, LibrarySearchPathGrows) {
  unsetenv("LD_LIBRARY_PATH");
  EXPECT_EQ(0, SetLDLibraryPath("/a"));
  EXPECT_STREQ("/a", getenv("LD_LIBRARY_PATH"));
  EXPECT_EQ(0, SetLDLibraryPath("/b"));
  EXPECT_STREQ("/a:/b", getenv("LD_LIBRARY_PATH"));
  setenv("LD_LIBRARY_PATH", "", 1);
  EXPECT_EQ(0, SetLDLibraryPath("/c"));
  EXPECT_STREQ("/c", getenv("LD_LIBRARY_PATH"));
}

TEST(ZOLMJsonFile, WriteThenReadBack) {
  zolm_test::TempDir dir;
  const std::string path = dir.path() + "/apps.json";
  Json::Value value;
  value["name"] = "zolm";
  value["list"].append(1);
  value["list"].append("two");
  value["nested"]["flag"] = true;
  ASSERT_EQ(0, zolm_write_json(path, value));
  EXPECT_NE(std::string::npos, ReadAll(path).find("\n"));  // styled, not one line

  Json::Value back;
  ASSERT_EQ(0, zolm_read_json(path, back));
  EXPECT_EQ(value, back);

  // Truncated on rewrite.
  ASSERT_EQ(0, zolm_write_json(path, Json::Value(5)));
  // The variable still holds the object from the first read, so this also shows that a successful
  // read replaces the old value entirely.
  ASSERT_EQ(0, zolm_read_json(path, back));
  EXPECT_EQ(Json::Value(5), back);
}

// The writer and reader each thread keeps give the bytes and values of the
// library's own per-call forms, one value after another: nothing of an
// earlier value (its comments, indentation, a failed parse) carries over.
TEST(ZOLMJsonText, StyledTextAndParsingMatchTheLibraryAcrossCalls) {
  // Order matters in this list: plain values follow commented ones, so that state left in a reused
  // writer would show up in the next text.
  std::vector<Json::Value> values;
  Json::Value process;
  process["pid"] = 4711;
  process["pno"] = 100;
  process["bootflag"] = 1;
  process["processname"] = "attach \"bench\"\n\xc3\xa9";
  values.push_back(process);
  Json::Value nested;
  nested["list"].append(Json::Value(Json::arrayValue));
  nested["list"].append(Json::Value(Json::objectValue));
  nested["list"].append(-1.5);
  nested["deep"]["a"]["b"] = Json::Value::null;
  nested["long"] = std::string(300, 'x');
  values.push_back(nested);
  Json::Value commented(7);
  commented.setComment(std::string("// before"), Json::commentBefore);
  values.push_back(commented);
  Json::Value inner;
  inner["k"] = "v";
  inner["k"].setComment(std::string("// after"), Json::commentAfterOnSameLine);
  values.push_back(inner);
  values.push_back(Json::Value("plain"));
  values.push_back(process);  // after the comments: none left over
  // Objects of strings, and the near cases that are not.
  values.push_back(Json::Value(Json::objectValue));
  Json::Value params(Json::objectValue);
  params["AutoRestart"] = "Enable";
  // Quote, backslash, control characters and multi-byte UTF-8 each take their own route through
  // string escaping; the key below puts the same demands on member names.
  params["Title"] = "quote\" back\\ tab\t nl\n ctl\x01 \xc3\xa9\xe2\x82\xac";
  params["key \"odd\"\t\xc3\xa9"] = "";
  params["a"] = "first in order";
  // Members are written in byte order of their keys, not in order of insertion, so "B" (0x42)
  // comes before "a" (0x61).
  params["B"] = "upper case sorts first";
  values.push_back(params);
  Json::Value nul = params;
  // The explicit length of 8 keeps the text beyond the embedded null; without it the string would
  // end at "cut". The key further down needs its length of 4 for the same reason.
  nul["nul"] = std::string("cut\0here", 8);
  values.push_back(nul);
  Json::Value nulKey = params;
  nulKey[std::string("k\0ey", 4)] = "v";
  values.push_back(nulKey);
  Json::Value mixed = params;
  mixed["number"] = 5;
  values.push_back(mixed);
  Json::Value commentedMember = params;
  commentedMember["Title"].setComment(std::string("// why"), Json::commentBefore);
  values.push_back(commentedMember);
  Json::Value commentedObject = params;
  commentedObject.setComment(std::string("// params"), Json::commentAfter);
  values.push_back(commentedObject);
  values.push_back(params);

  // The second round begins right after the failed parses below, so its first values would expose
  // anything those left in the reader.
  for (int round = 0; round < 2; ++round) {
    for (const Json::Value& v : values) {
      const std::string text = zolm_styled_json(v);
      EXPECT_EQ(v.toStyledString(), text);
      Json::Value back;
      std::string errors;
      ASSERT_TRUE(zolm_parse_json(text.data(), text.data() + text.size(), back, &errors)) << errors;
      // Value equality in jsoncpp ignores comments, so only the text comparison above covers them.
      EXPECT_EQ(v, back);
    }
    const std::string bad = "{ \"a\" : ";
    Json::Value out;
    std::string errors;
    EXPECT_FALSE(zolm_parse_json(bad.data(), bad.data() + bad.size(), out, &errors));
    EXPECT_FALSE(errors.empty());
    EXPECT_FALSE(zolm_parse_json(bad.data(), bad.data() + bad.size(), out));  // no error text asked for
  }
  // Each thread has its own writer and reader.
  std::vector<std::thread> threads;
  // Workers only count mismatches, and the main thread asserts on the total after joining them.
  // The counter is atomic because four threads may raise it at once.
  std::atomic<int> mismatches{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        // The list has 14 values, so 200 steps give each thread fourteen full passes and four more
        // values.
        const Json::Value& v = values[static_cast<size_t>(i) % values.size()];
        const std::string text = zolm_styled_json(v);
        Json::Value back;
        if (text != v.toStyledString() || !zolm_parse_json(text.data(), text.data() + text.size(), back) ||
            back != v)
          ++mismatches;
      }
    });
  }
  // Joining here also keeps the list and the counter alive for as long as the threads use them by
  // reference.
  for (auto& t : threads) t.join();
  EXPECT_EQ(0, mismatches.load());
}

TEST(ZOLMJsonFile, CommentsAreAllowed) {
  zolm_test::TempDir dir;
  const std::string path = dir.path() + "/c.json";
  zolm_test::WriteFile(path, "// deployment\n{ \"a\" : 1 /* one */ }\n");
  Json::Value value;
  ASSERT_EQ(0, zolm_read_json(path, value));
  EXPECT_EQ(1, value["a"].asInt());
}

TEST(ZOLMJsonFile, FailuresLeaveTheValueAlone) {
  zolm_test::TempDir dir;
  zolm_test::WriteFile(dir.path() + "/bad.json", "{ \"a\" : ");
  // Nesting of 100000 levels is far beyond jsoncpp's default limit of 1000, past which its reader
  // throws; the caller must still get an ordinary error code.
  zolm_test::WriteFile(dir.path() + "/deep.json", std::string(100000, '['));
  for (const std::string& path :
       {dir.path() + "/missing.json", dir.path() + "/bad.json", dir.path() + "/deep.json", dir.path()}) {
    SCOPED_TRACE(path);
    Json::Value value("kept");
    EXPECT_EQ(CYM_ERROR_FAILURE, zolm_read_json(path, value));
    EXPECT_EQ("kept", value.asString());
  }

  // Capturing has to start before the call. The parent folders do not exist and the writer does
  // not create them, so opening the file fails.
  zolm_test::CaptureStderr();
  EXPECT_EQ(CYM_ERROR_FAILURE, zolm_write_json(dir.path() + "/no/such/folder/x.json", Json::Value(1)));
  EXPECT_EQ("stdout open failed\n", zolm_test::GetCapturedStderr());
}

// The answer is the address this host would use to reach the peer, in the peer's own family. IPv6
// input needs brackets to set the port apart, while the display name has none.
TEST(ZOLMLocalIP, AddressTowardsALoopbackPeer) {
  EXPECT_EQ("127.0.0.1", GetLocalIPAddr(CYMInetAddr("127.0.0.1:9")).GetIpDisplayName());
  EXPECT_EQ("::1", GetLocalIPAddr(CYMInetAddr("[::1]:9")).GetIpDisplayName());
}
