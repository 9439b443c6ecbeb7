// Commands per second: 200 runs of /bin/true through one "exec" element
// (200 lines, "stdout" off) in an engine of this process, beside 200
// posix_spawn and waitpid of the same program from this process with the
// same file actions (standard output and error on /dev/null, no other
// descriptor). Rounds interleave the two sides, the first swapped each
// round; the closing ratio is the median of the rounds' ratios.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "bench_support.h"
#include "markvm/DataTypeInteger.h"
#include "markvm/IMarkVmManager.h"
#include "moxbase/moxbase.h"
#include "runtime/MarkVm.h"

// Times the same batch of commands on two sides and prints how their rates compare. Setup writes a
// page into a temporary folder, starts an engine on it and creates the two counters the page uses.
// ElementRound posts one event and polls a counter until it moves, while SpawnRound starts and
// reaps the programs itself. Both return seconds, which main turns into rates and a ratio once the
// benchmarks have run.
extern char** environ;

using namespace markvm;

namespace {

constexpr int kCommands = 200;
constexpr int kRounds = 6;

std::string g_Folder;
CYMAutoPtr<IMarkVm> g_Engine;
std::vector<double> g_Element, g_Spawn;  // seconds per round

CMarkVm* Vm() { return static_cast<CMarkVm*>(g_Engine.Get()); }

uint64_t Rounds() {
  uint64_t v = 0;
  // The lambda runs on the engine's thread, which owns the context, and writes to the local v by
  // reference, so the call has to finish before v is returned.
  moxbase::SendCall(Vm()->GetEngineThread(), [&] {
    CDataTypeBase* value = nullptr;
    Vm()->GetContainer().GetGlobalContext()->GetDataType("r", &value);
    v = value ? static_cast<CDataTypeInteger*>(value)->get_datauint64() : 0;
    return 0;
  });
  return v;
}

bool Setup() {
  CYMThreadManager::Instance()->Init();
  char folder[] = "/tmp/exec_bench.XXXXXX";
  // mkdtemp overwrites the X characters in place, so the template must be a writable array.
  if (!mkdtemp(folder)) return false;
  g_Folder = folder;
  std::string lines;
  // The page receives a backslash and an n, not a line break, between commands: 200 commands with
  // 199 separators.
  for (int i = 0; i < kCommands; ++i) lines += i ? "\\n/bin/true" : "/bin/true";
  const std::string page = g_Folder + "/main.mlang";
  // The add stands after the exec element, so a change of r is what ElementRound takes as the end
  // of the batch.
  std::ofstream(page) << "<moxlang scope=\"application\"><events><onevent event=\"go\">"
                         "<exec command=\"'" << lines << "'\" stdout=\"false\"/>"
                         "<operator name=\"r\" operator=\"add\" left=\"r\" right=\"one\"/></onevent></events></moxlang>\n";
  IMarkVmManager::Instance()->CreateMarkVm(g_Engine);
  if (g_Engine->StartEngine(page, nullptr, nullptr) != CYM_OK) return false;
  moxbase::SendCall(Vm()->GetEngineThread(), [] {
    for (const char* name : {"r", "one"}) {
      auto* counter = static_cast<CDataTypeInteger*>(Vm()->CreateDataType(OBJ_UINT64));
      // "one" starts at 1 and "r" at 0, so each event raises r by one.
      counter->set_data(static_cast<unsigned long long>(name[0] == 'o' ? 1 : 0));
      Vm()->GetContainer().GetGlobalContext()->MakeDataType(name, counter);
    }
    return 0;
  });
  return true;
}

double ElementRound() {
  // Read before the clock starts and before the event is posted; a later read could already
  // include this round's add and leave the loop waiting.
  const uint64_t before = Rounds();
  XMLParams none;
  CYMMessageBlock empty(0);
  const auto begin = std::chrono::steady_clock::now();
  g_Engine->PostXMLEvent(0, 0, "go", none, empty);
  while (Rounds() == before) usleep(100);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
}

double SpawnRound() {
  const auto begin = std::chrono::steady_clock::now();
  for (int i = 0; i < kCommands; ++i) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    // Must follow the open: descriptor 2 becomes a copy of 1, which by then is /dev/null.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    char program[] = "/bin/true";
    char* argv[] = {program, nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, program, &actions, nullptr, argv, environ) == 0) {
      int status = 0;
      // Waiting here runs the commands strictly one after another and leaves no zombies.
      waitpid(pid, &status, 0);
    }
    posix_spawn_file_actions_destroy(&actions);
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (!Setup()) {
    fprintf(stderr, "exec_bench: the engine did not start\n");
    return 1;
  }
  zolm_bench::RegisterInterleavedRounds("exec_element", ElementRound, &g_Element, "posix_spawn", SpawnRound, &g_Spawn,
                                        kRounds);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  std::vector<double> ratios;
  // Seconds are inverse to rates, so spawn time over element time is the element's rate over
  // posix_spawn's: 0.4 s against 0.2 s gives 2.00, the element being twice as fast.
  for (size_t i = 0; i < g_Element.size() && i < g_Spawn.size(); ++i) ratios.push_back(g_Spawn[i] / g_Element[i]);
  printf("\ncommands per second (median of %d rounds of %d): exec element %.0f, posix_spawn %.0f\n", kRounds, kCommands,
         kCommands / zolm_bench::Median(g_Element), kCommands / zolm_bench::Median(g_Spawn));
  g_Engine->StoptEngine();
  g_Engine.Reset();
  std::string rm = "rm -rf '" + g_Folder + "'";
  if (system(rm.c_str()) != 0) fprintf(stderr, "could not remove %s\n", g_Folder.c_str());
  printf("ratio exec element/posix_spawn: commands per second %.2fx\n", zolm_bench::Median(ratios));
  return 0;
}
