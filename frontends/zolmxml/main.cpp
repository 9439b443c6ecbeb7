// The zolmxml program.
#include "ZOLMXml.h"

// The thread manager exists before main runs.
moxbase::CYMThreadManager* theThreadManager = moxbase::CYMThreadManager::Instance();

int main(int argc, char** argv) { return zolm::zolmxml::ZOLMXmlMain(argc, argv); }
