// The web server and GUI bridge of the service. The web server is not built
// yet: starting it answers CYM_ERROR_FAILURE with a trace line.
#pragma once

#include "moxbase/moxbase.h"

namespace zolm {
namespace zolmservice {

class CZOLM;

class CMoxGui {
 public:
  explicit CMoxGui(CZOLM* owner) : m_owner(owner) {}
  virtual ~CMoxGui() = default;
  // Loads the web server configuration and starts the GUI and web server.
  int OnZOLTInit(void* cookie);
  int OnZOLTUnInit() { return CYM_OK; }

 private:
  CZOLM* m_owner;
};

}  // namespace zolmservice
}  // namespace zolm
