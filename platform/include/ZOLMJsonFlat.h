// A JSON object read without a value tree, for the messages read once per
// request. Parse takes the plain shape those messages have: an object whose
// members are strings, null, or arrays of objects whose members are strings
// or null. It refuses every other text (numbers, flags, deeper nesting,
// comments, a repeated key, a trailing comma, a \u escape above \u007f,
// anything but white space after the object): the caller reads that one
// with the full reader, which gives the same values for every text Parse
// takes. An object is reused from message to message and keeps its room.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace zolm {
namespace utils {

class CZOLMJsonFlatObject {
 public:
  // A member of an array's object.
  struct Field {
    std::string key;
    std::string value;
    bool isNull = false;
  };
  struct Member {
    enum Kind { kNull, kString, kArray };
    std::string key;
    Kind kind = kNull;
    std::string value;                       // kString
    std::vector<std::vector<Field>> items;   // kArray, its objects in order
    size_t itemCount = 0;                    // the used part of items
  };

  // True when `data` has the shape above (the members then read below).
  bool Parse(const char* data, size_t length);
  // The member named `key`, null when absent.
  const Member* Find(const char* key) const;
  // The member's text when it is a string: true; false for absent or null
  // (and for arrays).
  bool Text(const char* key, std::string& out) const;
  // Some member is an array (the shape of a request's parameter lists).
  bool HasArray() const {
    for (size_t i = 0; i < m_count; ++i)
      if (m_members[i].kind == Member::kArray) return true;
    return false;
  }
  size_t Size() const { return m_count; }
  const Member& At(size_t i) const { return m_members[i]; }

 private:
  bool ReadMembers();
  bool ReadObject(std::vector<Field>* fields, size_t* fieldCount);
  bool ReadString(std::string& out);
  bool ReadArray(Member& member);
  void SkipSpace();

  const char* m_at = nullptr;
  const char* m_end = nullptr;
  std::vector<Member> m_members;
  size_t m_count = 0;
};

}  // namespace utils
}  // namespace zolm
