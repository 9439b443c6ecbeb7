// Pieces the benchmark programs share.
#pragma once

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "moxbase/moxbase.h"

namespace zolm_bench {

// Console output as usual, plus each run's real time per iteration (ns) by
// benchmark name, for the closing comparison lines.
class CBenchCapture : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) m_ns[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> m_ns;
};

// Runs `connect` on `net` until its outcome (signalled through `connected`,
// stored in `result`) is success; the far end starts in parallel.
template <class Connect>
bool ConnectWithRetry(CYMThread* net, CYMEventThread& connected, long& result, Connect connect) {
  for (int i = 0; i < 1000; ++i) {
    connected.Reset();
    result = -1;
    moxbase::SendCall(net, [&] {
      connect();
      return 0;
    });
    if (connected.Wait(CYMTimeValue(5, 0)) != CYM_OK) return false;
    if (result == CYM_OK) return true;
    usleep(5000);
  }
  return false;
}

}  // namespace zolm_bench
