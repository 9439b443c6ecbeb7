// File and directory operations of the file element.
#pragma once

#include "moxbase/moxbase.h"

namespace markvm {

class CValueObject;

// Each operation reports its own failure; none keeps state between calls.
class CFileObject {
 public:
  CFileObject() = default;
  virtual ~CFileObject() = default;

  // Appends the whole file as one block to `target`, a message-block value
  // (kind 5). CYM_ERROR_FAILURE, the target unchanged, for a null target or one of
  // another kind, an empty file, a file that does not open (traced "can not
  // find the file ,name=" and the path) and a read that stops short.
  int ReadFile(const CYMString& path, CValueObject* target);
  // Appends every block of the chain, in order, to the file (created when
  // missing). CYM_ERROR_FAILURE when there is nothing to write, the file does not open
  // (traced "can not write the file, name=" and the path) or a write fails.
  int WriteFile(const CYMString& path, CYMMessageBlock& data);
  // The base library's results: CYM_OK, or CYM_ERROR_FAILURE.
  int Mkdir(const CYMString& path);
  bool IsDir(const CYMString& path);
  int DeleteDir(const CYMString& path);
  // A folder is deleted with its content, anything else as a file.
  int DeleteFile(const CYMString& path);
};

}  // namespace markvm
