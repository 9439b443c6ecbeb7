/*
 * Parses command-line words in the manner of GNU getopt_long, one option per call, with the scan
 * position kept in the CYMGetOpt passed in. cym_getopt_long either continues inside a group of
 * short letters at nextchar or moves to the next word, handing "--name" words to LongOption. When
 * permuting, Exchange moves skipped operands behind the options, so at the end optind points at
 * the first operand. The same state and argv must be passed until -1 is returned; setting optind
 * to 0 starts a new scan.
 */
#include "YMGetOpt.h"

#include <stdio.h>
#include <stdlib.h>

#include <cstring>

namespace moxbase {

namespace {

// kPermute collects operands behind the options, kRequireOrder stops at the first operand, and
// kReturnInOrder hands each operand out as result 1.
enum { kPermute = 0, kRequireOrder = 1, kReturnInOrder = 2 };

const char* ProgramName(char* const argv[]) { return argv[0] ? argv[0] : ""; }

// Moves the operands [firstNonopt, lastNonopt) behind the options
// [lastNonopt, optind) that were found after them, keeping both orders.
void Exchange(CYMGetOpt* st, char** argv) {
  // Rotates in place: each round swaps the shorter block into its final position and shrinks the
  // range. For "a b -x" at indexes 1 to 3, bottom is 1, middle 3 and top 4; the rounds give "-x b
  // a", then "-x a b".
  int bottom = st->firstNonopt;
  int middle = st->lastNonopt;
  int top = st->optind;
  while (top > middle && middle > bottom) {
    if (top - middle > middle - bottom) {
      int len = middle - bottom;
      for (int i = 0; i < len; ++i) {
        char* t = argv[bottom + i];
        argv[bottom + i] = argv[top - (middle - bottom) + i];
        argv[top - (middle - bottom) + i] = t;
      }
      top -= len;
    } else {
      int len = top - middle;
      for (int i = 0; i < len; ++i) {
        char* t = argv[bottom + i];
        argv[bottom + i] = argv[middle + i];
        argv[middle + i] = t;
      }
      bottom += len;
    }
  }
  // The operand range slides up by the number of option words: in that example from [1, 3) to [2,
  // 4).
  st->firstNonopt += st->optind - st->lastNonopt;
  st->lastNonopt = st->optind;
}

// Expects nextchar just past the "--". Returns the option's val, 0 when val was stored through
// flag, or '?' or ':' on an error. Each of these paths steps optind past the word, so the caller
// can go on parsing after an error.
int LongOption(CYMGetOpt* st, int argc, char* const argv[], const char* opts, const cym_option* longopts,
               int* longindex, bool printErrors) {
  char* name = st->nextchar;
  char* nameEnd = name;
  while (*nameEnd && *nameEnd != '=') ++nameEnd;
  size_t nameLen = static_cast<size_t>(nameEnd - name);

  const cym_option* found = nullptr;
  int foundIndex = -1;
  int index = 0;
  for (const cym_option* p = longopts; p->name; ++p, ++index) {
    // An exact match is sought first, so "in" can be chosen even when "input" is also in the
    // table. The length test excludes longer names.
    if (strncmp(p->name, name, nameLen) == 0 && strlen(p->name) == nameLen) {
      found = p;
      foundIndex = index;
      break;
    }
  }
  if (!found) {
    // A unique prefix; entries that mean the same thing do not conflict.
    bool ambiguous = false;
    index = 0;
    for (const cym_option* p = longopts; p->name; ++p, ++index) {
      if (strncmp(p->name, name, nameLen) != 0) continue;
      if (!found) {
        found = p;
        foundIndex = index;
      } else if (found->has_arg != p->has_arg || found->flag != p->flag || found->val != p->val) {
        ambiguous = true;
      }
    }
    if (ambiguous) {
      if (printErrors) fprintf(stderr, "%s: option '--%s' is ambiguous\n", ProgramName(argv), name);
      st->nextchar = nullptr;
      st->optind++;
      st->optopt = 0;
      return '?';
    }
  }
  if (!found) {
    if (printErrors) fprintf(stderr, "%s: unrecognized option '--%s'\n", ProgramName(argv), name);
    st->nextchar = nullptr;
    st->optind++;
    st->optopt = 0;
    return '?';
  }
  // The word is consumed before its argument is looked at, so argv[optind] below is already the
  // following word.
  st->optind++;
  st->nextchar = nullptr;
  if (*nameEnd == '=') {
    if (found->has_arg == no_argument) {
      if (printErrors)
        fprintf(stderr, "%s: option '--%s' doesn't allow an argument\n", ProgramName(argv), found->name);
      st->optopt = found->val;
      return '?';
    }
    // "--name=" gives an empty string, not null. An optional argument is taken only in this joined
    // form; otherwise optarg stays null.
    st->optarg = nameEnd + 1;
  } else if (found->has_arg == required_argument) {
    if (st->optind < argc) {
      st->optarg = argv[st->optind++];
    } else {
      if (printErrors) fprintf(stderr, "%s: option '--%s' requires an argument\n", ProgramName(argv), found->name);
      st->optopt = found->val;
      return opts[0] == ':' ? ':' : '?';
    }
  }
  if (longindex) *longindex = foundIndex;
  if (found->flag) {
    *found->flag = found->val;
    return 0;
  }
  return found->val;
}

}  // namespace

int cym_getopt_long(CYMGetOpt* st, int argc, char* const argvIn[], const char* shortopts,
                    const cym_option* longopts, int* longindex) {
  if (!st || argc < 1 || !argvIn) return -1;
  // Permuting writes the pointer array (never the strings), as GNU does.
  char** argv = const_cast<char**>(argvIn);
  const char* opts = shortopts ? shortopts : "";
  st->optarg = nullptr;
  // Runs on first use and whenever optind was set to 0 or less. Clearing nextchar drops the rest
  // of a half-read group.
  if (st->optind <= 0 || !st->initialized) {
    if (st->optind <= 0) st->optind = 1;
    st->firstNonopt = st->lastNonopt = st->optind;
    st->nextchar = nullptr;
    if (opts[0] == '-') st->ordering = kReturnInOrder;
    else if (opts[0] == '+' || getenv("POSIXLY_CORRECT")) st->ordering = kRequireOrder;
    else st->ordering = kPermute;
    st->initialized = true;
  }
  // The ordering mark is skipped first, so a ':' behind it is still recognised. That ':' silences
  // messages and makes a missing argument return ':' instead of '?'.
  if (opts[0] == '-' || opts[0] == '+') ++opts;
  const bool printErrors = st->opterr && opts[0] != ':';
  if (st->optind > argc) st->optind = argc;

  auto nonOption = [&](int i) { return argv[i] == nullptr || argv[i][0] != '-' || argv[i][1] == '\0'; };

  if (!st->nextchar || !*st->nextchar) {
    // Move on to the next word.
    if (st->lastNonopt > st->optind) st->lastNonopt = st->optind;
    if (st->firstNonopt > st->optind) st->firstNonopt = st->optind;
    if (st->ordering == kPermute) {
      // Options read since the last call lie between lastNonopt and optind. For "prog a -x b",
      // after -x the values are 1, 2 and 3 (firstNonopt, lastNonopt, optind); the exchange gives
      // "prog -x a b" with operands from index 2, and b then joins them.
      if (st->firstNonopt != st->lastNonopt && st->lastNonopt != st->optind) Exchange(st, argv);
      else if (st->lastNonopt != st->optind) st->firstNonopt = st->optind;
      while (st->optind < argc && nonOption(st->optind)) st->optind++;
      st->lastNonopt = st->optind;
    }
    // The "--" itself is consumed and moved ahead of skipped operands; everything after it counts
    // as an operand, whatever it starts with.
    if (st->optind != argc && strcmp(argv[st->optind], "--") == 0) {
      st->optind++;
      if (st->firstNonopt != st->lastNonopt && st->lastNonopt != st->optind) Exchange(st, argv);
      else if (st->firstNonopt == st->lastNonopt) st->firstNonopt = st->optind;
      st->lastNonopt = argc;
      st->optind = argc;
    }
    if (st->optind == argc) {
      // Leave optind at the first operand.
      if (st->firstNonopt != st->lastNonopt) st->optind = st->firstNonopt;
      return -1;
    }
    if (nonOption(st->optind)) {
      if (st->ordering == kRequireOrder) return -1;
      st->optarg = argv[st->optind++];
      return 1;
    }
    if (longopts && argv[st->optind][1] == '-') {
      st->nextchar = argv[st->optind] + 2;
      return LongOption(st, argc, argv, opts, longopts, longindex, printErrors);
    }
    st->nextchar = argv[st->optind] + 1;
  }

  char c = *st->nextchar++;
  const char* spec = c ? strchr(opts, c) : nullptr;
  // Steps past the word only when this was its last letter; otherwise nextchar keeps the place
  // within the group.
  if (*st->nextchar == '\0') st->optind++;
  // ':' and ';' are syntax in the option string, never option letters. After an unknown letter the
  // rest of the group is still read: "-zv" reports z, then v.
  if (!spec || c == ':' || c == ';') {
    if (printErrors) fprintf(stderr, "%s: invalid option -- '%c'\n", ProgramName(argv), c);
    st->optopt = static_cast<unsigned char>(c);
    return '?';
  }
  if (spec[1] == ':') {
    if (spec[2] == ':') {
      // Optional argument: only when joined to the letter.
      if (*st->nextchar) {
        st->optarg = st->nextchar;
        st->optind++;
      }
    } else if (*st->nextchar) {
      // The rest of the word is the argument: "-ofile" gives "file". The word was not yet counted
      // above, so optind moves here.
      st->optarg = st->nextchar;
      st->optind++;
    } else if (st->optind == argc) {
      if (printErrors) fprintf(stderr, "%s: option requires an argument -- '%c'\n", ProgramName(argv), c);
      st->optopt = static_cast<unsigned char>(c);
      st->nextchar = nullptr;
      return opts[0] == ':' ? ':' : '?';
    } else {
      // The next word is taken even if it starts with '-': "-o -v" gives "-v" as the argument.
      st->optarg = argv[st->optind++];
    }
    // Makes the next call start on a new word instead of reading the argument as letters.
    st->nextchar = nullptr;
  }
  // The cast keeps bytes above 127 positive, so no letter can be mistaken for the final -1.
  return static_cast<unsigned char>(c);
}

}  // namespace moxbase
