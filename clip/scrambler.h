#pragma once

#include <string>
#include <string_view>

namespace clip {

// mode 1: the scrambled form ("quorvel_" + masked hex body + tag). Any other mode: the plain text of
// a scrambled form, an empty text when its tag does not match, or the text unchanged when it carries
// no prefix.
std::string scrambleText(std::string_view text, int mode);

}  // namespace clip
