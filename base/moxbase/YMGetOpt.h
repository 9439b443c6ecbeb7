// Re-entrant command-line option parsing with the GNU getopt_long rules.
//
// Every piece of parser state lives in a CYMGetOpt, so that several parses
// (one per command run, on any thread) never disturb each other. The rules
// are those of GNU getopt_long:
//  - options and operands may be mixed; operands are moved behind the
//    options (argv is permuted) unless the option string starts with '+' or
//    POSIXLY_CORRECT is set; a leading '-' returns each operand as option 1
//    with the operand in optarg;
//  - "--" ends the options; "-" alone is an operand;
//  - short options may be grouped ("-ab"); "x:" needs an argument (joined
//    "-xval" or the next word), "x::" takes one only joined ("-xval");
//  - long options are "--name", "--name=value" or "--name value" for a
//    required argument; an optional argument is taken only as
//    "--name=value"; a unique prefix of a name is accepted, an exact name
//    always wins;
//  - an unknown option or a missing argument gives '?' (':' for a missing
//    argument when the option string starts with ':'), with optopt set and,
//    when opterr is set and the option string does not start with ':', a
//    message on standard error;
//  - -1 at the end of the options, with optind at the first operand.
#pragma once

#include <getopt.h>

namespace moxbase {

// The long-option table entry: { name, has_arg, flag, val } with has_arg
// no_argument, required_argument or optional_argument.
typedef struct ::option cym_option;

struct CYMGetOpt {
  CYMGetOpt() = default;
  // Starts a new parse (optind 1).
  void Reset() { *this = CYMGetOpt(); }

  char* optarg = nullptr;  // argument of the option just returned
  int optind = 1;          // index of the next word to look at
  int opterr = 1;          // print messages for errors
  int optopt = '?';        // the option letter of an error

  // Parser position; not for callers.
  bool initialized = false;
  char* nextchar = nullptr;
  int ordering = 0;
  int firstNonopt = 1;
  int lastNonopt = 1;
};

int cym_getopt_long(CYMGetOpt* state, int argc, char* const argv[], const char* shortopts,
                    const cym_option* longopts, int* longindex);
inline int cym_getopt_long(CYMGetOpt& state, int argc, char* const argv[], const char* shortopts,
                           const cym_option* longopts, int* longindex) {
  return cym_getopt_long(&state, argc, argv, shortopts, longopts, longindex);
}
// Short options only.
inline int cym_getopt(CYMGetOpt* state, int argc, char* const argv[], const char* shortopts) {
  return cym_getopt_long(state, argc, argv, shortopts, nullptr, nullptr);
}

}  // namespace moxbase
