#pragma once
// Pull reader for IFX files: one pass over decoded UTF-8 text, no tree, no DTD expansion, no
// external entities, bounded depth and never recursive, so any input ends in events or an error.
//
//   PullReader reader(text);
//   for (;;) {
//     auto event = reader.next();
//     if (!event) return Unexpected(event.error());          // error.to_string(): "... at line L column C"
//     if (event->kind == EventKind::EndOfInput) break;
//     if (event->kind == EventKind::Start) { auto list = read_attributes(event->body); ... }
//   }
//
// What it reports and how:
// - Text is trimmed of XML white space (space, tab, CR, LF); blank text is not reported.
// - Text is split at entity and character references: each reference is its own Reference event
//   and the text on either side arrives as separate Text events. References are not resolved.
// - A CDATA section is one CData event, untrimmed.
// - A self-closing element is one Empty event, never a Start and an End.
// - An end tag must name the innermost open element. Elements still open at the end are no error.
// - Comments, the XML declaration, processing instructions and a document type declaration are
//   skipped; entity declarations in it are never used.
// - A NUL character anywhere is an error, as is nesting deeper than max_depth.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "expected/expected.hpp"

namespace qm::xml {

struct XmlError {
  std::string message;  // what is wrong, without the position
  std::size_t offset = 0;
  std::size_t line = 1;    // from 1
  std::size_t column = 1;  // from 1, counted in bytes

  // "<message> at line L column C"
  std::string to_string() const;
  // XmlError { message: "...", line: L, column: C }
  std::string debug() const;
};

enum class EventKind { Start, Empty, End, Text, CData, Reference, EndOfInput };

struct Event {
  EventKind kind = EventKind::EndOfInput;
  // Start, Empty, End: the element name as written, prefix included.
  // Reference: what stands between "&" and ";" ("amp", "#38", "#x26").
  std::string_view name;
  // Start, Empty: the raw attribute part of the tag (read it with read_attributes).
  // Text: the trimmed fragment. CData: the whole section content.
  std::string_view body;
  std::size_t offset = 0;  // where the event's markup or text starts
};

class PullReader {
 public:
  // Deep enough for any real experience file; bounds the memory a hostile file can make us use.
  static constexpr std::size_t max_depth = 4096;

  explicit PullReader(std::string_view text);

  // The next event. After EndOfInput or an error, the same result is returned again.
  Expected<Event, XmlError> next();

  // Number of elements open now.
  std::size_t depth() const { return open_.size(); }

 private:
  Expected<Event, XmlError> read_markup();
  Expected<Event, XmlError> read_text();
  Expected<Event, XmlError> read_end_tag();
  Expected<Event, XmlError> read_start_tag();
  Unexpected<XmlError> error_at(std::size_t offset, std::string message) const;
  Unexpected<XmlError> truncated(std::string_view what) const;
  bool skip_past(std::string_view terminator);
  bool skip_doctype();

  std::string_view text_;
  std::size_t limit_;  // the first NUL, or the end of the text
  std::size_t pos_ = 0;
  std::vector<std::string_view> open_;
  bool finished_ = false;
  XmlError sticky_error_;
  bool failed_ = false;
};

}  // namespace qm::xml
