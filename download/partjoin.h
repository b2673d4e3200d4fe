#pragma once

#include <string>
#include <vector>

#include "download/verdict.h"

namespace util {
class Frontend;
}

namespace download {

// The join of a replay's parts (between discontinuities) into one file: by a copy when their streams
// agree, else encoded anew.

// The stream parameters that a copy join needs to be equal in every part: each stream's kind,
// codec, picture size and sample rate and channels, as ffprobe reads them; empty when it cannot.
std::string streamParameters(const std::string& runDir, const std::string& file, util::Frontend& frontend);

// The lines of a concat list for one part: its file, relative to the list's own folder (where the
// tools resolve it), and how long the part lasts when seconds says so.
std::string concatEntry(const std::string& relative, double seconds);

// ffmpeg's arguments that encode inputs anew and join them into output: to the picture size and
// sample rate of the first part (its streams as first holds them, their parameters as
// streamParameters read them), so that parts whose codecs, picture size or sample rate differ play
// in step.
std::vector<std::string> reencodeArguments(const std::vector<std::string>& inputs, const std::string& firstParameters,
                                           const MediaProbe& first, const std::string& output);

}  // namespace download
