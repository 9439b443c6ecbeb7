/*
 * Parses a multipart body from successive buffers and reports part starts, header names and
 * values, data and ends through callbacks. The parser object carries the state and match position
 * between calls to cym_multipart_parser_execute, so a token may be split across buffers and then
 * arrives in several callbacks. Bytes that may begin a delimiter are held in the look-behind
 * buffer until they prove to be delimiter or data. A return below the given length means refused
 * input or a callback that returned nonzero.
 */
#include "YMMultipartParser.h"

#include <cstdlib>
#include <cstring>

namespace {

// cym_multipart_parser_execute checks the state against s_start and s_end, so these must stay the
// first and last values.
enum State : unsigned char {
  s_start = 2,
  s_start_boundary,
  s_header_field_start,
  s_header_field,
  s_headers_almost_done,
  s_header_value_start,
  s_header_value,
  s_header_value_almost_done,
  s_part_data_start,
  s_part_data,
  s_part_data_almost_boundary,
  s_part_data_boundary,
  s_part_data_almost_end,
  s_part_data_end,
  s_part_data_final_hyphen,
  s_end,
};

const char CR = '\r';
const char LF = '\n';

bool IsHeaderNameChar(char c) {
  char l = static_cast<char>(c | 0x20);
  // The hyphen is tested on c itself, because setting bit 0x20 turns CR (0x0D) into a hyphen
  // (0x2D).
  return c == '-' || (l >= 'a' && l <= 'z');
}

}  // namespace

extern "C" {

struct cym_multipart_parser {
  void* data;
  size_t index;
  size_t boundary_length;
  unsigned char state;
  const cym_multipart_callbacks* settings;
  char* lookbehind;  // CR, LF and the delimiter characters matched inside part data
  char multipart_boundary[1];  // the delimiter, its zero, then the look-behind buffer
};

cym_multipart_parser* cym_multipart_parser_init(const char* delimiter, const cym_multipart_callbacks* callbacks) {
  // "--" and a boundary of at least one character: an empty delimiter
  // would let a run of matching bytes walk past the look-behind buffer.
  if (!delimiter || strncmp(delimiter, "--", 2) != 0 || delimiter[2] == '\0') return nullptr;
  size_t len = strlen(delimiter);
  // One block holds everything: for "--ab" the delimiter and its zero take 5 bytes, and the
  // look-behind buffer up to 6, for CR, LF and four matched characters.
  cym_multipart_parser* p =
      static_cast<cym_multipart_parser*>(malloc(sizeof(cym_multipart_parser) + len + len + 16));
  if (!p) return nullptr;
  memcpy(p->multipart_boundary, delimiter, len + 1);
  p->boundary_length = len;
  p->lookbehind = p->multipart_boundary + len + 1;
  p->index = 0;
  p->state = s_start;
  // Only the pointer is kept, so the callback table must outlive the parser.
  p->settings = callbacks;
  p->data = nullptr;
  return p;
}

void cym_multipart_parser_free(cym_multipart_parser* parser) { free(parser); }

void cym_multipart_parser_set_data(cym_multipart_parser* parser, void* data) { parser->data = data; }

void* cym_multipart_parser_get_data(cym_multipart_parser* parser) { return parser->data; }

size_t cym_multipart_parser_execute(cym_multipart_parser* p, const char* buf, size_t len) {
  if (!p || !buf || len == 0 || p->state < s_start || p->state > s_end) return 0;
  const cym_multipart_callbacks* cb = p->settings;
  size_t i = 0;
  // Starting at 0 lets a name, value or data run begun in an earlier buffer go on from the first
  // byte of this one.
  size_t mark = 0;

// A data callback over [from, to) of the buffer (an empty slice is not
// delivered), or a notification; a stop returns the current position.
#define CYM_MP_DATA(name, from, to)                                                      \
  do {                                                                                   \
    if ((to) > (from) && cb && cb->name && cb->name(p, buf + (from), (to) - (from)) != 0) \
      return i;                                                                          \
  } while (0)
#define CYM_MP_NOTIFY(name)                               \
  do {                                                    \
    if (cb && cb->name && cb->name(p) != 0) return i;     \
  } while (0)

  while (i < len) {
    char c = buf[i];
    bool last = i == len - 1;
    switch (p->state) {
      case s_start:
        p->index = 0;
        p->state = s_start_boundary;
        continue;  // handle c there
      case s_start_boundary:
        // The index runs past the delimiter: with "--ab", 0 to 3 match its characters, 4 expects
        // CR and 5 expects LF.
        if (p->index == p->boundary_length) {
          if (c != CR) return i;
          ++p->index;
          break;
        }
        if (p->index == p->boundary_length + 1) {
          if (c != LF) return i;
          // The index is reset after the callback, so that a parse stopped
          // here resumes on the same byte.
          CYM_MP_NOTIFY(cb_part_begin);
          p->index = 0;
          p->state = s_header_field_start;
          break;
        }
        if (c != p->multipart_boundary[p->index]) return i;
        ++p->index;
        break;
      case s_header_field_start:
        mark = i;
        p->state = s_header_field;
        continue;
      case s_header_field:
        if (c == CR) {
          p->state = s_headers_almost_done;
          break;
        }
        if (c == ':') {
          CYM_MP_DATA(cb_name, mark, i);
          p->state = s_header_value_start;
          break;
        }
        if (!IsHeaderNameChar(c)) return i;
        if (last) CYM_MP_DATA(cb_name, mark, i + 1);
        break;
      case s_headers_almost_done:
        if (c != LF) return i;
        p->state = s_part_data_start;
        break;
      case s_header_value_start:
        if (c == ' ') break;
        mark = i;
        p->state = s_header_value;
        // An empty value reaches its CR with mark equal to i, so cb_value isn't called.
        continue;
      case s_header_value:
        if (c == CR) {
          CYM_MP_DATA(cb_value, mark, i);
          p->state = s_header_value_almost_done;
          break;
        }
        if (last) CYM_MP_DATA(cb_value, mark, i + 1);
        break;
      case s_header_value_almost_done:
        if (c != LF) return i;
        p->state = s_header_field_start;
        break;
      case s_part_data_start:
        // Fires on the first byte after the blank line, so it waits for the next buffer when this
        // one ends there.
        CYM_MP_NOTIFY(cb_headers_end);
        mark = i;
        p->state = s_part_data;
        continue;
      case s_part_data:
        if (c == CR) {
          // The CR is left out of this slice, since it may belong to the delimiter.
          CYM_MP_DATA(cb_data, mark, i);
          mark = i;
          p->state = s_part_data_almost_boundary;
          p->lookbehind[0] = CR;
          break;
        }
        if (last) CYM_MP_DATA(cb_data, mark, i + 1);
        break;
      case s_part_data_almost_boundary:
        if (c == LF) {
          p->state = s_part_data_boundary;
          p->lookbehind[1] = LF;
          p->index = 0;
          break;
        }
        // The CR was plain data, but it may lie in an earlier buffer, so it is delivered from the
        // copy.
        if (cb && cb->cb_data && cb->cb_data(p, p->lookbehind, 1) != 0) return i;
        p->state = s_part_data;
        mark = i;
        continue;  // c again, as data
      case s_part_data_boundary:
        if (p->multipart_boundary[p->index] != c) {
          // With "--ab", the input CR LF "--aX" fails at index 3: the 5 held bytes go out as data.
          // The failing byte is then handled as data too, where a CR could begin a new match.
          if (cb && cb->cb_data && cb->cb_data(p, p->lookbehind, 2 + p->index) != 0) return i;
          p->state = s_part_data;
          mark = i;
          continue;
        }
        p->lookbehind[2 + p->index] = c;
        if (++p->index == p->boundary_length) {
          // The part ends once the delimiter matches, before the next bytes tell whether another
          // part or the end follows.
          CYM_MP_NOTIFY(cb_part_end);
          p->state = s_part_data_almost_end;
        }
        break;
      case s_part_data_almost_end:
        if (c == '-') {
          p->state = s_part_data_final_hyphen;
          break;
        }
        if (c == CR) {
          p->state = s_part_data_end;
          break;
        }
        return i;
      case s_part_data_final_hyphen:
        if (c != '-') return i;
        CYM_MP_NOTIFY(cb_body_end);
        p->state = s_end;
        break;
      case s_part_data_end:
        if (c != LF) return i;
        p->state = s_header_field_start;
        CYM_MP_NOTIFY(cb_part_begin);
        break;
      case s_end:
        // Bytes after the closing hyphens are counted as taken and ignored.
        break;
      default:
        return 0;
    }
    ++i;
  }
#undef CYM_MP_DATA
#undef CYM_MP_NOTIFY
  // This doesn't mean the body is complete; cb_body_end reports that.
  return len;
}

}  // extern "C"
