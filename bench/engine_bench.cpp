// Events posted to a running engine and handled on its thread by the page's
// handler, beside bare events posted to a framework thread's queue; the
// steps of a VM walking a loop of trivial elements, beside a plain loop
// making the same virtual step calls; operator steps with variable and
// literal operands beside the same sum in CPython; a repeated expression
// beside a script the bare library compiled once; and container work from a
// page beside the same loop in CPython; all in the same run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <thread>

#include "markvm/IMarkVmManager.h"
#include "bench_support.h"
#include <js/CompilationAndEvaluation.h>
#include <js/SourceText.h>

#include "jsengine/JSEngineMgr.h"
#include "markvm/DataTypeInteger.h"
#include "moxbase/moxbase.h"
#include "runtime/MarkVm.h"
#include "runtime/ValueObjectManager.h"
#include "runtime/XmlEvent.h"
#include "runtime/XmlSession.h"
#include "runtime/XmlVM.h"
#include "markvm/XmlStatements.h"
#include "markvm/DataTypeBase.h"

using namespace markvm;

namespace {

// Posting runs ahead of handling by at most this many events, so that the
// queue does not grow without bound.
constexpr long kWindow = 4096;

// The main page: a handler of "bench" that runs one step, r = r + one, on
// two counters of the application's global scope.
const char kMainPage[] =
    "<moxlang scope=\"application\"><events><onevent event=\"bench\"><operator name=\"r\" operator=\"add\" left=\"r\" right=\"one\"/>"
    "</onevent></events></moxlang>\n";

// The engine prints a progress line per posted event: it goes to /dev/null
// while the posts are timed.
using zolm_bench::CQuietStdout;

struct CEngineSetup {
  CYMAutoPtr<IMarkVm> engine;
  std::string page;
  CEngineSetup() {
    CYMThreadManager::Instance()->Init();
    char folder[] = "/tmp/engine_bench.XXXXXX";
    page = std::string(mkdtemp(folder)) + "/main.mlang";
    std::ofstream(page) << kMainPage;
    IMarkVmManager::Instance()->CreateMarkVm(engine);
    CQuietStdout quiet;
    engine->StartEngine(page, nullptr, nullptr);
    CMarkVm* vm = static_cast<CMarkVm*>(engine.Get());
    moxbase::SendCall(vm->GetEngineThread(), [vm] {
      for (const char* name : {"r", "one"}) {
        auto* counter = static_cast<CDataTypeInteger*>(vm->CreateDataType(OBJ_UINT64));
        counter->set_data(static_cast<unsigned long long>(name[0] == 'o' ? 1 : 0));
        vm->GetContainer().GetGlobalContext()->MakeDataType(name, counter);
      }
      return 0;
    });
  }
};

// Both event sides run with the posting thread on one CPU and the handling
// thread on another, the same two for both: on a virtual machine where two
// threads happen to be placed changes a cross-thread post several-fold, and
// the ratio would otherwise compare two placements. ZOLM_BENCH_CPUS="a,b"
// chooses them; by default the first two this process may use.
struct CCpuPair {
  int poster = -1;
  int handler = -1;
};

const CCpuPair& Cpus() {
  static const CCpuPair pair = [] {
    CCpuPair chosen;
    const char* wanted = getenv("ZOLM_BENCH_CPUS");
    if (wanted && sscanf(wanted, "%d,%d", &chosen.poster, &chosen.handler) == 2) return chosen;
    chosen = CCpuPair();
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof(allowed), &allowed) != 0) return chosen;
    for (int cpu = 0; cpu < CPU_SETSIZE && chosen.handler < 0; ++cpu) {
      if (!CPU_ISSET(cpu, &allowed)) continue;
      (chosen.poster < 0 ? chosen.poster : chosen.handler) = cpu;
    }
    if (chosen.handler < 0) chosen = CCpuPair();  // one CPU: left to the scheduler
    return chosen;
  }();
  return pair;
}

void PinCallingThread(int cpu) { zolm_bench::PinToCpu(cpu); }

void PinThread(CYMThread* thread, int cpu) {
  moxbase::SendCall(thread, [cpu] {
    PinCallingThread(cpu);
    return 0;
  });
}

CEngineSetup& Engine() {
  static CEngineSetup* setup = [] {
    auto* made = new CEngineSetup;
    PinThread(static_cast<CMarkVm*>(made->engine.Get())->GetEngineThread(), Cpus().handler);
    return made;
  }();
  return *setup;
}

// The value of the application's counter r, read on the engine thread.
uint64_t Counter(CMarkVm* engine) {
  uint64_t value = 0;
  moxbase::SendCall(engine->GetEngineThread(), [&] {
    CDataTypeBase* r = nullptr;
    if (engine->GetContainer().GetGlobalContext()->GetDataType("r", &r) == 0 && r) {
      value = static_cast<CDataTypeInteger*>(r)->get_datauint64();
    }
    return 0;
  });
  return value;
}

// Events posted to the page, each matched by its handler, which runs its
// step in a VM; every kWindow posts the queue is drained by a sent event.
void BM_EnginePostEvent(benchmark::State& state) {
  IMarkVm* engine = Engine().engine;
  XMLParams params;
  params.AddParam("eventdata", "0123456789");
  params.AddParam("xid", "42");
  const char payload[64] = "payload";
  const uint64_t before = Counter(static_cast<CMarkVm*>(engine));
  long posted = 0;
  {
    CQuietStdout quiet;
    XMLParams none;
    CYMMessageBlock empty(0);
    for (auto _ : state) {
      CYMMessageBlock block(sizeof(payload), payload, CYMMessageBlock::DONT_DELETE, sizeof(payload));
      engine->PostXMLEvent(0, 0, "bench", params, block);
      if (++posted % kWindow == 0) engine->SendXMLEvent(0, 0, "drain", none, empty);
    }
    engine->SendXMLEvent(0, 0, "drain", none, empty);
  }
  if (Counter(static_cast<CMarkVm*>(engine)) - before != static_cast<uint64_t>(posted)) abort();
  state.SetItemsProcessed(posted);
}
// Both event sides run in interleaved rounds, the first side swapped each
// round, and are compared by the median of the rounds' ratios: on a shared
// machine a single run of either can be far off.
constexpr int kEventRounds = 5;

std::atomic<long> g_bare{0};

class CBareEvent : public IYMEvent {
 public:
  int OnEventFire() override {
    g_bare.fetch_add(1, std::memory_order_relaxed);
    return 0;
  }
};

CYMThread* BareThread() {
  static CYMThread* thread = [] {
    CYMThreadManager::Instance()->Init();
    CYMThread* t = nullptr;
    CYMThreadManager::Instance()->CreateTaskThread(t);
    PinThread(t, Cpus().handler);
    return t;
  }();
  return thread;
}

// Baseline: a bare event posted to a framework thread and run there, the
// queue drained the same way.
void BM_BareQueuePost(benchmark::State& state) {
  IYMEventQueue* queue = BareThread()->GetEventQueue();
  long posted = 0;
  g_bare = 0;
  for (auto _ : state) {
    queue->PostEvent(new CBareEvent, 1);
    if (++posted % kWindow == 0) {
      while (g_bare.load(std::memory_order_relaxed) < posted) std::this_thread::yield();
    }
  }
  while (g_bare.load(std::memory_order_relaxed) < posted) std::this_thread::yield();
  state.SetItemsProcessed(posted);
}

std::string EventRoundName(bool engine, int round) {
  return std::string(engine ? "events/engine" : "events/bare_queue") + "/round" + std::to_string(round + 1);
}

void RegisterEventRounds() {
  for (int round = 0; round < kEventRounds; ++round) {
    for (int k = 0; k < 2; ++k) {
      const bool engine = (k == 0) == (round % 2 == 0);
      benchmark::RegisterBenchmark(EventRoundName(engine, round).c_str(), engine ? BM_EnginePostEvent : BM_BareQueuePost)
          ->UseRealTime();
    }
  }
}

// ------------------------------------------------------------------ steps

constexpr int kChildren = 100;
constexpr int kRounds = 100;
// Per run: each round enters and leaves every child and leaves the loop.
constexpr long kStepsPerRun = kRounds * (2L * kChildren + 1) + 1;

long g_steps = 0;

// A trivial element: counts its steps and names the default next one.
class CBenchStep : public CXmlElement {
 public:
  int ExecBegin(CXmlContext* context) override {
    ++g_steps;
    return context ? SetXIatBegin(context) : 0;
  }
  int ExecEnd(CXmlContext* context) override {
    ++g_steps;
    return context ? SetXIatEnd(context) : 0;
  }
};

// Runs its children kRounds times, then ends the VM.
class CBenchLoop : public CXmlElement {
 public:
  int ExecBegin(CXmlContext* context) override {
    m_round = 0;
    return SetXIatBegin(context);
  }
  int ExecEnd(CXmlContext* context) override {
    ++g_steps;
    if (++m_round < kRounds) return context->SetXI(&CXmlElement::ExecBegin, Children().front());
    context->SetXI(nullptr, nullptr);
    return 40009;
  }

 private:
  int m_round = 0;
};

CBenchLoop* BenchTree() {
  static CBenchLoop* loop = [] {
    auto* l = new CBenchLoop;
    for (int i = 0; i < kChildren; ++i) l->AddChild(new CBenchStep);
    return l;
  }();
  return loop;
}

void BM_VmSteps(benchmark::State& state) {
  CMarkVm* engine = static_cast<CMarkVm*>(Engine().engine.Get());
  CBenchLoop* loop = BenchTree();
  long steps = 0;
  for (auto _ : state) {
    moxbase::SendCall(engine->GetEngineThread(), [&] {
      CXmlSession* main = engine->GetContainer().LookupSession(0);
      g_steps = 0;
      main->GetVMManager()->ExecuteElement(loop);
      steps += g_steps;
      return 0;
    });
  }
  state.SetItemsProcessed(steps);
  state.counters["steps/run"] = static_cast<double>(kStepsPerRun);
}
BENCHMARK(BM_VmSteps)->UseRealTime();

// Baseline: the same elements' step operations called through the same
// member pointers in a plain loop.
void BM_PlainStepCalls(benchmark::State& state) {
  CBenchLoop* loop = BenchTree();
  const XmlStepOperation begin = &CXmlElement::ExecBegin;
  const XmlStepOperation end = &CXmlElement::ExecEnd;
  long steps = 0;
  for (auto _ : state) {
    g_steps = 0;
    for (int round = 0; round < kRounds; ++round) {
      for (CXmlElement* child : loop->Children()) {
        (child->*begin)(nullptr);
        (child->*end)(nullptr);
      }
      ++g_steps;
    }
    ++g_steps;
    benchmark::DoNotOptimize(g_steps);
    steps += g_steps;
  }
  state.SetItemsProcessed(steps);
}
BENCHMARK(BM_PlainStepCalls)->UseRealTime();

// Operator steps r = r + one on the application's counters, the right
// operand a variable or the literal 1: kChildren of them in the loop above,
// run by a VM.
CBenchLoop* OperatorTree(const char* right) {
  auto* l = new CBenchLoop;
  for (int i = 0; i < kChildren; ++i) {
    auto* step = new CXmlOperator;
    step->set_name("r");
    step->set_operator("add");
    step->set_left("r");
    step->set_right(right);
    l->AddChild(step);
  }
  return l;
}

constexpr long kOperatorStepsPerRun = static_cast<long>(kRounds) * kChildren;

void RunOperatorSteps(benchmark::State& state, CBenchLoop* loop) {
  CMarkVm* engine = static_cast<CMarkVm*>(Engine().engine.Get());
  const uint64_t before = Counter(engine);
  long runs = 0;
  for (auto _ : state) {
    moxbase::SendCall(engine->GetEngineThread(), [&] {
      engine->GetContainer().LookupSession(0)->GetVMManager()->ExecuteElement(loop);
      return 0;
    });
    ++runs;
  }
  if (Counter(engine) - before != static_cast<uint64_t>(runs * kOperatorStepsPerRun)) {
    fprintf(stderr, "operator steps: counter went from %llu to %llu in %ld runs\n", (unsigned long long)before,
            (unsigned long long)Counter(engine), runs);
    abort();
  }
  state.SetItemsProcessed(runs * kOperatorStepsPerRun);
}

void BM_OperatorVariables(benchmark::State& state) {
  static CBenchLoop* loop = OperatorTree("one");
  RunOperatorSteps(state, loop);
}
BENCHMARK(BM_OperatorVariables)->UseRealTime();

void BM_OperatorLiteral(benchmark::State& state) {
  static CBenchLoop* loop = OperatorTree("1");
  RunOperatorSteps(state, loop);
}
BENCHMARK(BM_OperatorLiteral)->UseRealTime();

// Baseline: r = r + one in a CPython loop, timed inside a python3 process;
// its nanoseconds per round are the iteration's time.
double PythonAddNanoseconds() {
  FILE* out = popen("python3 -c \"import time\nr = 0; one = 1; n = 2000000\nt = time.perf_counter()\n"
                    "for _ in range(n): r = r + one\nprint((time.perf_counter() - t) * 1e9 / n)\"",
                    "r");
  if (!out) abort();
  double ns = 0;
  if (fscanf(out, "%lf", &ns) != 1) abort();
  pclose(out);
  return ns;
}

void BM_PythonAdd(benchmark::State& state) {
  for (auto _ : state) state.SetIterationTime(PythonAddNanoseconds() * 1e-9);
}
BENCHMARK(BM_PythonAdd)->UseManualTime()->Iterations(3);

// The JavaScript runtime of an engine that is not started, on this thread:
// evaluations of a short expression into a long value.
const char kExpression[] = "(17 * 3 + 9) % 7";

struct CJsSetup {
  CMarkVm* values;
  CJSEngineMgr* js;
  CValueObject* target;
  CJsSetup() {
    CYMThreadManager::Instance()->Init();
    values = new CMarkVm(99, nullptr);
    js = new CJSEngineMgr(static_cast<IValueEngine*>(values));
    if (js->Init() != 0) abort();
    target = values->CreateDataType(OBJ_LONG);
  }
};

CJsSetup& Js() {
  static CJsSetup* setup = new CJsSetup;
  return *setup;
}

void BM_JSEvaluate(benchmark::State& state) {
  CJsSetup& js = Js();
  for (auto _ : state) {
    if (js.js->Evaluate(kExpression, sizeof(kExpression) - 1, js.target) != 0) abort();
  }
  if (static_cast<CDataTypeInteger*>(js.target)->get_datalong() != 4) abort();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_JSEvaluate)->UseRealTime();

// The expression compiled by the bare library in the realm `cx` is in.
JSScript* BareCompile(JSContext* cx) {
  JS::CompileOptions options(cx);
  options.setFileAndLine("", 1);
  JS::SourceText<mozilla::Utf8Unit> source;
  if (!source.init(cx, kExpression, sizeof(kExpression) - 1, JS::SourceOwnership::Borrowed)) abort();
  return JS::Compile(cx, options, source);
}

// Baseline: the same text compiled and run by the bare library in the same
// context, the result read as a number.
void BM_BareMozjsCompileRun(benchmark::State& state) {
  JSContext* cx = Js().js->GetJSContext();
  JS::RootedObject global(cx, Js().js->GetGlobal());
  JSAutoRealm realm(cx, global);
  double sum = 0;
  for (auto _ : state) {
    JS::RootedScript script(cx, BareCompile(cx));
    JS::RootedValue result(cx);
    if (!script || !JS_ExecuteScript(cx, script, &result)) abort();
    sum += result.toNumber();
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareMozjsCompileRun)->UseRealTime();

// Baseline: the same text compiled once by the bare library and run again
// and again.
void BM_BareMozjsPrecompiled(benchmark::State& state) {
  JSContext* cx = Js().js->GetJSContext();
  JS::RootedObject global(cx, Js().js->GetGlobal());
  JSAutoRealm realm(cx, global);
  JS::RootedScript script(cx, BareCompile(cx));
  if (!script) abort();
  double sum = 0;
  for (auto _ : state) {
    JS::RootedValue result(cx);
    if (!JS_ExecuteScript(cx, script, &result)) abort();
    sum += result.toNumber();
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareMozjsPrecompiled)->UseRealTime();

// 100,000 inserts into a map of strings and a vector of integers and as
// many lookups, from a page's script, beside the same loop in Python (a
// dict and a list) in a python3 process. Each side's time is its run less
// the same run with an empty loop, so engine and interpreter start-up are
// left out.
const int kContainerItems = 100000;

std::string ContainerPage(int items) {
  return "<moxlang scope=\"application\"><function name=\"main\"><stringstring name=\"m\"/>"
         "<vector name=\"v\" valuetype=\"int32\"/><script><![CDATA["
         "var m = context.m, v = context.v, found = 0, n = " + std::to_string(items) + ";"
         "for (var i = 0; i < n; i++) { m.addValue('k' + i, 'v' + i); v.addValue(i); }"
         "for (var i = 0; i < n; i++) { if (m.getValue('k' + i).toString() == 'v' + i) found++;"
         " if (v.getIndexOf(i).toLong() == i) found++; }"
         "if (found != 2 * n) throw 'lookups failed';"
         "]]></script></function></moxlang>\n";
}

// Seconds a fresh engine takes to start with the page (its main runs
// during the start).
double RunPageSeconds(const std::string& text) {
  char folder[] = "/tmp/container_bench.XXXXXX";
  const std::string page = std::string(mkdtemp(folder)) + "/main.mlang";
  std::ofstream(page) << text;
  CYMAutoPtr<IMarkVm> engine;
  IMarkVmManager::Instance()->CreateMarkVm(engine);
  double seconds = 0;
  {
    CQuietStdout quiet;
    auto start = std::chrono::steady_clock::now();
    if (engine->StartEngine(page, nullptr, nullptr) != 0) abort();
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    engine->StoptEngine();
  }
  engine.Reset();
  unlink(page.c_str());
  rmdir(page.substr(0, page.rfind('/')).c_str());
  return seconds;
}

void BM_ContainerPage(benchmark::State& state) {
  Engine();  // the thread manager and the engine manager set up
  for (auto _ : state) {
    const double loop = RunPageSeconds(ContainerPage(kContainerItems));
    const double empty = RunPageSeconds(ContainerPage(0));
    state.SetIterationTime(loop > empty ? loop - empty : 0.0);
  }
}
BENCHMARK(BM_ContainerPage)->UseManualTime()->Iterations(3);

double RunPythonSeconds(int items) {
  const std::string command =
      "python3 -c \"m = {}; v = []; n = " + std::to_string(items) +
      "\nfor i in range(n):\n  m['k' + str(i)] = 'v' + str(i); v.append(i)\n"
      "found = 0\nfor i in range(n):\n  found += (m['k' + str(i)] == 'v' + str(i)) + (v[i] == i)\n"
      "assert found == 2 * n\"";
  auto start = std::chrono::steady_clock::now();
  if (system(command.c_str()) != 0) abort();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_PythonDictList(benchmark::State& state) {
  for (auto _ : state) {
    const double loop = RunPythonSeconds(kContainerItems);
    const double empty = RunPythonSeconds(0);
    state.SetIterationTime(loop > empty ? loop - empty : 0.0);
  }
}
BENCHMARK(BM_PythonDictList)->UseManualTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  RegisterEventRounds();
  benchmark::Initialize(&argc, argv);
  PinCallingThread(Cpus().poster);
  zolm_bench::CBenchCapture reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::vector<double> engineNs, bareNs, eventRatios;
  for (int round = 0; round < kEventRounds; ++round) {
    const double e = reporter.m_ns[EventRoundName(true, round) + "/real_time"];
    const double b = reporter.m_ns[EventRoundName(false, round) + "/real_time"];
    engineNs.push_back(e);
    bareNs.push_back(b);
    if (b > 0) eventRatios.push_back(e / b);
  }
  double engine = zolm_bench::Median(engineNs);
  double bare = zolm_bench::Median(bareNs);
  printf("engine events: %.0f events/s (%.0f ns each), bare queue posts: %.0f events/s (%.0f ns each)\n",
         engine > 0 ? 1e9 / engine : 0.0, engine, bare > 0 ? 1e9 / bare : 0.0, bare);
  printf("events: ratio (median of %d rounds) %.2f (posting on cpu %d, handled on cpu %d)\n", kEventRounds,
         zolm_bench::Median(eventRatios), Cpus().poster, Cpus().handler);
  double vm = reporter.m_ns["BM_VmSteps/real_time"] / kStepsPerRun;
  double plain = reporter.m_ns["BM_PlainStepCalls/real_time"] / kStepsPerRun;
  printf("vm steps: %.0f steps/s (%.1f ns each), plain step calls: %.0f steps/s (%.1f ns each)\n",
         vm > 0 ? 1e9 / vm : 0.0, vm, plain > 0 ? 1e9 / plain : 0.0, plain);
  double variables = reporter.m_ns["BM_OperatorVariables/real_time"] / kOperatorStepsPerRun;
  double literal = reporter.m_ns["BM_OperatorLiteral/real_time"] / kOperatorStepsPerRun;
  double pythonAdd = reporter.m_ns["BM_PythonAdd/iterations:3/manual_time"];
  printf("operator steps: variable operands %.1f ns, literal operand %.1f ns, python r = r + one %.1f ns\n", variables,
         literal, pythonAdd);
  double evaluate = reporter.m_ns["BM_JSEvaluate/real_time"];
  double bareJs = reporter.m_ns["BM_BareMozjsCompileRun/real_time"];
  double precompiled = reporter.m_ns["BM_BareMozjsPrecompiled/real_time"];
  printf("js evaluations: %.0f/s (%.0f ns each), bare mozjs compile-and-run: %.0f ns, bare mozjs precompiled run: "
         "%.0f ns\n",
         evaluate > 0 ? 1e9 / evaluate : 0.0, evaluate, bareJs, precompiled);
  double containers = reporter.m_ns["BM_ContainerPage/iterations:3/manual_time"];
  double python = reporter.m_ns["BM_PythonDictList/iterations:3/manual_time"];
  printf("containers: %d inserts and lookups in a map and a vector from a page %.1f ms, python dict and list %.1f ms\n",
         kContainerItems, containers / 1e6, python / 1e6);
  printf("ratio engine/baseline: time per event %.2fx, step %.2fx, literal/variable %.2fx, operator/python %.2fx, "
         "js %.2fx, containers %.2fx\n",
         zolm_bench::Median(eventRatios), plain > 0 ? vm / plain : 0.0, variables > 0 ? literal / variables : 0.0,
         pythonAdd > 0 ? variables / pythonAdd : 0.0, precompiled > 0 ? evaluate / precompiled : 0.0,
         python > 0 ? containers / python : 0.0);
  {
    CQuietStdout quiet;
    Engine().engine->StoptEngine();
    Engine().engine.Reset();
  }
  unlink(Engine().page.c_str());
  rmdir(Engine().page.substr(0, Engine().page.rfind('/')).c_str());
  CYMThreadManager::Instance()->DestroyThread(BareThread());
  return 0;
}
