// What the execution context and the virtual machine ask of a class
// instance (the value of kind 6): its members and its event handlers.
#pragma once

#include "moxbase/moxbase.h"

namespace markvm {

class CDataTypeBase;
class CXmlElement;

// The class-instance kind implements this beside its value base; contexts
// and VMs hold class instances as CValueObject* and reach them through it.
class IXmlClassInstance {
 public:
  // The member of that name along the base chain, any access: CYM_OK, else
  // CYM_ERROR_FAILURE with null.
  virtual int GetInternelDataType(const CYMString& name, CDataTypeBase** out) = 0;
  // The handler of the event along the base chain: CYM_OK, else CYM_ERROR_NAME_NOT_FOUND with null.
  virtual int LookupAccessEventHandler(const CYMString& name, CXmlElement** out) = 0;

 protected:
  virtual ~IXmlClassInstance() = default;
};

}  // namespace markvm
