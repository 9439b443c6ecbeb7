/*
 * Covers the service objects around the value types: state objects with output parameters, a log,
 * a timer and file access. State tests follow parameters in from direct calls and events and back
 * out by name. Log and file tests work in a temporary folder and compare the bytes that reach
 * standard output or disk. Timer tests first call the expiry handler directly for exact counters,
 * then run it on the scheduling thread.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "datatype_kinds.h"
#include "markvm/FileObject.h"
#include "markvm/LogObject.h"
#include "testsupport.h"

using namespace markvm_test;

namespace {

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened also gives "", so
// a test for an empty file has to check its existence separately.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Collects trace lines for as long as it lives. The callback holds a pointer to this object, so
// the destructor must unhook it before the list of lines goes away. The trace level stays at 9
// afterwards.
class TraceCapture {
 public:
  TraceCapture() {
    IYMTraceManager::Instance()->SetLevel(9);
    IYMTraceManager::Instance()->SetCapture([this](int, const std::string& line) { lines.push_back(line); });
  }
  ~TraceCapture() { IYMTraceManager::Instance()->SetCapture(nullptr); }
  // Counts the lines that contain the text, not its occurrences, so a line holding it twice adds
  // one.
  int Count(const std::string& text) const {
    int n = 0;
    for (const auto& line : lines) n += line.find(text) != std::string::npos;
    return n;
  }
  std::vector<std::string> lines;
};

// Whether `text` is `shape` with each "N" a digit.
bool HasShape(const std::string& text, const std::string& shape) {
  if (text.size() != shape.size()) return false;
  for (size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == 'N' ? !isdigit(static_cast<unsigned char>(text[i])) : text[i] != shape[i]) return false;
  }
  return true;
}

// Ends with a space so that a test can append the expected message directly.
const std::string kPrefix = "[NN/NN/NNNN NN:NN:NN.NNN] ";

}  // namespace

// ---- state objects

TEST(StateObjectTest, OutputParametersAndTheirConventions) {
  CKindsEngine engine;
  CApplication state(&engine);
  CDataTypeParams* params = nullptr;
  EXPECT_EQ(CYM_OK, state.GetOutputParams(&params));
  ASSERT_NE(nullptr, params);
  EXPECT_EQ("outputparams", params->get_name());

  EXPECT_EQ(CYM_OK, state.WriteOutputSuccess(nullptr));
  // By this convention "0" means success and "1" failure, both as text; a null description falls
  // back to "Success" or "Failure".
  EXPECT_EQ("0", params->getValue("result"));
  EXPECT_EQ("Success", params->getValue("desc"));
  EXPECT_EQ(CYM_OK, state.WriteOutputFailure("disk full"));
  EXPECT_EQ("1", params->getValue("result"));
  EXPECT_EQ("disk full", params->getValue("desc"));
  state.WriteOutputFailure(nullptr);
  EXPECT_EQ("Failure", params->getValue("desc"));

  // A deliberately wrong but non-null pointer, never dereferenced, so that the null check proves
  // GetParam clears its output when the name is unknown.
  CDataTypeBase* value = reinterpret_cast<CDataTypeBase*>(&state);
  EXPECT_EQ(CYM_ERROR_NAME_NOT_FOUND, state.GetParam("never", &value));
  EXPECT_EQ(nullptr, value);
  auto* number = engine.Make<CDataTypeLong>(OBJ_LONG);
  EXPECT_EQ(CYM_OK, state.SetParam("n", number));
  EXPECT_EQ(CYM_OK, state.GetParam("n", &value));
  // The same address comes back: the state stores the object it is given rather than a copy.
  EXPECT_EQ(number, value);
  const size_t live = engine.LiveCount();
  state.AddOutputParam("n", engine.Make<CDataTypeLong>(OBJ_LONG));  // the old one goes back
  // One object was made and the replaced one returned, so the count is unchanged. The earlier
  // pointer to the number must not be used from here on.
  EXPECT_EQ(live, engine.LiveCount());
  EXPECT_EQ(CYM_OK, state.DeleteParam("n"));
  EXPECT_EQ(CYM_ERROR_FAILURE, state.DeleteParam("n"));
  EXPECT_EQ(CYM_OK, state.ResetOutputParams());
  // The pointer obtained at the start still works after the reset, which empties the set without
  // replacing it.
  EXPECT_EQ(0u, params->getCount());
}

TEST(StateObjectTest, RefreshByEventCopiesTheEventParameters) {
  CKindsEngine engine;
  CStateObject state(&engine);
  state.AddOutputParam("old", CYMString("1"));

  CXmlEvent empty(&engine);
  // An event without parameters, like a null one, succeeds and leaves the existing output alone
  // rather than clearing it.
  EXPECT_EQ(CYM_OK, state.RefreshByEvent(&empty));
  EXPECT_EQ(CYM_OK, state.RefreshByEvent(nullptr));
  EXPECT_EQ("1", state.GetOutputParams().getValue("old"));

  CXmlEvent event(&engine);
  event.SetParam("a", "x");
  event.SetParam("b", "y");
  EXPECT_EQ(CYM_OK, state.RefreshByEvent(&event));
  // The event's parameters replace the old ones instead of being merged, otherwise the count would
  // be 3.
  EXPECT_EQ(2u, state.GetOutputParams().getCount());
  EXPECT_EQ("x", state.GetOutputParams().getValue("a"));
  EXPECT_EQ("", state.GetOutputParams().getValue("old"));
}

TEST(StateObjectTest, GetTimeIsTheLocalTimeInFifteenCharacters) {
  CYMString now;
  EXPECT_EQ(CYM_OK, CApplication::GetTime(now));
  // Eight digits, a dash and six digits make up the 15 characters.
  EXPECT_TRUE(HasShape(now, "NNNNNNNN-NNNNNN")) << now;
}

// ---- log object

TEST(LogObjectTest, AFreshLogWritesPrefixedLinesToStandardOutputOnly) {
  zolm_test::TempDir home;
  CLogObject log(home.path());
  EXPECT_EQ(0, log.get_level());
  EXPECT_EQ("stdout", log.get_dest());
  EXPECT_EQ(CLogObject::kDefaultMaxSize, log.get_maxsize());
  zolm_test::CaptureStdout();
  EXPECT_EQ(CYM_OK, log.LogTrace("hello", 0));
  const std::string out = zolm_test::GetCapturedStdout();
  EXPECT_TRUE(HasShape(out, kPrefix + "hello\n")) << out;
  // Logging to standard output alone must leave no trace on disk, not even the folder for log
  // files.
  EXPECT_FALSE(CYMFile::IsExist((home.path() + "/logs").c_str()));
  EXPECT_EQ("", log.GetFilePath());
}

TEST(LogObjectTest, LevelsDestinationsAndPrefix) {
  zolm_test::TempDir home;
  CYMFile::Mkdir(home.path() + "/logs");
  CLogObject log(home.path());
  log.set_dest("file");
  log.set_filename("script.log");
  EXPECT_TRUE(log.IsToStdout());
  EXPECT_TRUE(log.IsToFile());
  // The level is a minimum: messages below 3 are dropped, and 3 itself is kept.
  log.set_level(3);
  EXPECT_FALSE(log.IsLogged(2));
  EXPECT_TRUE(log.IsLogged(3));

  zolm_test::CaptureStdout();
  log.LogTrace("dropped", 2);
  log.LogTrace("kept", 3);
  log.set_logtime(false);
  log.LogTrace("plain", 4);
  // Turning the log off overrides the level, so even a message at 9 is lost.
  log.set_logturnoff(true);
  log.LogTrace("off", 9);
  const std::string out = zolm_test::GetCapturedStdout();
  const std::string file = ReadAll(home.path() + "/logs/script.log");
  // Four messages went in and two come out: "kept" with its time prefix and "plain" without, since
  // the time was switched off in between. Both destinations receive the same lines.
  const std::string expected = kPrefix + "kept\nplain\n";
  EXPECT_TRUE(HasShape(out, expected)) << out;
  EXPECT_TRUE(HasShape(file, expected)) << file;
  EXPECT_EQ("plain", log.FormatLine("plain"));

  // Only the named destinations count; the list always turns stdout on.
  log.set_dest("stdlog|bogus");
  EXPECT_TRUE(log.IsToStdout());
  EXPECT_TRUE(log.IsToSyslog());
  EXPECT_FALSE(log.IsToFile());
  EXPECT_EQ("stdlog|bogus", log.get_dest());
}

TEST(LogObjectTest, TheFileStartsAfreshAtItsSizeLimit) {
  zolm_test::TempDir home;
  const std::string path = home.path() + "/logs/limit.log";
  // The file is filled to exactly the limit set below, which shows that reaching the limit is
  // enough to start afresh; exceeding it is not required.
  zolm_test::WriteFile(path, std::string(100, 'o'));
  CLogObject log(home.path());
  log.set_dest("stdout|file");
  log.set_filename("limit.log");
  log.set_maxsize(100);
  log.set_logtime(false);
  zolm_test::CaptureStdout();
  log.LogTrace("first", 0);
  // The 100 old bytes are gone and 6 remain, so the next message is well below the limit.
  EXPECT_EQ("first\n", ReadAll(path));
  log.LogTrace("second", 0);  // below the limit: appended
  EXPECT_EQ("first\nsecond\n", ReadAll(path));
  // Ends the capture; the text is not needed because the file was compared instead.
  zolm_test::GetCapturedStdout();

  // Without a home no file is written.
  CLogObject homeless;
  homeless.set_dest("file");
  homeless.set_filename("limit.log");
  EXPECT_EQ("", homeless.GetFilePath());
}

// ---- timer object

TEST(TimerObjectTest, EachExpiryRaisesTheNamedEventWithItsCounters) {
  CKindsEngine engine;
  auto* timer = engine.Make<CTimerObject>(OBJ_TIMEROBJ);
  ASSERT_NE(nullptr, timer);
  EXPECT_EQ("timerobject", timer->GetTypeName());
  EXPECT_EQ(OBJ_TIMEROBJ, timer->getObjType());
  CDataTypeString classObject(&engine);
  timer->ConsturctTimerObject("tick", 12, 250);
  timer->SetClassObject(&classObject);
  // Calling the handler directly needs no thread or waiting, so the number of events is exact.
  for (int i = 0; i < 3; ++i) timer->OnTimer(nullptr);

  ASSERT_EQ(3u, engine.Events().size());
  // Each expiry acquires and releases once; unequal numbers would mean a hold that is never given
  // back.
  EXPECT_EQ(3, engine.Acquired());
  EXPECT_EQ(3, engine.Released());
  const CXmlEvent* second = engine.Events()[1];
  const CXmlEvent* third = engine.Events()[2];
  EXPECT_EQ("tick", third->GetName());
  uint64_t session = 0;
  third->GetSessionID(session);
  EXPECT_EQ(12u, session);
  EXPECT_EQ(&classObject, third->GetClassObject());
  EXPECT_EQ("250", third->GetParams().GetParam("timeoutvalue"));
  EXPECT_EQ("12", third->GetParams().GetParam("sessionid"));
  // The counter is the number of earlier expiries, so three calls carry 0, 1 and 2, and the first
  // has no previous time to report.
  EXPECT_EQ("0", engine.Events()[0]->GetParams().GetParam("count"));
  EXPECT_EQ("0", engine.Events()[0]->GetParams().GetParam("lasttime"));
  EXPECT_EQ("2", third->GetParams().GetParam("count"));
  // Each event carries the time of the one before it, which lets a receiver work out the real
  // interval instead of relying on the 250 requested.
  EXPECT_EQ(second->GetParams().GetParam("currenttime"), third->GetParams().GetParam("lasttime"));
  // The bound has the size of a millisecond count since 1970; a count in seconds would fall far
  // short of it.
  EXPECT_GT(StrTo64(third->GetParams().GetParam("currenttime")), 1600000000000LL);

  // Reconstruction resets the counters and the class instance.
  timer->ConsturctTimerObject("tock", 1, 10);
  EXPECT_EQ(0, timer->GetCount());
  EXPECT_EQ(nullptr, timer->GetClassObject());
}

TEST(TimerObjectTest, RunsOnTheSchedulingThreadUntilStopped) {
  CYMThreadManager::Instance()->Init();
  CKindsEngine engine;
  auto* timer = engine.Make<CTimerObject>(OBJ_TIMEROBJ);
  timer->ConsturctTimerObject("tick", 1, 5);
  EXPECT_EQ(CYM_OK, timer->StartTimer());
  EXPECT_TRUE(timer->IsRunning());
  // The wait ends at the third event, and the long limit only matters on a slow machine.
  EXPECT_TRUE(zolm_test::PumpUntil([&] { return engine.Events().size() >= 3; }, 5000));
  EXPECT_EQ(CYM_OK, timer->StopTimer());
  // Read after StopTimer, so an expiry that arrived before the stop is included. The following
  // wait spans several 5 ms periods, and a timer still running would raise the count.
  const size_t fired = engine.Events().size();
  zolm_test::PumpUntil([] { return false; }, 30);
  EXPECT_EQ(fired, engine.Events().size());

  // A period below one millisecond cannot repeat.
  TraceCapture traces;
  timer->ConsturctTimerObject("tick", 1, 0);
  EXPECT_NE(CYM_OK, timer->StartTimer());
  EXPECT_EQ(1, traces.Count("CTimerObject::CTimerObject this="));
  // Clear cancels a running timer.
  timer->ConsturctTimerObject("tick", 1, 5);
  timer->StartTimer();
  timer->Clear();
  EXPECT_FALSE(timer->IsRunning());
}

// ---- file object

TEST(FileObjectTest, ReadFileAppendsTheWholeFileAsOneBlock) {
  zolm_test::TempDir dir;
  CKindsEngine engine;
  CFileObject files;
  CTestMessageBlock target(&engine);
  const std::string path = dir.path() + "/data.bin";
  // The explicit length keeps the zero byte in the middle, so a read that treated the content as a
  // C string would stop after "ab".
  zolm_test::WriteFile(path, std::string("ab\0cd", 5));
  EXPECT_EQ(CYM_OK, files.ReadFile(path, &target));
  EXPECT_EQ(std::string("ab\0cd", 5), target.Text());

  TraceCapture traces;
  zolm_test::WriteFile(dir.path() + "/empty", "");
  // An empty file is a failure just like a missing one, so a caller cannot tell them apart by the
  // result; the missing one is traced by name.
  EXPECT_EQ(CYM_ERROR_FAILURE, files.ReadFile(dir.path() + "/empty", &target));
  EXPECT_EQ(CYM_ERROR_FAILURE, files.ReadFile(dir.path() + "/missing", &target));
  EXPECT_EQ(1, traces.Count("can not find the file ,name=" + dir.path() + "/missing"));
  EXPECT_EQ(CYM_ERROR_FAILURE, files.ReadFile(path, nullptr));
  auto* notABlock = engine.Make<CDataTypeString>(OBJ_STRING);
  // The target is passed as a general value, so its kind is checked at run time and a string is
  // refused.
  EXPECT_EQ(CYM_ERROR_FAILURE, files.ReadFile(path, notABlock));
  EXPECT_EQ(std::string("ab\0cd", 5), target.Text());  // unchanged by the failures
}

TEST(FileObjectTest, WriteFileAppendsEveryBlockAndReportsFailures) {
  zolm_test::TempDir dir;
  CFileObject files;
  const std::string path = dir.path() + "/out.txt";
  CYMMessageBlock chain(3, "one", 0, 3);
  // The second block hangs on the first, and a writer that handled only the head would lose "two".
  chain.Append(new CYMMessageBlock(3, "two", 0, 3));
  EXPECT_EQ(CYM_OK, files.WriteFile(path, chain));
  CYMMessageBlock three(5, "three", 0, 5);
  // Writing to an existing file adds to its end, so a caller wanting fresh content has to delete
  // the file first.
  EXPECT_EQ(CYM_OK, files.WriteFile(path, three));
  EXPECT_EQ("onetwothree", ReadAll(path));

  // A block without readable bytes makes an empty file; a path that cannot
  // be written is a failure.
  TraceCapture traces;
  CYMMessageBlock empty(8);
  EXPECT_EQ(CYM_OK, files.WriteFile(dir.path() + "/none.txt", empty));
  EXPECT_TRUE(CYMFile::IsExist((dir.path() + "/none.txt").c_str()));
  EXPECT_EQ("", ReadAll(dir.path() + "/none.txt"));
  EXPECT_EQ(CYM_ERROR_FAILURE, files.WriteFile(dir.path(), three));
  // Counted before the next failing write, whose path begins with the same folder and could match
  // this text as well.
  EXPECT_EQ(1, traces.Count("can not write the file, name=" + dir.path()));
  // Missing parent folders are not created by a write, whereas Mkdir below makes the whole path.
  EXPECT_EQ(CYM_ERROR_FAILURE, files.WriteFile(dir.path() + "/no/such/folder/f", three));
}

TEST(FileObjectTest, FolderOperationsReportTheirResults) {
  zolm_test::TempDir dir;
  CFileObject files;
  const std::string folder = dir.path() + "/a/b";
  // Neither "a" nor "b" exists yet, so one call has to create both levels.
  EXPECT_EQ(CYM_OK, files.Mkdir(folder));
  EXPECT_TRUE(files.IsDir(folder));
  zolm_test::WriteFile(folder + "/f.txt", "x");
  EXPECT_FALSE(files.IsDir(folder + "/f.txt"));
  EXPECT_EQ(CYM_ERROR_FAILURE, files.Mkdir(folder + "/f.txt"));  // a file is in the way
  EXPECT_EQ(CYM_OK, files.DeleteFile(folder + "/f.txt"));
  // Deleting what is already gone is reported as a failure, so a caller that only wants the file
  // absent has to allow for it.
  EXPECT_EQ(CYM_ERROR_FAILURE, files.DeleteFile(folder + "/f.txt"));
  zolm_test::WriteFile(folder + "/g.txt", "y");
  // DeleteFile accepts a folder too and removes it with everything beneath, here "b" and g.txt, so
  // a wrong path can take a whole tree with it.
  EXPECT_EQ(CYM_OK, files.DeleteFile(dir.path() + "/a"));  // a folder goes with its content
  EXPECT_FALSE(files.IsDir(dir.path() + "/a"));
  EXPECT_EQ(CYM_ERROR_FAILURE, files.DeleteDir(dir.path() + "/a"));
}
