// A streaming parser of multipart bodies (RFC 2046, as form uploads use
// them): header names, header values and part data reach the callbacks as
// slices of the caller's buffer, in pieces of any size, without copies and
// without allocations after init.
#pragma once

#include <stddef.h>

extern "C" {

typedef struct cym_multipart_parser cym_multipart_parser;

typedef int (*cym_multipart_data_cb)(cym_multipart_parser*, const char* at, size_t length);
typedef int (*cym_multipart_notify_cb)(cym_multipart_parser*);

// Each may be null; a non-zero result stops the parse at once.
typedef struct cym_multipart_callbacks {
  cym_multipart_data_cb cb_name;             // a piece of a header name
  cym_multipart_data_cb cb_value;            // a piece of a header value
  cym_multipart_data_cb cb_data;             // a piece of part data
  cym_multipart_notify_cb cb_part_begin;     // a delimiter line opened a part
  cym_multipart_notify_cb cb_headers_end;    // the blank line after a part's headers
  cym_multipart_notify_cb cb_part_end;       // a delimiter inside part data
  cym_multipart_notify_cb cb_body_end;       // the closing delimiter
} cym_multipart_callbacks;

// `delimiter` is "--" and the boundary, copied; the callbacks must outlive
// the parser. Null when memory runs out, or when the delimiter is null or
// not "--" followed by at least one character.
cym_multipart_parser* cym_multipart_parser_init(const char* delimiter, const cym_multipart_callbacks* callbacks);
void cym_multipart_parser_free(cym_multipart_parser* parser);
void cym_multipart_parser_set_data(cym_multipart_parser* parser, void* data);
void* cym_multipart_parser_get_data(cym_multipart_parser* parser);
// The bytes consumed: `length` when all were accepted; else the position
// of the byte that broke the syntax or at which a callback stopped (length
// - 1 for a callback that delivered the rest of the buffer).
size_t cym_multipart_parser_execute(cym_multipart_parser* parser, const char* buffer, size_t length);

}  // extern "C"
