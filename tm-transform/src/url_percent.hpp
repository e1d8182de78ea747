// Percent-encoding and -decoding for the URL parser (internal).
#pragma once

#include <string>
#include <string_view>

namespace tm_transform::url_detail {

enum class EncodeSet { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo };

// True when the byte is encoded in `set` (every byte >= 0x7F is).
bool in_set(unsigned char c, EncodeSet set);
// Appends `bytes`, each byte in `set` written as %XX (upper-case hex).
void percent_encode(std::string& out, std::string_view bytes, EncodeSet set);
// Turns every %XX with two hex digits into its byte; other '%' stay.
std::string percent_decode(std::string_view bytes);

}  // namespace tm_transform::url_detail
