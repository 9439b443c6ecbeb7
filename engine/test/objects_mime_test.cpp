// Mail composition: the whole text of a message byte for byte, the edge
// cases of senders, recipients and attachment paths, Base64 in 76-column
// lines, and clones that own their own parts.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <regex>
#include <string>

#include "mail_text.h"
#include "objects/MimeMsg.h"
#include "testsupport.h"

namespace objects_mime_test {

using namespace markvm;

namespace {

// Sets or unsets QERIX_TAS_HOME for its life and restores it after.
class CHomeVariable {
 public:
  // The old value is copied into m_old at once, because the pointer from getenv may no longer hold
  // after setenv or unsetenv. A null `value` removes the variable, while "" sets it to an empty
  // string; the attachment cases use both.
  explicit CHomeVariable(const char* value) {
    const char* old = getenv("QERIX_TAS_HOME");
    m_had = old != nullptr;
    if (old) m_old = old;
    if (value) {
      setenv("QERIX_TAS_HOME", value, 1);
    } else {
      unsetenv("QERIX_TAS_HOME");
    }
  }
  ~CHomeVariable() {
    if (m_had) {
      setenv("QERIX_TAS_HOME", m_old.c_str(), 1);
    } else {
      unsetenv("QERIX_TAS_HOME");
    }
  }

 private:
  // Tells an unset variable from one set to an empty string, as m_old is empty in both cases. The
  // destructor needs the difference to restore the right state.
  bool m_had = false;
  std::string m_old;
};

// Works in `path` until Leave or its end.
class CWorkingDir {
 public:
  explicit CWorkingDir(const std::string& path) {
    char cwd[4096];
    // m_old is filled only when both calls succeed, so a non-empty m_old also means that the
    // directory was changed. Entered and Leave rely on that.
    if (getcwd(cwd, sizeof(cwd)) && chdir(path.c_str()) == 0) m_old = cwd;
  }
  ~CWorkingDir() { Leave(); }
  bool Entered() const { return !m_old.empty(); }
  void Leave() {
    // Cleared only after the change back succeeded. A Leave by hand therefore turns the one in the
    // destructor into a no-op.
    if (!m_old.empty() && chdir(m_old.c_str()) == 0) m_old.clear();
  }

 private:
  std::string m_old;
};

// The message's text after "DATA" as the sender reads it.
std::string Text(CXmlMimeMsg& msg) {
  // The header comes first, then the parts in order, then the end mark. traverseContent rewinds
  // the walk, so a message can be read more than once.
  std::string text = msg.getHeader();
  for (msg.traverseContent(); msg.hasMoreContent();) text += msg.nextContent();
  return text + msg.getEnd();
}

// Sets the fields through the same setters for every test. An empty `attach` gives a message with
// its text part only.
std::unique_ptr<CXmlMimeMsg> Compose(const char* from, const char* to, const char* subject, const char* content,
                                     const std::string& attach, const char* defaultSender = "noreply@localhost") {
  std::unique_ptr<CXmlMimeMsg> msg(new CXmlMimeMsg(defaultSender));
  msg->setFrom(from);
  msg->setTo(to);
  msg->setSubject(subject);
  msg->setContent(content);
  msg->setAttach(attach);
  return msg;
}

std::vector<std::string> Receivers(CXmlMimeMsg& msg) {
  std::vector<std::string> out;
  for (msg.traverseReceiver(); msg.hasMoreReceiver();) out.push_back(msg.nextReceiverAddress());
  return out;
}

// The Date line replaced by "Date: *" once its form is checked.
std::string WithoutDate(const std::string& text) {
  // Matches the form of the line, not its value. A Date line of another form is left in place, so
  // the comparison with the expected text then fails.
  static const std::regex kDate(
      "Date: (Sun|Mon|Tue|Wed|Thu|Fri|Sat), \\d\\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \\d\\d "
      "\\d\\d:\\d\\d:\\d\\d [+-]\\d{4}\r\n");
  return std::regex_replace(text, kDate, "Date: *\r\n");
}

}  // namespace

TEST(MimeMsg, TheWholeTextOfAMessageWithOneAttachment) {
  zolm_test::TempDir dir;
  // The length is given because the first byte is zero: without it the string would end up empty.
  zolm_test::WriteFile(dir.path() + "/a/report.bin", std::string("\x00\x01\xfe\xff", 4));
  // The second path names no file and so adds no part. The count checked below is 2: the text and
  // report.bin.
  auto msg = Compose("joe@example.com:secret", "ann@x.org;bob@y.org", "Weekly", "line one\r\nline two",
                     dir.path() + "/a/report.bin, " + dir.path() + "/missing.bin");
  // The helper supplies everything up to the attachment's body. The four bytes 00 01 fe ff encode
  // as "AAH+" for the first three and "/w==" for the last.
  const std::string expected =
      mail_test::JoeToAnnAndBob("Weekly", "line one\r\nline two", "report.bin") +
      "AAH+/w==\r\n\r\n"
      "\r\n--#BOUNDARY#--\r\n.\r\n";
  const std::string text = Text(*msg);
  EXPECT_EQ(expected, WithoutDate(text));
  EXPECT_EQ("<joe@example.com>", msg->getSenderAddress());
  EXPECT_EQ("joe", msg->getLoginName());
  EXPECT_EQ("secret", msg->getPassword());
  EXPECT_EQ((std::vector<std::string>{"<ann@x.org>", "<bob@y.org>"}), Receivers(*msg));
  EXPECT_EQ(2u, msg->getContentCount());

  // The zone is the local one.
  char zone[16];
  const time_t now = time(nullptr);
  struct tm local {};
  localtime_r(&now, &local);
  strftime(zone, sizeof(zone), "%z", &local);
  // Finds the offset directly before the Subject line, which also fixes Date and Subject as
  // neighbours.
  EXPECT_NE(std::string::npos, text.find(std::string(" ") + zone + "\r\nSubject: "));

  // A clone owns copies of the parts: the original's end leaves it whole.
  std::unique_ptr<CXmlMimeMsg> clone(msg->Clone());
  // The original has to go before the clone is read; parts shared between the two would otherwise
  // still look whole.
  msg.reset();
  EXPECT_EQ(expected, WithoutDate(Text(*clone)));
  EXPECT_EQ("secret", clone->getPassword());
}

TEST(MimeMsg, SendersRecipientsAndSubjects) {
  struct SCase {
    const char* name;
    const char* from;
    const char* to;
    const char* subject;
    const char* defaultSender;
    std::vector<std::string> rcpt;
    const char* fromLine;
    const char* toLine;
    const char* subjectLine;
    // The greeting and the signature stand in the body, so unlike the header lines they keep line
    // breaks from a name: "a\r\n" gives "Hi a\r\n,".
    const char* greeting;
    const char* signature;
  } cases[] = {
      {"a blank after a separator stays, the first address of a name wins", "joe@e.org",
       "a@x.org; b@y.org,a@z.org;nobody;", "s", "noreply@localhost", {"< b@y.org>", "<a@x.org>"},
       "From: \"joe\" <joe@e.org>", "To: \" b\" < b@y.org>, \"a\" <a@x.org>", "Subject: s", "Hi  b & a,", "joe"},
      {"an empty sender takes the display name and the default address", "", "a@x.org", "", "noreply@localhost",
       {"<a@x.org>"}, "From: \"Data Engine\" <noreply@localhost>", "To: \"a\" <a@x.org>", "Subject: Notify",
       "Hi a,", "Data Engine"},
      {"the default address is a setting", "", "a@x.org", "s", "robot@host.example", {"<a@x.org>"},
       "From: \"Data Engine\" <robot@host.example>", "To: \"a\" <a@x.org>", "Subject: s", "Hi a,", "Data Engine"},
      {"no recipients", "joe@e.org", "", "s", "noreply@localhost", {}, "From: \"joe\" <joe@e.org>", "To: ",
       "Subject: s", "Hi ,", "joe"},
      {"line breaks never reach a command or header line", "jo\r\ne@e.org", "a\r\n@x.org\nBcc: c@z", "s\r\nBcc: x",
       "noreply@localhost", {"<a@x.orgBcc: c@z>"}, "From: \"joe\" <joe@e.org>", "To: \"a\" <a@x.orgBcc: c@z>",
       "Subject: sBcc: x", "Hi a\r\n,", "jo\r\ne"},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto msg = Compose(c.from, c.to, c.subject, "body", "", c.defaultSender);
    EXPECT_EQ(c.rcpt, Receivers(*msg));
    const std::string header = msg->getHeader();
    // Position 0 means that the From line opens the header, with To and Date following it
    // directly.
    EXPECT_EQ(0u, header.find(std::string(c.fromLine) + "\r\n" + c.toLine + "\r\nDate: ")) << header;
    EXPECT_NE(std::string::npos, header.find(std::string("\r\n") + c.subjectLine + "\r\nX-Mailer: ")) << header;
    msg->traverseContent();
    const std::string part = msg->nextContent();
    EXPECT_NE(std::string::npos, part.find(std::string("\r\n\r\n") + c.greeting + "\r\n\r\nbody\r\n")) << part;
    EXPECT_NE(std::string::npos, part.find(std::string("Regards,\r\n") + c.signature + "\r\n\r\n")) << part;
    // Without attachments the text part is the only one.
    EXPECT_FALSE(msg->hasMoreContent());
  }
  // Without ":" the password stays empty.
  auto msg = Compose("joe@e.org", "a@x.org", "s", "b", "");
  EXPECT_EQ("", msg->getPassword());
  EXPECT_EQ("joe", msg->getLoginName());
}

TEST(MimeMsg, AttachmentPathsAndNames) {
  zolm_test::TempDir dir;
  const std::string home = dir.path() + "/home";
  // A named string, because the cases below keep only a pointer to its characters.
  const std::string homeSlash = home + "/";
  // Each file has its own content, so the body of a part tells which file was opened.
  zolm_test::WriteFile(home + "/in/f.txt", "relative");
  zolm_test::WriteFile(dir.path() + "/a/f.txt", "absolute");
  // On a POSIX system a backslash is an ordinary character, so this is one file named "\dir\f.txt"
  // directly in the temporary directory. The system sees that name as relative, which is why the
  // test has to work in that directory.
  zolm_test::WriteFile(dir.path() + "/\\dir\\f.txt", "backslashed");
  zolm_test::WriteFile(dir.path() + "/empty.txt", "");
  // Declared after `dir`, so it is destroyed first: the test has left the directory before the
  // directory is removed.
  CWorkingDir inDir(dir.path());
  ASSERT_TRUE(inDir.Entered());

  struct SCase {
    const char* name;
    std::string attach;
    const char* home;  // null: unset
    std::vector<std::string> bodies;
  } cases[] = {
      {"a path from \"\\\\\" is taken as it is", "\\dir\\f.txt", nullptr, {"backslashed"}},
      {"an absolute path", dir.path() + "/a/f.txt", nullptr, {"absolute"}},
      {"a relative path below the home", "in/f.txt", home.c_str(), {"relative"}},
      {"a home that ends in /", "in/f.txt", homeSlash.c_str(), {"relative"}},
      {"no home: a relative path is left out", "in/f.txt", nullptr, {}},
      {"an empty home: the same", "in/f.txt", "", {}},
      {"missing files and empty pieces are left out", ";;" + dir.path() + "/none.txt,", nullptr, {}},
      {"an empty file", dir.path() + "/empty.txt", nullptr, {""}},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Set before Compose and kept until the parts are read, so the home is in place whenever the
    // path is resolved.
    CHomeVariable variable(c.home);
    auto msg = Compose("joe@e.org", "a@x.org", "s", "b", c.attach);
    // One more than the attachments, for the text part that comes first and is skipped below.
    ASSERT_EQ(c.bodies.size() + 1, msg->getContentCount());
    msg->traverseContent();
    msg->nextContent();
    for (const std::string& body : c.bodies) {
      const std::string part = msg->nextContent();
      // Only the empty file has an empty body, so the body is enough to choose the name.
      const std::string name = c.bodies[0].empty() ? "empty.txt" : "f.txt";
      // The longest body, "backslashed", has 11 bytes and encodes to 16 characters, so no line
      // break falls inside the Base64 text here.
      EXPECT_EQ("--#BOUNDARY#\r\nContent-Type: application/octet-stream; name=" + name +
                    "\r\nContent-Disposition: attachment; filename=" + name +
                    "\r\nContent-Transfer-Encoding: base64\r\n\r\n" + std::string(Base64Encode(body.data(), body.size())) +
                    "\r\n\r\n",
                part);
    }
  }
  inDir.Leave();

  // The name: after the last "\\", else after the last "/".
  EXPECT_EQ("f.txt", AppOctStrmContent("a/b\\f.txt").GetFileName());
  // One backslash is enough to decide: the "/" after it is not looked at and stays in the name.
  EXPECT_EQ("b/f.txt", AppOctStrmContent("a\\b/f.txt").GetFileName());
  EXPECT_EQ("f.txt", AppOctStrmContent("f.txt").GetFileName());
  TextHtmlContent html("<p/>", "utf-8");
  EXPECT_EQ("text/html; charset=utf-8", html.getType());
  EXPECT_EQ("", html.getDisposition());
}

TEST(MimeMsg, Base64ComesInLinesOf76AndTextFilesReadByLine) {
  zolm_test::TempDir dir;
  std::string bytes;
  // The cast keeps the low eight bits. As 7 is odd, the values run through all 256 bytes before
  // they repeat, so 1000 of them cover each byte.
  for (int i = 0; i < 1000; ++i) bytes += static_cast<char>(i * 7);
  zolm_test::WriteFile(dir.path() + "/big.bin", bytes);
  AppOctStrmContent part(dir.path() + "/big.bin");
  const std::string content = part.getContent();
  size_t lines = 0;
  // The last line has no break after it: `end` becomes the size and the next `at` passes it. A
  // trailing break would leave `at` equal to the size and count an empty line more, which the `<=`
  // is there to notice.
  for (size_t at = 0; at <= content.size();) {
    size_t end = content.find("\r\n", at);
    if (end == std::string::npos) end = content.size();
    EXPECT_LE(end - at, 76u);
    ++lines;
    at = end + 2;
  }
  // 1000 bytes make 334 groups of four characters; 17 full lines take 1292 of the 1336, and the
  // last line holds 44.
  EXPECT_EQ(18u, lines);  // 1336 characters
  CYMString decoded;
  ASSERT_TRUE(Base64Decode(content, decoded));
  EXPECT_EQ(bytes, decoded);

  // The third line has 4095 characters. Reading stops there with success, and neither it nor
  // "after" is delivered. Lines are cut at "\n" alone, so "two" keeps its "\r", and the "old"
  // entry is replaced.
  zolm_test::WriteFile(dir.path() + "/t.txt", "one\ntwo\r\n" + std::string(4095, 'x') + "\nafter");
  std::vector<CYMString> read{"old"};
  ASSERT_TRUE(MimeContent::openAttach(dir.path() + "/t.txt", read));
  EXPECT_EQ((std::vector<CYMString>{"one", "two\r"}), read);
  zolm_test::WriteFile(dir.path() + "/u.txt", "a\nlast");
  ASSERT_TRUE(MimeContent::openAttach(dir.path() + "/u.txt", read));
  // A last line without a line end still counts.
  EXPECT_EQ((std::vector<CYMString>{"a", "last"}), read);
  EXPECT_FALSE(MimeContent::openAttach(dir.path() + "/none", read));
}

}  // namespace objects_mime_test
