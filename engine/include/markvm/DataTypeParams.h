// The parameter set of the script language: named values owned by the set.
#pragma once

#include <ostream>
#include <unordered_map>

#include "markvm/DataTypeBase.h"
#include "markvm/XmlParams.h"

namespace markvm {

class CDataTypeParams;
class CDataTypeHashMap;
class CDataTypeVector;

// One entry of a parameter set; entries run in the order they were first
// stored.
class CParamEntry {
 public:
  const CYMString& GetName() const { return m_name; }
  // The entry's value (owned by the set), or null for an entry stored
  // without one.
  CDataTypeBase* GetValue() const { return m_value; }
  CParamEntry* GetNext() const { return m_next; }

 private:
  friend class CDataTypeParams;
  explicit CParamEntry(const CYMString& name) : m_name(name) {}

  CYMString m_name;
  CDataTypeBase* m_value = nullptr;
  CParamEntry* m_prev = nullptr;
  CParamEntry* m_next = nullptr;
};

// The narrow view of a parameter set that extension modules and other
// subsystems use. Each operation does what the set's own operation of the
// same name does.
class IParams {
 public:
  virtual uint64_t getCount() = 0;
  virtual int remove(const CYMString& name) = 0;
  virtual CParamEntry* begin() = 0;
  virtual CParamEntry* end() = 0;
  virtual CDataTypeBase* getvalue(const CYMString& name) = 0;
  virtual int GetParams(const CYMString& name, IParams*& out) = 0;
  virtual CYMString getValue(const CYMString& name) = 0;
  virtual CYMString getNameAt(int index) = 0;
  virtual void Dump(std::ostream& out) = 0;
  virtual void setValue(const CYMString& name, const CYMString& text) = 0;
  virtual void setValue(const CYMString& name, CDataTypeBase* value) = 0;
  virtual void setValue(const CYMString& name, long number) = 0;
  virtual void setValue(const CYMString& name, IParams& other) = 0;
  virtual void CleanUp() = 0;

 protected:
  ~IParams() = default;
};

// Kind 46. Every value stored in the set belongs to it: whenever the set
// lets go of a value (removal, replacement, reset, clear, destruction) it
// hands it back to its engine (DestroyGC). Values it makes itself come from
// its engine; without an engine it makes none. No serialised form.
class CDataTypeParams : public CDataTypeBase, public IParams {
 public:
  explicit CDataTypeParams(IValueEngine* engine);
  ~CDataTypeParams() override;
  CDataTypeParams(const CDataTypeParams&) = delete;
  CDataTypeParams& operator=(const CDataTypeParams&) = delete;

  // Stores `value` under `name`; a value already there is handed back. CYM_OK.
  virtual int AddParam(const CYMString& name, CDataTypeBase* value);
  // CYM_ERROR_FAILURE when absent; else the entry goes and its value is handed back; CYM_OK.
  virtual int RemoveParam(const CYMString& name);
  // CYM_ERROR_FAILURE when absent; else `out` is the entry's value; CYM_OK.
  virtual int FindParam(const CYMString& name, CDataTypeBase*& out);
  // Every value handed back, no entries left; CYM_OK.
  virtual int ResetParam();

  uint64_t getCount() override { return m_index.size(); }
  // CYM_ERROR_FAILURE when absent; an entry without a value stays (CYM_OK); else as
  // RemoveParam.
  int remove(const CYMString& name) override;
  CParamEntry* begin() override { return m_first; }
  CParamEntry* end() override { return nullptr; }
  CDataTypeBase* getvalue(const CYMString& name) override;
  // A params entry under `name` (its name attribute set to `name`), made and
  // stored when there is no entry; `out` is null when the entry is of
  // another kind or has no value, or none could be made. CYM_OK.
  int GetParams(const CYMString& name, IParams*& out) override;
  // The text of a string entry; empty when absent or of another kind.
  CYMString getValue(const CYMString& name) override;
  // The name of the entry at `index` in entry order; empty out of range.
  CYMString getNameAt(int index) override;
  // Writes nothing.
  void Dump(std::ostream& out) override;
  // A string entry takes the text (and the name attribute); a missing one
  // is made; an entry of another kind or without value is left alone.
  void setValue(const CYMString& name, const CYMString& text) override;
  // A long entry takes the number; a missing one is made; an entry of
  // another kind or without value is left alone. The number goes through
  // the long value's unsigned 32-bit setter, so only its low 32 bits stay.
  void setValue(const CYMString& name, long number) override;
  // Stores `value` under `name` (null: nothing). A different value stored
  // there before is handed back.
  void setValue(const CYMString& name, CDataTypeBase* value) override;
  // A params entry (made when missing) becomes a copy of `other`, which
  // must be a parameter set; an entry of another kind is left alone.
  void setValue(const CYMString& name, IParams& other) override;
  void CleanUp() override { ResetParam(); }
  virtual IParams* getParams() { return this; }

  void Clear() override;
  void ClearData() override { ResetParam(); }
  // A deep copy from the engine; null when the engine gives none.
  CValueObject* CloneValueObject() override;
  // The same names with values that report themselves equal, against a
  // params value or a variable's own set.
  bool IsEqual(CValueObject* other) override;
  // A deep copy of a params value (value type attribute included) or of a
  // variable's own set; the null value changes nothing (CYM_OK). CYM_ERROR_FAILURE for
  // another kind (traced) and when an entry cannot be copied (the entries
  // copied so far stay).
  int AssignData(CValueObject* other) override;
  // A JSON object of the entries' texts, styled by JsonCpp, sorted by name;
  // "null\n" for an empty set.
  CYMString ToJson() override;

  // The declaration attributes, then AssignData.
  void Assign(CDataTypeParams* other);
  // Adds every entry with a value as (name, its text); CYM_OK.
  int ToXmlParam(XMLParams& out);
  // One line "param name=<name>" per entry on standard output.
  void Dump2();
  // Routes `url` to the entry whose name is the matching URL pattern
  // (MatchUrlPattern over the entry names in entry order): the entry's
  // value, still owned by the set, or null. The wildcard segments and the
  // query pairs are appended to the two lists.
  CDataTypeBase* MatchEntry(const CYMString& url, std::vector<CYMString>& wildcards,
                            std::vector<std::pair<CYMString, CYMString>>& query);
  // MatchEntry whose wildcard segments are appended to `parameters` as
  // string values and whose query pairs are inserted into `query` as two
  // texts; null (and nothing filled) without both containers.
  CDataTypeBase* Match(const CYMString& url, CDataTypeVector* parameters, CDataTypeHashMap* query);

 private:
  CParamEntry* Find(const CYMString& name) const;
  CParamEntry* Insert(const CYMString& name);
  void Erase(CParamEntry* entry);
  CDataTypeBase* Make(OBJType type);
  // Copies the entries of `source` in order; CYM_ERROR_FAILURE when one cannot be.
  int CopyEntries(CDataTypeParams& source);

  std::unordered_map<CYMString, CParamEntry*, CYMStringHash> m_index;
  CParamEntry* m_first = nullptr;
  CParamEntry* m_last = nullptr;
};

}  // namespace markvm
