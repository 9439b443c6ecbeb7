#include "zolmservice/StartReport.h"

#include "ZOLMUtils.h"
#include "osal/osal.h"
#include "zolmservice/ProcessManager.h"

namespace zolm {
namespace zolmservice {

const char* const kZOLMProductName = "zolm";
const char* const kZOLMCopyright = "Copyright (c) zolm developers";

namespace {

CYMString DefaultBanner() {
  const CYMString stars(90, '*');
  return "\n" + stars + "\n*\n*  " + kZOLMCopyright + "\n*\n" + stars + "\n";
}

// One line, written and flushed at once.
void PrintLine(const CYMString& line) { osal_printf("%s\n", line.c_str()); }

}  // namespace

CYMString wfnbanner = DefaultBanner();

CYMString ZOLMVersionLine() {
  return CYMString("ZOLM release ") + "version " + "1" + "." + "0" + "." + "1" + " Build " + __DATE__ + " " +
         __TIME__;
}

void readbanner() {
  const CYMString root = utils::GetZOLMRoot();
  if (root.empty()) return;
  char* buffer = nullptr;
  size_t size = 0;
  if (TLFileGetFileContent(root + "/conf/banner.txt", buffer, size) == CYM_OK) {
    // The buffer is zero-terminated: the text ends at the first zero byte.
    wfnbanner = CYMString(buffer);
    TLFileFreeFileContent(buffer);
  }
  PrintLine("Banner:");
  PrintLine(wfnbanner);
}

int CProcessManager::FlushDB() {
  CYMString text;
  GetTotalItem(text);
  Json::Value doc;
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  if (!reader->parse(text.data(), text.data() + text.size(), &doc, &errors) || !doc.isObject()) return CYM_OK;
  const Json::Value& processes = doc["processes"];
  if (!processes.isArray()) return CYM_OK;
  for (const Json::Value& process : processes) {
    const Json::Value& name = process["processname"];
    const Json::Value& pid = process["pid"];
    PrintLine("Start " + CYMString(name.isString() ? name.asString() : std::string()) + " success!" + ", pid=" +
              std::to_string(pid.isInt() ? pid.asInt() : -1));
  }
  PrintLine(ZOLMVersionLine());
  PrintLine(CYMString(12, '#') + kZOLMProductName + CYMString(17, '#'));
  PrintLine(kZOLMCopyright);
  PrintLine("OK!");
  readbanner();
  return CYM_OK;
}

}  // namespace zolmservice
}  // namespace zolm
