// A node service type: a listener through which peer nodes attach. The
// cluster servers and the configured acceptors implement it; a per-node
// service keeps the registered ones by name.
#pragma once

#include "moxbase/moxbase.h"

namespace zolm {
namespace zolmservice {

class IZOLMNodeAcceptor : public virtual IYMReferenceControl {
 public:
  virtual CYMString GetName() const = 0;
  virtual int StartServer(CYMInetAddr& listen) = 0;
  virtual int StopServer() = 0;
  virtual bool GetResult() const = 0;
  virtual const CYMInetAddr& GetBindAddr() const = 0;
};

}  // namespace zolmservice
}  // namespace zolm
