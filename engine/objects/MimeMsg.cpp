/*
 * Builds the text of a multipart mail message and hands it out piece by piece for sending. Setters
 * split sender, receiver and attachment strings into the message's state; setContent builds its
 * greeting and signature at once, so sender and receivers have to be set before it. The output is
 * getHeader, then nextContent until it returns an empty string, then getEnd. Receivers and parts
 * are each walked by a cursor kept in the message, and the message owns its parts. Attachment
 * files are read only when their part is rendered.
 */
#include "objects/MimeMsg.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>

namespace markvm {

// Indexed by m_priority in getHeader, so that value must stay within 0 to 2; index 1 gives "3",
// the normal priority by mail convention.
const char* const g_szMailPriority[3] = {"1", "3", "5"};
// getHeader announces this string, and nextContent and getEnd put "--" before it; all three must
// use the same value or a reader can't find the parts.
const CYMString CXmlMimeMsg::m_boundary = "#BOUNDARY#";
const CYMString CXmlMimeMsg::m_mailer_name = "Smtp Agent";

namespace {

// RFC 2045 limits a Base64 line to 76 characters.
const size_t kBase64Line = 76;
const size_t kMaxTextLine = 4095;

// Cuts `text` at every "," or ";".
std::vector<CYMString> SplitList(const CYMString& text) {
  // ReplaceAll changes the string in place, hence the copy. "a,b;c" becomes "a;b;c" and is then
  // cut into three pieces.
  CYMString list = text;
  list.ReplaceAll(",", ";");
  std::vector<CYMString> pieces;
  SplitStringToVector(list, ";", pieces);
  return pieces;
}

// The text before the first `c`, or the whole text when `c` doesn't occur.
CYMString UpTo(const CYMString& text, char c) {
  const size_t at = text.find(c);
  return at == CYMString::npos ? text : text.substr(0, at);
}

}  // namespace

// Drops CR and LF so that a value stays on its one header line; a line break left inside would
// begin a new header. "a\r\nb" becomes "ab".
CYMString MailLineValue(const CYMString& text) {
  CYMString out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != '\r' && c != '\n') out += c;
  }
  return out;
}

// ------------------------------------------------------------------ parts

bool MimeContent::ResolvePath(const CYMString& path, CYMString& resolved) {
  // A leading slash or backslash marks a path that is used as it stands; others, the empty path
  // included, are put under QERIX_TAS_HOME. With "/srv" there, "a.txt" gives "/srv/a.txt".
  if (!path.empty() && (path[0] == '/' || path[0] == '\\')) {
    resolved = path;
    return true;
  }
  const char* home = getenv("QERIX_TAS_HOME");
  // An unset or empty variable fails and leaves `resolved` untouched.
  if (!home || !*home) return false;
  resolved = home;
  if (resolved.back() != '/') resolved += '/';
  resolved += path;
  return true;
}

bool MimeContent::openAttach(const CYMString& path, CYMString& bytes) {
  CYMString resolved;
  if (!ResolvePath(path, resolved)) return false;
  std::ifstream in(resolved, std::ios::binary);
  if (!in) return false;
  bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

// Reading stops at the first line of kMaxTextLine characters or more; that line and what follows
// are left out, yet the result is still true. On failure `lines` keeps its old contents.
bool MimeContent::openAttach(const CYMString& path, std::vector<CYMString>& lines) {
  CYMString resolved;
  if (!ResolvePath(path, resolved)) return false;
  std::ifstream in(resolved);
  if (!in) return false;
  lines.clear();
  std::string line;
  while (std::getline(in, line) && line.size() < kMaxTextLine) lines.push_back(line);
  return true;
}

// A "/" is looked for only when the path has no backslash; "dir/log.txt" gives "log.txt", and a
// path with neither is the name itself.
AppOctStrmContent::AppOctStrmContent(const CYMString& path) : m_path(path) {
  size_t at = path.find_last_of('\\');
  if (at == CYMString::npos) at = path.find_last_of('/');
  m_fileName = MailLineValue(at == CYMString::npos ? path : path.substr(at + 1));
}

// Reads and encodes the file anew on each call, so the content is that of the moment of sending. A
// file that can't be opened gives an empty body. The returned reference is to m_content, which the
// next call overwrites.
CYMString& AppOctStrmContent::getContent() {
  CYMString bytes;
  m_content.clear();
  if (!openAttach(m_path, bytes)) return m_content;
  const CYMString encoded = Base64Encode(bytes.data(), bytes.size());
  // Line breaks go between lines, not after the last: 100 bytes encode to 136 characters, cut into
  // lines of 76 and 60.
  for (size_t at = 0; at < encoded.size(); at += kBase64Line) {
    if (at) m_content += "\r\n";
    m_content.append(encoded, at, kBase64Line);
  }
  return m_content;
}

// ---------------------------------------------------------------- message

CXmlMimeMsg::CXmlMimeMsg(const CYMString& defaultSender) : m_defaultSender(defaultSender) {
  m_receiverCursor = m_receivers.begin();
  m_contentCursor = m_contents.begin();
}

CXmlMimeMsg::~CXmlMimeMsg() { clearMimeContents(); }

// Splits at the first colon, so a password may itself contain colons: "ann@host:p:q" gives address
// "ann@host", password "p:q" and login name "ann". Without a colon an earlier password is kept.
void CXmlMimeMsg::setFrom(const CYMString& text) {
  m_senderText = text;
  const size_t colon = text.find(':');
  m_senderAddress = colon == CYMString::npos ? text : text.substr(0, colon);
  if (colon != CYMString::npos) m_password = text.substr(colon + 1);
  m_loginName = UpTo(m_senderAddress, '@');
}

// Adds to the receivers already there, keyed by the part before "@"; pieces without "@" are
// skipped. The cursor goes back to the start so that a walk covers the new entries too.
void CXmlMimeMsg::setTo(const CYMString& text) {
  for (const CYMString& piece : SplitList(text)) {
    const size_t at = piece.find('@');
    if (at == CYMString::npos) continue;
    m_receivers.emplace(piece.substr(0, at), piece);
  }
  m_receiverCursor = m_receivers.begin();
}

void CXmlMimeMsg::setSubject(const CYMString& text) { m_subject = text.empty() ? CYMString("Notify") : text; }

// The names are fixed into the body here; later changes of sender or receivers don't reach it.
// Receivers "a" and "b" give "Hi a & b,".
void CXmlMimeMsg::setContent(const CYMString& text) {
  const CYMString signature = m_senderAddress.empty() ? m_displayName : UpTo(m_senderAddress, '@');
  const CYMString body = "Hi " + getRecerName() + ",\r\n\r\n" + text + "\r\n\r\nRegards,\r\n" + signature;
  m_contents.push_back(new TextPlainContent(body, "gb2312"));
}

// Files that can't be opened now are left out without notice to the caller.
void CXmlMimeMsg::setAttach(const CYMString& text) {
  for (const CYMString& piece : SplitList(text)) {
    if (!piece.empty() && isAttachExist(piece)) m_contents.push_back(new AppOctStrmContent(piece));
  }
}

CYMString CXmlMimeMsg::getSenderAddress() const {
  return "<" + MailLineValue(m_senderAddress.empty() ? m_defaultSender : m_senderAddress) + ">";
}

// Returns the address in angle brackets and moves on; an empty string marks the end of the walk.
CYMString CXmlMimeMsg::nextReceiverAddress() {
  if (m_receiverCursor == m_receivers.end()) return CYMString();
  const CYMString address = "<" + MailLineValue(m_receiverCursor->second) + ">";
  ++m_receiverCursor;
  return address;
}

// The trailing space separates the quoted name from the address that follows; an empty name adds
// nothing.
CYMString CXmlMimeMsg::prepareName(const CYMString& name) const {
  return name.empty() ? CYMString() : "\"" + MailLineValue(name) + "\" ";
}

CYMString CXmlMimeMsg::prepareFrom() const {
  return prepareName(m_loginName.empty() ? m_displayName : m_loginName) + getSenderAddress();
}

// Walks with the same cursor as nextReceiverAddress, so building the header disturbs a walk in
// progress; call traverseReceiver before walking the addresses afterwards.
CYMString CXmlMimeMsg::prepareTo() {
  CYMString to;
  for (traverseReceiver(); hasMoreReceiver();) {
    if (!to.empty()) to += ", ";
    // Has to come before nextReceiverAddress, which advances the cursor past this receiver.
    to += prepareName(m_receiverCursor->first);
    to += nextReceiverAddress();
  }
  return to;
}

CYMString CXmlMimeMsg::prepareDate() const {
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const time_t now = time(nullptr);
  struct tm local {};
  localtime_r(&now, &local);
  char zone[16] = {0};
  strftime(zone, sizeof(zone), "%z", &local);
  CYMString date;
  // tm_year counts from 1900, so the remainder gives a two-digit year: 2024 is stored as 124 and
  // printed as 24.
  date.Format("%s, %02d %s %02d %02d:%02d:%02d %s", kDays[local.tm_wday % 7], local.tm_mday,
              kMonths[local.tm_mon % 12], local.tm_year % 100, local.tm_hour, local.tm_min, local.tm_sec, zone);
  return date;
}

CYMString CXmlMimeMsg::getHeader() {
  CYMString header;
  header += "From: " + prepareFrom() + "\r\n";
  header += "To: " + prepareTo() + "\r\n";
  header += "Date: " + prepareDate() + "\r\n";
  header += "Subject: " + MailLineValue(m_subject) + "\r\n";
  header += "X-Mailer: " + m_mailer_name + "\r\n";
  header += CYMString("X-Priority: ") + g_szMailPriority[m_priority] + "\r\n";
  header += "MIME-Version: 1.0\r\n";
  header += "Content-type: multipart/mixed; boundary=\"" + m_boundary + "\"\r\n";
  // The empty line ends the headers; the parts follow it.
  header += "\r\n";
  return header;
}

// Renders the part under the cursor, with its delimiter and headers, and advances. A rendered part
// is never empty, so an empty result means that no part is left. m_currentContent keeps the last
// one rendered.
CYMString CXmlMimeMsg::nextContent() {
  if (m_contentCursor == m_contents.end()) return CYMString();
  MimeContent* part = *m_contentCursor;
  CYMString text = "--" + m_boundary + "\r\n";
  text += "Content-Type: " + part->getType() + "\r\n";
  const CYMString disposition = part->getDisposition();
  if (!disposition.empty()) text += "Content-Disposition: " + disposition + "\r\n";
  text += "Content-Transfer-Encoding: " + part->getTransEncoding() + "\r\n\r\n";
  text += part->getContent() + "\r\n\r\n";
  m_currentContent = text;
  ++m_contentCursor;
  return text;
}

// The boundary with "--" on both sides closes the multipart body; the line with a single dot ends
// the SMTP DATA phase, so the sender adds none.
CYMString CXmlMimeMsg::getEnd() const { return "\r\n--" + m_boundary + "--\r\n.\r\n"; }

CYMString CXmlMimeMsg::getRecerName() const {
  CYMString names;
  for (const auto& receiver : m_receivers) {
    if (!names.empty()) names += " & ";
    names += receiver.first;
  }
  return names;
}

// Tests by opening the file, with the same path rules as openAttach.
bool CXmlMimeMsg::isAttachExist(const CYMString& path) const {
  CYMString resolved;
  if (!MimeContent::ResolvePath(path, resolved)) return false;
  std::ifstream in(resolved, std::ios::binary);
  return static_cast<bool>(in);
}

// The caller owns the copy. Parts are duplicated because each message deletes its own; shared
// pointers would be deleted twice.
CXmlMimeMsg* CXmlMimeMsg::Clone() const {
  auto* copy = new CXmlMimeMsg(m_defaultSender);
  copy->m_loginName = m_loginName;
  copy->m_password = m_password;
  copy->m_senderAddress = m_senderAddress;
  copy->m_senderText = m_senderText;
  copy->m_receivers = m_receivers;
  copy->m_subject = m_subject;
  for (const MimeContent* part : m_contents) copy->m_contents.push_back(part->Duplicate());
  copy->m_currentContent = m_currentContent;
  copy->m_priority = m_priority;
  copy->m_displayName = m_displayName;
  // Cursors can't be copied, as they point into the source's containers; both walks of the copy
  // start afresh.
  copy->traverseReceiver();
  copy->traverseContent();
  return copy;
}

void CXmlMimeMsg::clearMimeContents() {
  for (MimeContent* part : m_contents) delete part;
  m_contents.clear();
  // Clearing invalidates the old cursor; at the end position nextContent returns an empty string.
  m_contentCursor = m_contents.end();
}

}  // namespace markvm
