// Checks camera file text before cv::FileStorage parses it.
//
// OpenCV 4.6's storage readers are hand-written and trust their input: the YAML reader loops
// forever on a stray document marker, the XML reader dereferences null on NUL bytes in its
// header, and all three recurse without limit on deep nesting. So OpenCV only ever sees text
// that a well-kept parser (libyaml for YAML, jsoncpp for JSON) or a strict single-pass
// scanner (XML) accepts, in the shapes OpenCV's own writer produces.
#pragma once

#include <cstddef>
#include <string>

namespace lumaweave {

// Nesting OpenCV's writer never comes near (a matrix sits at depth 3), far below the depth
// at which its recursive readers exhaust the stack.
constexpr int kMaxStorageNesting = 32;

// A camera file is a few kilobytes; anything this large is not one.
constexpr std::size_t kMaxStorageBytes = 64u << 20;

// Empty when `text` may be handed to cv::FileStorage (READ | MEMORY); otherwise the reason it
// may not, with the line where that is known. The form is picked from the first bytes, as
// OpenCV picks it: "%YAML", "<?xml" or "{".
std::string storage_text_problem(const std::string& text);

}  // namespace lumaweave
