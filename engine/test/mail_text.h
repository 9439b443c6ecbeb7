// The text the MIME and SMTP tests expect of the message joe sends to ann
// and bob.
#pragma once

#include <string>

namespace mail_test {

// The head of the message with `subject`, its text part with `lines`, and
// the head of its attachment `file` (the base64 of the attachment follows).
// The date line stands as "Date: *".
inline std::string JoeToAnnAndBob(const std::string& subject, const std::string& lines, const std::string& file) {
  return "From: \"joe\" <joe@example.com>\r\n"
         "To: \"ann\" <ann@x.org>, \"bob\" <bob@y.org>\r\n"
         "Date: *\r\n"
         "Subject: " +
         subject +
         "\r\n"
         "X-Mailer: Smtp Agent\r\n"
         "X-Priority: 3\r\n"
         "MIME-Version: 1.0\r\n"
         "Content-type: multipart/mixed; boundary=\"#BOUNDARY#\"\r\n"
         "\r\n"
         "--#BOUNDARY#\r\n"
         "Content-Type: text/plain; charset=gb2312\r\n"
         "Content-Transfer-Encoding: 8bit\r\n"
         "\r\n"
         "Hi ann & bob,\r\n\r\n" +
         lines +
         "\r\n\r\nRegards,\r\njoe\r\n\r\n"
         "--#BOUNDARY#\r\n"
         "Content-Type: application/octet-stream; name=" +
         file +
         "\r\n"
         "Content-Disposition: attachment; filename=" +
         file +
         "\r\n"
         "Content-Transfer-Encoding: base64\r\n"
         "\r\n";
}

}  // namespace mail_test
