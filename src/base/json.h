// JSON reading and writing with the rules of this system's wire formats:
// parsing into a document tree (base/json_parse.h), decoding the tree into
// records (base/json_decode.h), the `any` value (base/json_any.h) and
// writing (base/json_write.h). Include this header for all four.
//
// Why the program has its own scanner instead of a general-purpose library
// (nlohmann-json stays, as an independent parser, in tests): the wire
// formats are Go's encoding/json, and three of its behaviours cannot be had
// from such a library.
//   - Raw spans: a member typed as raw JSON (json.RawMessage: an outbound
//     call's body, a platform's config) is carried byte for byte, so every
//     value keeps its exact source bytes; a re-serialised value would differ.
//   - Duplicate keys in order: Go decodes members in input order, the last
//     occurrence winning and a key matching a field without regard to case
//     when no field matches exactly, so a document keeps every member, in
//     order, with its duplicates; a library's object keeps one per key.
//   - Go's invalid-UTF-8 rule: Go replaces each invalid byte (and each lone
//     surrogate escape) by U+FFFD when reading and writing and never fails
//     on it; libraries reject such input or throw when writing it.
// Besides, payloads hold secrets: parse errors name an offset and never
// quote the input, and a document parsed from a secret zeroes its text.
//
// Decoding follows Go: for each member in input order, the field whose name
// equals the key exactly, else the first field whose name equals it without
// regard to case; unknown keys are ignored; the last occurrence wins (case
// variants included). Null follows Go exactly: it leaves strings, numbers,
// booleans and records unchanged, sets lists, maps and optionals to
// empty/absent (Go's nil slice, map and pointer), an Any to null and a
// RawJSON to "null". Decoding errors name the Go-style field path, the JSON
// kind and a byte offset; they never carry bytes of the input (not even a
// number's digits).
#pragma once

#include "base/json_any.h"
#include "base/json_decode.h"
#include "base/json_parse.h"
#include "base/json_write.h"
