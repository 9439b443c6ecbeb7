// Mail composition: the body parts of a multipart/mixed message and the
// message that turns one mail request into the text sent after "DATA".
#pragma once

#include <list>
#include <map>
#include <vector>

#include "moxbase/moxbase.h"

namespace markvm {

// One body part.
class MimeContent {
 public:
  virtual ~MimeContent() = default;
  virtual CYMString getType() = 0;
  virtual CYMString getDisposition() { return CYMString(); }
  virtual CYMString getTransEncoding() = 0;
  virtual CYMString& getContent() = 0;
  // A copy owned by the caller.
  virtual MimeContent* Duplicate() const = 0;

  // Paths that begin with "/" or "\\" are taken as they are; any other is
  // taken below QERIX_TAS_HOME, and left out (false) while that is unset or
  // empty.
  static bool ResolvePath(const CYMString& path, CYMString& resolved);
  // The whole file, binary: false when it cannot be opened.
  static bool openAttach(const CYMString& path, CYMString& bytes);
  // The file's lines without their line feeds, up to the end or up to a
  // line of 4095 characters or more; false when it cannot be opened.
  static bool openAttach(const CYMString& path, std::vector<CYMString>& lines);

 protected:
  CYMString m_content;
};

class TextPlainContent : public MimeContent {
 public:
  TextPlainContent(const CYMString& text, const CYMString& charset) : m_charset(charset) { m_content = text; }
  CYMString getType() override { return "text/plain; charset=" + m_charset; }
  CYMString getTransEncoding() override { return "8bit"; }
  CYMString& getContent() override { return m_content; }
  MimeContent* Duplicate() const override { return new TextPlainContent(*this); }

 private:
  CYMString m_charset;
};

class TextHtmlContent : public MimeContent {
 public:
  TextHtmlContent(const CYMString& text, const CYMString& charset) : m_charset(charset) { m_content = text; }
  CYMString getType() override { return "text/html; charset=" + m_charset; }
  CYMString getTransEncoding() override { return "8bit"; }
  CYMString& getContent() override { return m_content; }
  MimeContent* Duplicate() const override { return new TextHtmlContent(*this); }

 private:
  CYMString m_charset;
};

// A file, sent as Base64 in lines of 76 characters; its name is the text
// after the path's last "\\", else after its last "/".
class AppOctStrmContent : public MimeContent {
 public:
  explicit AppOctStrmContent(const CYMString& path);
  CYMString getType() override { return "application/octet-stream; name=" + m_fileName; }
  CYMString getDisposition() override { return "attachment; filename=" + m_fileName; }
  CYMString getTransEncoding() override { return "base64"; }
  // Reads the file now; a file that cannot be read gives the empty text.
  CYMString& getContent() override;
  MimeContent* Duplicate() const override { return new AppOctStrmContent(*this); }
  const CYMString& GetFileName() const { return m_fileName; }

 private:
  CYMString m_path;
  CYMString m_fileName;
};

// The priority texts, indexed by a message's priority index.
extern const char* const g_szMailPriority[3];

// One mail: filled once by the five setters in order, then read by the
// sender. Values that go into a command or header line (addresses, names,
// the subject, file names) are given without carriage returns and line
// feeds.
class CXmlMimeMsg {
 public:
  static const CYMString m_boundary;
  static const CYMString m_mailer_name;

  // `defaultSender`: the sender address of a mail that names none.
  explicit CXmlMimeMsg(const CYMString& defaultSender = "noreply@localhost");
  virtual ~CXmlMimeMsg();
  CXmlMimeMsg(const CXmlMimeMsg&) = delete;
  CXmlMimeMsg& operator=(const CXmlMimeMsg&) = delete;

  // "login@domain", optionally followed by ":" and the password.
  void setFrom(const CYMString& text);
  // Addresses separated by "," or ";"; the first address of a name wins.
  void setTo(const CYMString& text);
  // An empty subject is "Notify".
  void setSubject(const CYMString& text);
  // Appends the greeting, the text and the signature as the text part.
  void setContent(const CYMString& text);
  // Paths separated by "," or ";"; files that cannot be opened are left out.
  void setAttach(const CYMString& text);

  CYMString getSenderAddress() const;
  void traverseReceiver() { m_receiverCursor = m_receivers.begin(); }
  bool hasMoreReceiver() const { return m_receiverCursor != m_receivers.end(); }
  CYMString nextReceiverAddress();
  CYMString getHeader();
  void traverseContent() { m_contentCursor = m_contents.begin(); }
  bool hasMoreContent() const { return m_contentCursor != m_contents.end(); }
  CYMString nextContent();
  CYMString getEnd() const;
  CYMString getRecerName() const;
  bool isAttachExist(const CYMString& path) const;
  virtual CXmlMimeMsg* Clone() const;
  void clearMimeContents();

  const CYMString& getLoginName() const { return m_loginName; }
  const CYMString& getPassword() const { return m_password; }
  size_t getContentCount() const { return m_contents.size(); }

 private:
  CYMString prepareFrom() const;
  CYMString prepareTo();
  CYMString prepareDate() const;
  CYMString prepareName(const CYMString& name) const;

  CYMString m_loginName;
  CYMString m_password;
  CYMString m_senderAddress;
  CYMString m_senderText;
  std::map<CYMString, CYMString> m_receivers;
  CYMString m_subject;
  std::list<MimeContent*> m_contents;
  std::map<CYMString, CYMString>::const_iterator m_receiverCursor;
  std::list<MimeContent*>::iterator m_contentCursor;
  CYMString m_currentContent;
  int m_priority = 1;
  CYMString m_displayName = "Data Engine";
  CYMString m_defaultSender;
};

// `text` without its carriage returns and line feeds.
CYMString MailLineValue(const CYMString& text);

}  // namespace markvm
