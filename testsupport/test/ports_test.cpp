// The ports the tests pick: none is one the kernel hands out as a
// connection's source port, and no two programs running at once get the
// same one.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "testsupport.h"

namespace {

constexpr int kPrograms = 4;
constexpr int kPicksEach = 150;

TEST(TestPorts, PickedPortsAreNoSourcePortsAndProgramsRunningAtOnceShareNone) {
  unsigned low = 32768, high = 60999;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
  ASSERT_GE(low, 12000u) << "this machine's ephemeral range leaves no room below it";

  // Each program picks its ports (both kinds, held and freed), reports
  // them, and stays until told to go, as a test program does while its
  // services run.
  int results[2], release[2];
  ASSERT_EQ(0, pipe(results));
  ASSERT_EQ(0, pipe(release));
  std::vector<pid_t> programs;
  for (int p = 0; p < kPrograms; ++p) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(results[0]);
      close(release[1]);
      unsigned short picked[kPicksEach];
      for (int i = 0; i < kPicksEach; ++i) {
        if (i % 3 == 0) {
          zolm_test::LoopbackPort held(i % 2 == 0);
          picked[i] = held.Port();
        } else {
          picked[i] = zolm_test::PickLoopbackPort(i % 2 == 0);
        }
      }
      if (write(results[1], picked, sizeof(picked)) != static_cast<ssize_t>(sizeof(picked))) _exit(2);
      char go;
      (void)!read(release[0], &go, 1);
      _exit(0);
    }
    programs.push_back(pid);
  }
  close(results[1]);
  close(release[0]);
  std::multiset<unsigned> all;
  for (int p = 0; p < kPrograms; ++p) {
    unsigned short picked[kPicksEach];
    size_t got = 0;
    while (got < sizeof(picked)) {
      const ssize_t n = read(results[0], reinterpret_cast<char*>(picked) + got, sizeof(picked) - got);
      ASSERT_GT(n, 0) << "a picking program ended early";
      got += static_cast<size_t>(n);
    }
    for (unsigned short port : picked) all.insert(port);
  }
  close(release[1]);
  for (pid_t pid : programs) {
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  close(results[0]);

  EXPECT_EQ(0u, all.count(0)) << "a pick failed";
  for (unsigned port : std::set<unsigned>(all.begin(), all.end())) {
    EXPECT_TRUE(port < low || port > high) << port << " lies in the ephemeral range " << low << "-" << high;
    EXPECT_EQ(1u, all.count(port)) << port << " was picked by two programs running at once";
  }
}

}  // namespace
