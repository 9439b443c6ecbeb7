/*
 * Moves whole files between disk and message blocks and passes folder operations on to CYMFile.
 * Reading appends the complete file to the target block in one piece or fails; writing appends a
 * chain of blocks to the end of a file.
 */
#include "markvm/FileObject.h"

#include <cstdio>
#include <memory>

#include "markvm/DataTypeBase.h"

namespace markvm {

int CFileObject::ReadFile(const CYMString& path, CValueObject* target) {
  auto* block = target && target->GetObjType() == OBJ_MSGBLOCK ? dynamic_cast<IMessageBlockValue*>(target) : nullptr;
  if (!block) return CYM_ERROR_FAILURE;
  FILE* file = fopen(path.c_str(), "rb");
  if (!file) {
    CYM_TRACE(0, "can not find the file ,name=" << path);
    return CYM_ERROR_FAILURE;
  }
  const uint64_t length = CYMFile::GetSize(path);
  if (length == 0) {
    fclose(file);
    return CYM_ERROR_FAILURE;
  }
  // The extra byte stays zero, so the data is followed by a terminator that is not counted in
  // length.
  std::unique_ptr<char[]> buffer(new char[length + 1]());
  const size_t got = fread(buffer.get(), 1, length, file);
  fclose(file);
  // Catches a file that became shorter after its size was taken.
  if (got != length) {
    CYM_TRACE(0, "can not read the file ,name=" << path);
    return CYM_ERROR_FAILURE;
  }
  // The buffer is freed on return, so the target must not keep a pointer into it.
  CYMMessageBlock data(length, buffer.get(), 0, length);
  return block->AppendMessageBlock(&data) == CYM_OK ? CYM_OK : CYM_ERROR_FAILURE;
}

int CFileObject::WriteFile(const CYMString& path, CYMMessageBlock& data) {
  // A block without readable bytes still makes the file (and appends nothing).
  FILE* file = fopen(path.c_str(), "ab+");
  if (!file) {
    CYM_TRACE(0, "can not write the file, name=" << path);
    return CYM_ERROR_FAILURE;
  }
  bool written = true;
  for (CYMMessageBlock* part = &data; part && written; part = part->GetNext()) {
    const size_t n = part->GetTopLevelLength();
    if (n > 0) written = fwrite(part->GetTopLevelReadPtr(), 1, n, file) == n;
  }
  // Buffered bytes may reach the disk only here, so a failing close counts as a failed write.
  if (fclose(file) != 0) written = false;
  if (!written) {
    CYM_TRACE(0, "can not write the file, name=" << path);
    return CYM_ERROR_FAILURE;
  }
  return CYM_OK;
}

int CFileObject::Mkdir(const CYMString& path) { return CYMFile::Mkdir(path); }

bool CFileObject::IsDir(const CYMString& path) { return CYMFile::IsDir(path); }

int CFileObject::DeleteDir(const CYMString& path) { return CYMFile::DeleteDir(path); }

int CFileObject::DeleteFile(const CYMString& path) {
  // A folder passed here is deleted as a folder.
  return CYMFile::IsDir(path) ? CYMFile::DeleteDir(path) : CYMFile::DeleteFile(path);
}

}  // namespace markvm
