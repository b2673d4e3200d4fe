#pragma once

#include <string>
#include <string_view>

namespace clip {

enum class Scramble {
  Hide,    // the scrambled form: "quorvel_" + masked hex body + tag
  Reveal,  // the plain text of a scrambled form, an empty text when its tag does not match, or the
           // text unchanged when it carries no prefix
};

std::string scrambleText(std::string_view text, Scramble way);

}  // namespace clip
