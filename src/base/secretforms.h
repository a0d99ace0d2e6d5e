// The forms in which a secret can come back to us: a collector or a proxy
// that echoes a request's headers in an error body writes them JSON-escaped,
// as HTML or percent-encoded, and sometimes one encoding over another. Every
// place that hides a secret (the log-export redactor, the run log's mask)
// hides all of these forms, derived here and nowhere else.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace wendrel::base {

// `secret` itself first, then each distinct form that differs from it:
//  - its JSON-string body (no quotes): "<", ">" and "&" as \u003c \u003e
//    \u0026 and raw, each with "/" raw and as "\/";
//  - percent-encoded as a query component ("+" for a blank), as a path
//    segment, with every byte outside RFC 3986's unreserved set escaped,
//    and with only "/", "?", "#" and blanks escaped (a hand-built path);
//  - with HTML entities (&amp; &lt; &gt; and the quotes as &#34; &#39; or as
//    &quot; &#x27;);
//  - the two path forms percent-encoded once more in each of those ways (a
//    collector that echoes a request's target encodes the escaped path);
//  - each percent-encoded form also JSON-escaped and HTML-escaped.
// An empty secret gives an empty list.
std::vector<std::string> SecretForms(std::string_view secret);

}  // namespace wendrel::base
