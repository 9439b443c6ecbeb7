// The start report printed once the start queue is worked off, and the
// banner shared with the command line's login.
#pragma once

#include "moxbase/moxbase.h"

namespace zolm {
namespace zolmservice {

// The product's name and copyright notice as the report prints them.
extern const char* const kZOLMProductName;
extern const char* const kZOLMCopyright;

// The banner text: a frame of asterisks around the copyright notice until a
// banner file has been read, then the last content read (up to its first
// zero byte). Main thread only.
extern CYMString wfnbanner;

// Without a root prints nothing. Otherwise refreshes the banner text from
// <root>/conf/banner.txt (kept as it was when the file cannot be read) and
// prints "Banner:" and the text, each as a line.
void readbanner();

class CZOLM;

// Where the service answers, printed once after the start report: the
// command line's telnet and SSH addresses with the file of their accounts,
// the web server's URL with its REST prefix and the file of its login; a
// listener that is off or could not be bound says so.
void PrintAccessReport(CZOLM& zolm);

// "ZOLM release version 1.0.1 Build <date> <time>" with the date and time
// the service library was built.
CYMString ZOLMVersionLine();

}  // namespace zolmservice
}  // namespace zolm
