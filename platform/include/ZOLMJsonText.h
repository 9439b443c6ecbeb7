// JSON object texts built member by member, for the messages that are sent
// once per request: no value tree and no stream writer on the way. Any JSON
// reader takes the result; strings are escaped as JSON asks (quote,
// backslash and control characters), other bytes pass unchanged.
#pragma once

#include <cstddef>
#include <string>

namespace zolm {
namespace utils {

// `text` as a quoted JSON string appended to `out`.
inline void AppendJsonString(std::string& out, const char* text, size_t length) {
  static const char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t plain = 0;  // start of the run copied as it is
  for (size_t i = 0; i < length; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text + plain, i - plain);
    plain = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
    }
  }
  out.append(text + plain, length - plain);
  out.push_back('"');
}

inline void AppendJsonString(std::string& out, const std::string& text) {
  AppendJsonString(out, text.data(), text.size());
}

// One object: Add members in any order, then Text. A key appears as given;
// the caller names each key once.
class CZOLMJsonObjectText {
 public:
  CZOLMJsonObjectText() : m_text("{") {}
  CZOLMJsonObjectText& Add(const std::string& key, const std::string& value) {
    Key(key);
    AppendJsonString(m_text, value);
    return *this;
  }
  // `json` is already a JSON value (an object, an array, a number, null).
  CZOLMJsonObjectText& AddJson(const std::string& key, const std::string& json) {
    Key(key);
    m_text += json;
    return *this;
  }
  // The finished object; Text ends it with a newline as the styled writer
  // does, for a message body.
  std::string Object() const { return m_text + "}"; }
  std::string Text() const { return m_text + "}\n"; }

 private:
  void Key(const std::string& key) {
    if (m_text.size() > 1) m_text.push_back(',');
    AppendJsonString(m_text, key);
    m_text.push_back(':');
  }
  std::string m_text;
};

}  // namespace utils
}  // namespace zolm
