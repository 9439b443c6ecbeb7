/*
 * Checks cym_getopt_long against the C library's getopt_long and against fixed expectations. Both
 * parsers run the same command lines over the same long-option table, and a run is recorded as a
 * Result holding its steps, the final optind and the permuted argv, so one comparison covers what
 * a caller can see. The C library keeps its state in globals, while the tested parser keeps it in
 * a CYMGetOpt object; the last test depends on that when it interleaves parses and runs them on
 * threads. The threaded lines leave out --flagged, because its target g_flag is shared.
 */
#include <gtest/gtest.h>

#include <getopt.h>

#include <string>
#include <thread>
#include <vector>

#include "moxbase/moxbase.h"

namespace {

// Written by whichever parser meets --flagged, so it must be zeroed before a parse whose effect is
// to be read.
int g_flag = 0;

// "--ver" fits both verbose and version and is ambiguous, while "--verb" and "--vers" fit one name
// each. The entry with a flag pointer stores 7 in g_flag and makes the call return 0 instead of a
// letter. The zero entry ends the table, since no count is passed.
const cym_option kLong[] = {
    {"zone", required_argument, nullptr, 'z'},
    {"objectid", optional_argument, nullptr, 'i'},
    {"help", no_argument, nullptr, 'h'},
    {"verbose", no_argument, nullptr, 'v'},
    {"version", no_argument, nullptr, 'V'},
    {"flagged", no_argument, &g_flag, 7},
    {nullptr, 0, nullptr, 0},
};

// One step of a parse, and the whole record of a parse.
struct Step {
  int ret;
  std::string arg;  // "<null>" when optarg is null
  int optopt;
  // Stays -1 unless a long option was matched, because the callers preset it before each call.
  int longindex;
  bool operator==(const Step& o) const {
    return ret == o.ret && arg == o.arg && optopt == o.optopt && longindex == o.longindex;
  }
};
struct Result {
  std::vector<Step> steps;
  int optind = 0;
  std::vector<std::string> argv;  // after permutation
  bool operator==(const Result& o) const { return steps == o.steps && optind == o.optind && argv == o.argv; }
};

// gtest prints a failed comparison through this operator.
std::ostream& operator<<(std::ostream& os, const Result& r) {
  for (const Step& s : r.steps) os << "(" << s.ret << "," << s.arg << "," << s.optopt << "," << s.longindex << ")";
  os << " optind=" << r.optind << " argv=";
  for (const std::string& a : r.argv) os << a << " ";
  return os;
}

// Owns a writable argv for one parse. ptrs points into the strings of text, so text must not
// change after construction, and a copied Args would still point into its source.
struct Args {
  explicit Args(const std::vector<std::string>& words) : text(words) {
    for (std::string& w : text) ptrs.push_back(&w[0]);
    ptrs.push_back(nullptr);
  }
  int argc() const { return static_cast<int>(text.size()); }
  // Reads through ptrs, because a parser reorders the pointers and leaves text in its first order.
  std::vector<std::string> Now() const {
    std::vector<std::string> out;
    for (int i = 0; i < argc(); ++i) out.push_back(ptrs[i]);
    return out;
  }
  std::vector<std::string> text;
  std::vector<char*> ptrs;
};

// optopt has a meaning only after an error return; it is zeroed otherwise, so that a leftover
// value does not count as a difference.
Step MakeStep(int ret, const char* arg, int optopt, int longindex) {
  bool error = ret == '?' || ret == ':';
  return {ret, arg ? arg : "<null>", error ? optopt : 0, longindex};
}

Result Ours(const std::vector<std::string>& words, const char* shortopts) {
  Args a(words);
  CYMGetOpt st;
  st.opterr = 0;
  Result r;
  // The bound ends the loop should the parser never return -1.
  for (int guard = 0; guard < 100; ++guard) {
    int index = -1;
    int c = cym_getopt_long(st, a.argc(), a.ptrs.data(), shortopts, kLong, &index);
    if (c == -1) break;
    r.steps.push_back(MakeStep(c, st.optarg, st.optopt, index));
  }
  r.optind = st.optind;
  r.argv = a.Now();
  return r;
}

// The C library's getopt_long follows the same GNU rules: the reference.
Result Reference(const std::vector<std::string>& words, const char* shortopts) {
  Args a(words);
  // 0 rather than 1 makes glibc start afresh, dropping its hidden position in the previous line
  // and reading the leading '+' or '-' again.
  optind = 0;
  opterr = 0;
  Result r;
  for (int guard = 0; guard < 100; ++guard) {
    int index = -1;
    int c = getopt_long(a.argc(), a.ptrs.data(), shortopts, kLong, &index);
    if (c == -1) break;
    r.steps.push_back(MakeStep(c, optarg, optopt, index));
  }
  r.optind = optind;
  r.argv = a.Now();
  return r;
}

const std::vector<std::vector<std::string>> kLines = {
    {"cmd", "-i", "5", "-z", "1.1.1.0"},
    {"cmd", "word", "-i5", "other", "-hz", "zz", "last"},
    {"cmd", "-id", "5"},
    {"cmd", "--zone=1.2.3.0", "--zone", "4", "--objectid", "--objectid=9", "x"},
    {"cmd", "--he", "--ver", "--verb", "--vers", "--z", "q"},
    {"cmd", "-a", "-z"},
    {"cmd", "--help=no", "--nosuch", "--zone"},
    {"cmd", "a", "--", "-i", "b"},
    {"cmd", "-", "-h", "--flagged"},
    {"cmd"},
    {"cmd", "-i"},
    {"cmd", "x", "y", "-h", "--", "z"},
    {"cmd", "-hhv", "-V", "--", "--"},
};
// A leading '+' stops at the first word that is no option, '-' returns such words as arguments of
// code 1, and ':' changes the result for a missing argument. The last string lacks v and V, so
// "-hhv" ends in an unknown letter there.
const char* const kShort[] = {"i:z:hvV", "+i:z:hvV", "-i:z:hvV", ":i:z:hvV", "i::z:hvV", "+:i:z:h"};

}  // namespace

TEST(CYMGetOpt, FollowsTheGnuRules) {
  for (const char* shortopts : kShort) {
    for (const auto& line : kLines) {
      g_flag = 0;
      Result ours = Ours(line, shortopts);
      // Saved before the reference parse, which writes the same variable.
      int ourFlag = g_flag;
      g_flag = 0;
      Result ref = Reference(line, shortopts);
      EXPECT_EQ(ref, ours) << "shortopts=" << shortopts << " line=" << testing::PrintToString(line);
      EXPECT_EQ(g_flag, ourFlag);
    }
  }
}

TEST(CYMGetOpt, CasesTheCommandsRelyOn) {
  // "-id 5" reads "d" as the argument of -i.
  Result r = Ours({"cmd", "-id", "5"}, "i:z:h");
  ASSERT_EQ(1u, r.steps.size());
  EXPECT_EQ('i', r.steps[0].ret);
  EXPECT_EQ("d", r.steps[0].arg);
  EXPECT_EQ(2, r.optind);

  // An optional long argument only joined with '='.
  r = Ours({"cmd", "--objectid", "7", "--objectid=8"}, "i:z:h");
  ASSERT_EQ(2u, r.steps.size());
  EXPECT_EQ("<null>", r.steps[0].arg);
  EXPECT_EQ("8", r.steps[1].arg);
  EXPECT_EQ(1, r.steps[1].longindex);
  // "7" is not taken as an argument but moved behind the two options, which then fill places 1 and
  // 2, so optind is 3.
  EXPECT_EQ((std::vector<std::string>{"cmd", "--objectid", "--objectid=8", "7"}), r.argv);
  EXPECT_EQ(3, r.optind);

  // A missing argument: '?' or, with a leading ':', ':'.
  r = Ours({"cmd", "-z"}, "z:");
  ASSERT_EQ(1u, r.steps.size());
  EXPECT_EQ('?', r.steps[0].ret);
  EXPECT_EQ('z', r.steps[0].optopt);
  r = Ours({"cmd", "-z"}, ":z:");
  EXPECT_EQ(':', r.steps[0].ret);

  // An ambiguous prefix is refused; an exact name or a unique prefix is not.
  r = Ours({"cmd", "--ver", "--verbose", "--versi"}, "");
  ASSERT_EQ(3u, r.steps.size());
  EXPECT_EQ('?', r.steps[0].ret);
  EXPECT_EQ('v', r.steps[1].ret);
  EXPECT_EQ('V', r.steps[2].ret);
}

TEST(CYMGetOpt, IsReentrant) {
  const std::vector<std::string> a = {"cmd", "-z", "1.1.1.0", "w1", "--objectid=3", "-h"};
  const std::vector<std::string> b = {"cmd", "--zone", "2.2.2.0", "-i9", "w2", "w3"};
  const Result wantA = Ours(a, "i:z:h"), wantB = Ours(b, "i:z:h");
  ASSERT_EQ(3u, wantA.steps.size());
  ASSERT_EQ(2u, wantB.steps.size());

  // Two parses advanced in turn do not disturb each other.
  Args argsA(a), argsB(b);
  CYMGetOpt stA, stB;
  Result gotA, gotB;
  bool doneA = false, doneB = false;
  // Each pass advances A by one option and then B, so parser state kept outside stA and stB would
  // leak from one into the other.
  for (int guard = 0; guard < 50 && !(doneA && doneB); ++guard) {
    int index = -1;
    if (!doneA) {
      int c = cym_getopt_long(&stA, argsA.argc(), argsA.ptrs.data(), "i:z:h", kLong, &index);
      if (c == -1) doneA = true;
      else gotA.steps.push_back(MakeStep(c, stA.optarg, stA.optopt, index));
    }
    index = -1;
    if (!doneB) {
      int c = cym_getopt_long(&stB, argsB.argc(), argsB.ptrs.data(), "i:z:h", kLong, &index);
      if (c == -1) doneB = true;
      else gotB.steps.push_back(MakeStep(c, stB.optarg, stB.optopt, index));
    }
  }
  gotA.optind = stA.optind;
  gotA.argv = argsA.Now();
  gotB.optind = stB.optind;
  gotB.argv = argsB.Now();
  EXPECT_EQ(wantA, gotA);
  EXPECT_EQ(wantB, gotB);

  // A reset state parses again from the start.
  stA.Reset();
  // The first parse has moved "w1" to the end of argsA, so the restart needs an argv in the first
  // order.
  Args again(a);
  int index = -1;
  EXPECT_EQ('z', cym_getopt_long(stA, again.argc(), again.ptrs.data(), "i:z:h", kLong, &index));

  // Parses on several threads at once.
  std::vector<std::thread> threads;
  // One slot per thread, so the counts need no lock; they are read after the joins.
  std::vector<int> mismatches(4, 0);
  for (int t = 0; t < 4; ++t) {
    // t is captured by value, because the loop changes it while the thread runs.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        if (!(Ours(t % 2 ? a : b, "i:z:h") == (t % 2 ? wantA : wantB))) ++mismatches[t];
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(std::vector<int>(4, 0), mismatches);
}
