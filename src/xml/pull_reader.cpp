#include "xml/pull_reader.hpp"

#include <algorithm>

#include "text/quoted.hpp"

namespace qm::xml {
namespace {

bool is_xml_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trim_xml_space(std::string_view text) {
  std::size_t first = 0;
  while (first < text.size() && is_xml_space(text[first])) ++first;
  std::size_t last = text.size();
  while (last > first && is_xml_space(text[last - 1])) --last;
  return text.substr(first, last - first);
}

bool ends_name(char c) { return is_xml_space(c) || c == '/' || c == '>'; }

bool is_reference_name_char(char c) { return c != ';' && c != '&' && c != '<' && !is_xml_space(c); }

bool is_reference_body(std::string_view body) {
  if (body.empty()) return false;
  if (body[0] != '#') return true;  // a name; whether it is defined is not the reader's concern
  std::string_view digits = body.substr(1);
  bool hex = !digits.empty() && digits[0] == 'x';
  if (hex) digits.remove_prefix(1);
  if (digits.empty()) return false;
  return std::all_of(digits.begin(), digits.end(), [hex](char c) {
    return (c >= '0' && c <= '9') || (hex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
  });
}

}  // namespace

std::string XmlError::to_string() const {
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::string XmlError::debug() const {
  return "XmlError { message: " + text::quoted_text(message) + ", line: " + std::to_string(line) +
         ", column: " + std::to_string(column) + " }";
}

PullReader::PullReader(std::string_view text) : text_(text), limit_(std::min(text.find('\0'), text.size())) {}

Unexpected<XmlError> PullReader::error_at(std::size_t offset, std::string message) const {
  XmlError error;
  error.message = std::move(message);
  error.offset = offset;
  std::string_view before = text_.substr(0, offset);
  error.line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  std::size_t line_start = before.rfind('\n');
  error.column = offset - (line_start == std::string_view::npos ? 0 : line_start + 1) + 1;
  return Unexpected(std::move(error));
}

// Running into the limit is either the end of the text or a NUL character; say which.
Unexpected<XmlError> PullReader::truncated(std::string_view what) const {
  if (limit_ < text_.size()) return error_at(limit_, "NUL character is not allowed");
  return error_at(limit_, "unexpected end of text inside " + std::string(what));
}

Expected<Event, XmlError> PullReader::next() {
  if (failed_) return Unexpected(XmlError(sticky_error_));
  if (finished_) return Event{EventKind::EndOfInput, {}, {}, limit_};

  Expected<Event, XmlError> result = Event{};
  for (;;) {
    if (pos_ >= limit_) {
      if (limit_ < text_.size()) {
        result = error_at(limit_, "NUL character is not allowed");
      } else {
        finished_ = true;
        result = Event{EventKind::EndOfInput, {}, {}, limit_};
      }
      break;
    }
    result = text_[pos_] == '<' ? read_markup() : read_text();
    // Skipped markup and blank text come back as EndOfInput without finishing; keep reading.
    if (!result || result->kind != EventKind::EndOfInput) break;
  }
  if (!result) {
    failed_ = true;
    sticky_error_ = result.error();
  }
  return result;
}

Expected<Event, XmlError> PullReader::read_text() {
  std::size_t start = pos_;
  if (text_[pos_] == '&') {
    std::size_t body_start = pos_ + 1;
    std::size_t cursor = body_start;
    while (cursor < limit_ && is_reference_name_char(text_[cursor])) ++cursor;
    if (cursor >= limit_ && limit_ < text_.size()) return truncated("a reference");
    std::string_view body = text_.substr(body_start, cursor - body_start);
    if (cursor >= limit_ || text_[cursor] != ';' || !is_reference_body(body)) {
      return error_at(start, "malformed reference: an \"&\" must start \"&name;\" or \"&#number;\"");
    }
    pos_ = cursor + 1;
    return Event{EventKind::Reference, body, {}, start};
  }
  std::size_t stop = text_.find_first_of("<&", pos_);
  stop = std::min(stop, limit_);
  pos_ = stop;
  std::string_view fragment = trim_xml_space(text_.substr(start, stop - start));
  if (fragment.empty()) return Event{EventKind::EndOfInput, {}, {}, start};
  return Event{EventKind::Text, {}, fragment, start};
}

bool PullReader::skip_past(std::string_view terminator) {
  std::size_t found = text_.substr(0, limit_).find(terminator, pos_);
  if (found == std::string_view::npos) return false;
  pos_ = found + terminator.size();
  return true;
}

// Skips a document type declaration, internal subset included, without looking at what it
// declares: its entities are never expanded, so no entity can grow the text or reach outside it.
bool PullReader::skip_doctype() {
  std::size_t bracket_depth = 0;
  char quote = 0;
  while (pos_ < limit_) {
    char c = text_[pos_];
    if (quote != 0) {
      if (c == quote) quote = 0;
      ++pos_;
    } else if (text_.substr(pos_, 4) == "<!--") {
      pos_ += 4;
      if (!skip_past("-->")) return false;
    } else if (c == '"' || c == '\'') {
      quote = c;
      ++pos_;
    } else if (c == '[') {
      ++bracket_depth;
      ++pos_;
    } else if (c == ']') {
      if (bracket_depth > 0) --bracket_depth;
      ++pos_;
    } else if (c == '>' && bracket_depth == 0) {
      ++pos_;
      return true;
    } else {
      ++pos_;
    }
  }
  return false;
}

Expected<Event, XmlError> PullReader::read_markup() {
  std::size_t start = pos_;
  std::string_view rest = text_.substr(pos_, limit_ - pos_);
  if (rest.starts_with("<?")) {
    pos_ += 2;
    if (!skip_past("?>")) return truncated("a processing instruction");
    return Event{EventKind::EndOfInput, {}, {}, start};
  }
  if (rest.starts_with("<!--")) {
    pos_ += 4;
    if (!skip_past("-->")) return truncated("a comment");
    return Event{EventKind::EndOfInput, {}, {}, start};
  }
  if (rest.starts_with("<![CDATA[")) {
    pos_ += 9;
    std::size_t content = pos_;
    if (!skip_past("]]>")) return truncated("a CDATA section");
    return Event{EventKind::CData, {}, text_.substr(content, pos_ - 3 - content), start};
  }
  if (rest.starts_with("<!DOCTYPE")) {
    pos_ += 9;
    if (!skip_doctype()) return truncated("a document type declaration");
    return Event{EventKind::EndOfInput, {}, {}, start};
  }
  if (rest.starts_with("<!")) {
    for (std::string_view opener : {"<!--", "<![CDATA[", "<!DOCTYPE"}) {
      if (rest.size() < opener.size() && opener.starts_with(rest)) return truncated("markup");
    }
    return error_at(start, "unknown markup declaration");
  }
  if (rest.starts_with("</")) return read_end_tag();
  return read_start_tag();
}

Expected<Event, XmlError> PullReader::read_end_tag() {
  std::size_t start = pos_;
  std::size_t cursor = pos_ + 2;
  std::size_t name_start = cursor;
  while (cursor < limit_ && !ends_name(text_[cursor])) ++cursor;
  std::string_view name = text_.substr(name_start, cursor - name_start);
  while (cursor < limit_ && is_xml_space(text_[cursor])) ++cursor;
  if (cursor >= limit_) return truncated("an end tag");
  if (text_[cursor] != '>') return error_at(cursor, "expected \">\" to close the end tag");
  if (name.empty()) return error_at(start, "end tag without a name");
  if (open_.empty()) {
    return error_at(start, "end tag </" + std::string(name) + "> without an open element");
  }
  if (open_.back() != name) {
    return error_at(start, "end tag </" + std::string(name) + "> does not match the open element <" +
                               std::string(open_.back()) + ">");
  }
  open_.pop_back();
  pos_ = cursor + 1;
  return Event{EventKind::End, name, {}, start};
}

Expected<Event, XmlError> PullReader::read_start_tag() {
  std::size_t start = pos_;
  std::size_t cursor = pos_ + 1;
  std::size_t name_start = cursor;
  while (cursor < limit_ && !ends_name(text_[cursor])) ++cursor;
  if (cursor >= limit_) return truncated("a start tag");
  std::string_view name = text_.substr(name_start, cursor - name_start);
  if (name.empty()) return error_at(start, "expected an element name after \"<\"");

  // A ">" inside a quoted attribute value does not end the tag.
  std::size_t attributes_start = cursor;
  char quote = 0;
  while (cursor < limit_) {
    char c = text_[cursor];
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      break;
    }
    ++cursor;
  }
  if (cursor >= limit_) return truncated("a start tag");
  pos_ = cursor + 1;

  bool self_closing = text_[cursor - 1] == '/' && cursor - 1 >= attributes_start;
  std::size_t attributes_end = self_closing ? cursor - 1 : cursor;
  std::string_view attributes = text_.substr(attributes_start, attributes_end - attributes_start);
  if (self_closing) return Event{EventKind::Empty, name, attributes, start};

  if (open_.size() >= max_depth) {
    return error_at(start, "elements nested deeper than " + std::to_string(max_depth) + " levels");
  }
  open_.push_back(name);
  return Event{EventKind::Start, name, attributes, start};
}

}  // namespace qm::xml
