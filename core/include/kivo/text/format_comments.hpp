// The canonical formatter that keeps comments: the layout of
// format_document (kivo/text/format.hpp), with every comment line and "###"
// block of the input written into it.
//
// Where a comment goes:
// - a comment (a run of "#" or "//" lines, or a "###" block) travels with
//   the key line or list item below it, written right above that line at its
//   indentation, wherever sorting moves it;
// - a comment followed by a less indented line (the end of its block) stays
//   at the end of that block, after its last line once sorted;
// - comments at the top of the document stay on top when directives are
//   among them or a blank line follows them;
// - a trailing " # ..." or " // ..." is part of its line and stays on it.
// The formatted text reads as the same document as the input: where a
// comment at its place would change how a list or an item is read (the
// reader looks at the next line there), the comments of that top-level
// entry go right above it instead.
#pragma once

#include <string>
#include <string_view>

namespace kivo {

// Rewrites KIVO text into canonical layout, keeping its comments. Total: any
// text formats; formatting the result again gives it unchanged. Without any
// comment in the text the result is format_document's.
std::string format_document_keeping_comments(std::string_view text);

}  // namespace kivo
