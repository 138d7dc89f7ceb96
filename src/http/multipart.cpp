/*
 * Parses multipart bodies as a stream, and the header values that describe them. Body bytes pass
 * through one window, whose unread part lies between pos_ and end_; fill() adds to it, while line
 * reading and content scanning take from it. nextPart() drives the states from preamble through
 * headers, body and delimiter to done, first reading past what is left of the current part.
 * readSome(), read() and locatePart() consume content that scanContent() has measured up to the
 * next delimiter. A parse or read failure is kept, and later calls for parts or content report it
 * again.
 */
#include "http/multipart.hpp"

#include "base/percent.hpp"
#include "base/text.hpp"
#include "http/token.hpp"

#include <string.h>  // memmem

#include <algorithm>
#include <cstring>
#include <limits>

namespace zarvo::http {

namespace {

// The window over the body: reads of the body go straight into its free end, and
// content is handed out from it without another copy.
constexpr std::size_t kWindow = 256 << 10;
// Free room a read of the body is given at least; below it the window is compacted.
constexpr std::size_t kMinRead = 64 << 10;
// A longer line before the first boundary is passed over without being compared with it.
constexpr std::size_t kMaxPreambleLine = 16 << 10;

// Characters that a backslash may escape inside a quoted value. Any other backslash is
// kept as it is: browsers send file names such as "a\b.jpg" unescaped.
bool isSpecial(char c) { return std::string_view("()<>@,;:\\\"/[]?=").find(c) != std::string_view::npos; }

// The value of an RFC 2231 extended parameter: charset'language'percent-encoded.
std::optional<std::string> decodeExtended(std::string_view v) {
  std::size_t q1 = v.find('\'');
  if (q1 == std::string_view::npos) return std::nullopt;
  std::size_t q2 = v.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) return std::nullopt;
  std::string charset = base::asciiLower(v.substr(0, q1));
  bool latin1 = charset == "iso-8859-1";
  // Other charsets cannot be converted here, so the parameter is dropped and a plain one of the
  // same name stays in force.
  if (charset != "utf-8" && charset != "us-ascii" && !latin1) return std::nullopt;
  std::string_view text = v.substr(q2 + 1);
  // A plus sign is an ordinary character in this form, unlike in a URL query.
  auto decoded = base::decodePercent(text, base::Plus::asPlus);
  if (!decoded) return std::nullopt;  // the parameter is passed over
  std::string bytes = std::move(*decoded);
  if (!latin1) return bytes;
  std::string out;
  for (unsigned char c : bytes) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      // Latin-1 code points from 0x80 up take two bytes in UTF-8: 0xE9 becomes 0xC3 0xA9.
      out += static_cast<char>(0xc0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3f));
    }
  }
  return out;
}

// Lowercases the main value, then takes the parameters one by one. A malformed parameter fails the
// whole header value, but an extended one that cannot be decoded is just left out.
base::Result<HeaderValue> parseParameterized(std::string_view text, bool mediaType) {
  HeaderValue out;
  std::size_t semi = text.find(';');
  std::string_view head = trimSpace(text.substr(0, semi));
  std::string_view rest = semi == std::string_view::npos ? std::string_view{} : text.substr(semi);
  if (mediaType) {
    std::size_t slash = head.find('/');
    if (slash == std::string_view::npos || !isToken(head.substr(0, slash)) || !isToken(head.substr(slash + 1)))
      return base::fail("mime: expected slash after first token");
  } else if (!isToken(head)) {
    return base::fail("mime: no media type");
  }
  out.value = base::asciiLower(head);

  // Extended parameters are kept apart until the end, so that they win over plain ones whichever
  // comes first: with filename="a.txt" and filename*=UTF-8''b.txt the result is b.txt.
  std::vector<std::pair<std::string, std::string>> extended;
  auto duplicate = [](const auto& list, std::string_view name) {
    return std::any_of(list.begin(), list.end(), [&](const auto& p) { return p.first == name; });
  };
  // At the top of each round the rest begins with a semicolon; the check after each value keeps
  // this true.
  while (!rest.empty()) {
    rest.remove_prefix(1);  // the ';'
    rest = trimSpace(rest);
    if (rest.empty()) break;
    // An empty parameter, as in "a=1;;b=2", is skipped; the next round removes this semicolon.
    if (rest.front() == ';') continue;
    std::size_t eq = rest.find('=');
    if (eq == std::string_view::npos) return base::fail("mime: invalid media parameter");
    std::string name = base::asciiLower(trimSpace(rest.substr(0, eq)));
    if (!isToken(name)) return base::fail("mime: invalid media parameter");
    rest = trimSpace(rest.substr(eq + 1));
    std::string value;
    if (!rest.empty() && rest.front() == '"') {
      std::size_t i = 1;
      bool closed = false;
      for (; i < rest.size(); ++i) {
        char c = rest[i];
        if (c == '"') {
          closed = true;
          break;
        }
        if (c == '\\' && i + 1 < rest.size() && isSpecial(rest[i + 1])) {
          // Stepping over the escaped character keeps an escaped quote from ending the value.
          value += rest[++i];
        } else {
          value += c;
        }
      }
      if (!closed) return base::fail("mime: unterminated quoted parameter value");
      rest = trimSpace(rest.substr(i + 1));
    } else {
      std::size_t end = rest.find(';');
      value = std::string(trimSpace(rest.substr(0, end)));
      // A blank, tab or quote within an unquoted value is an error; an empty value is accepted.
      if (value.find_first_of(" \t\"") != std::string::npos) return base::fail("mime: invalid media parameter");
      rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    }
    if (!rest.empty() && rest.front() != ';') return base::fail("mime: invalid media parameter");

    // The star is removed before names are compared, so the extended list holds bare names. A name
    // that is just "*" stays an ordinary one.
    if (name.size() > 1 && name.back() == '*') {
      name.pop_back();
      // Each list is checked on its own, since the same name may come once plain and once
      // extended.
      if (duplicate(extended, name)) return base::fail("mime: duplicate parameter name");
      if (auto decoded = decodeExtended(value)) extended.emplace_back(std::move(name), std::move(*decoded));
    } else {
      if (duplicate(out.params, name)) return base::fail("mime: duplicate parameter name");
      out.params.emplace_back(std::move(name), std::move(value));
    }
  }
  for (auto& [name, value] : extended) {
    auto it = std::find_if(out.params.begin(), out.params.end(), [&](const auto& p) { return p.first == name; });
    if (it != out.params.end()) {
      it->second = std::move(value);
    } else {
      out.params.emplace_back(std::move(name), std::move(value));
    }
  }
  return out;
}

}  // namespace

// The pointer refers into params, so it holds only while this HeaderValue lives and its params are
// unchanged.
const std::string* HeaderValue::param(std::string_view name) const {
  for (const auto& [n, v] : params)
    if (equalsIgnoreCase(n, name)) return &v;
  return nullptr;
}

base::Result<HeaderValue> parseMediaType(std::string_view text) { return parseParameterized(text, true); }

base::Result<HeaderValue> parseContentDisposition(std::string_view text) { return parseParameterized(text, false); }

// The body's file and position are asked for before the reader takes any bytes, because
// locatePart() adds its count of bytes read to that position. The delimiter with its line break is
// not known yet; skipPreamble() sets it.
MultipartReader::MultipartReader(BodyReader& body, std::string_view boundary, MultipartLimits limits)
    : body_(body), bodyFile_(body.file()), limits_(limits), dashBoundary_("--" + std::string(boundary)) {}

// Records the failure and returns a value that converts to any Result type, so callers can return
// it directly.
std::unexpected<base::Error> MultipartReader::fail(std::string message) {
  state_ = State::Failed;
  error_ = message;
  return base::fail(std::move(message));
}

// Returns an offset from the start of the window, not from `from`. The first test comes before the
// subtraction, which would otherwise wrap around. memmem takes lengths, so zero bytes in binary
// content do not stop the search.
std::size_t MultipartReader::find(std::string_view needle, std::size_t from) const {
  if (from > end_ || end_ - from < needle.size()) return npos;
  const void* hit = ::memmem(win_.get() + from, end_ - from, needle.data(), needle.size());
  return hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - win_.get()) : npos;
}

// True when bytes were added, false at the end of the body. It may move the unread bytes or
// replace the window, so pointers, views and absolute offsets taken earlier no longer hold;
// distances from pos_ do.
base::Result<bool> MultipartReader::fill() {
  if (eof_) return false;
  if (cap_ - end_ < kMinRead) {
    // Unread bytes move to the front. They are few while content streams (at most a tail
    // that could begin a delimiter) and at most one header line otherwise, so a body
    // trickling in byte by byte costs no more than one arriving in large reads.
    if (pos_ > 0) {
      // The two ranges may overlap, hence memmove.
      std::memmove(win_.get(), win_.get() + pos_, end_ - pos_);
      end_ -= pos_;
      pos_ = 0;
    }
    if (cap_ - end_ < kMinRead) {
      // Only a header line longer than the window can need more; its length is limited.
      std::size_t cap = std::max(kWindow, std::max(2 * cap_, end_ + kMinRead));
      // The first call, with nothing held, gets 262144 bytes. If an unread line fills that, the
      // next size is 524288.
      auto bigger = std::make_unique_for_overwrite<char[]>(cap);
      if (end_ > 0) std::memcpy(bigger.get(), win_.get(), end_);
      win_ = std::move(bigger);
      cap_ = cap;
    }
  }
  auto n = body_.read(std::span<char>(win_.get() + end_, cap_ - end_));
  if (!n) return fail("multipart: " + n.error().message);
  if (*n == 0) {
    eof_ = true;
    return false;
  }
  // Bounds the count to the room offered, so that end_ stays within the window whatever the body
  // reports.
  std::size_t got = std::min(*n, cap_ - end_);
  end_ += got;
  bodyRead_ += got;
  return true;
}

// Takes one line without its LF or CRLF. No value means the body ended with nothing left, while an
// empty string is an empty line. When tooLong is set the text may have been discarded, so callers
// must test the flag before using the line.
base::Result<std::optional<std::string>> MultipartReader::readLine(std::size_t maxLength, bool& tooLong) {
  tooLong = false;
  bool discarding = false;
  std::size_t scanned = 0;  // offset from pos_ already searched for a line feed
  for (;;) {
    const void* hit =
        pos_ + scanned < end_ ? std::memchr(win_.get() + pos_ + scanned, '\n', end_ - pos_ - scanned) : nullptr;
    if (hit) {
      std::size_t nl = static_cast<std::size_t>(static_cast<const char*>(hit) - win_.get());
      std::string line = discarding ? std::string{} : std::string(win_.get() + pos_, nl - pos_);
      pos_ = nl + 1;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (discarding || line.size() > maxLength) tooLong = true;
      return line;
    }
    // One byte more than the limit may still be a carriage return. With a limit of 10, 11 unread
    // bytes can be a fitting line but 12 cannot, so they are dropped and the rest of the line is
    // skipped without growing the window.
    if (end_ - pos_ > maxLength + 1) {
      discarding = true;
      pos_ = end_;
    }
    // Bytes already searched are not searched again after the next read. The offset is relative to
    // pos_, so it survives compaction.
    scanned = end_ - pos_;
    auto more = fill();
    if (!more) return std::unexpected(more.error());
    if (!*more) {
      // Bytes left without a final line feed still count as a line.
      if (pos_ == end_ && !discarding) return std::optional<std::string>{};
      std::string line = discarding ? std::string{} : std::string(win_.get() + pos_, end_ - pos_);
      pos_ = end_;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (discarding || line.size() > maxLength) tooLong = true;
      return line;
    }
    if (discarding) scanned = 0;
  }
}

// True once the first boundary line is passed, with the window at the part's headers. False when
// the closing boundary comes first, which means a body without parts.
base::Result<bool> MultipartReader::skipPreamble() {
  for (;;) {
    bool tooLong = false;
    auto line = readLine(kMaxPreambleLine, tooLong);
    if (!line) return std::unexpected(line.error());
    if (!*line) return fail("multipart: NextPart: EOF");
    if (tooLong) continue;
    bool crlf = false;
    // readLine dropped one carriage return; look at what the window held.
    if (pos_ >= 2 && win_[pos_ - 1] == '\n' && win_[pos_ - 2] == '\r') crlf = true;
    std::string_view l = base::trimEnd(**line, base::kSpaceTab);
    if (l == dashBoundary_) {
      // The line break after the first boundary decides what must precede the later ones. For
      // boundary X the delimiter is "\r\n--X" or, in a body with bare line feeds, "\n--X".
      delimiter_ = (crlf ? "\r\n" : "\n") + dashBoundary_;
      return true;
    }
    if (l.size() == dashBoundary_.size() + 2 && l.starts_with(dashBoundary_) && l.ends_with("--")) return false;
  }
}

// Reads what follows a boundary: "--" ends the body and gives false, optional blanks and a line
// break announce another part and give true. Whatever comes after the closing dashes is left
// unread.
base::Result<bool> MultipartReader::readBoundaryLineEnd() {
  // Two bytes are needed to recognise the closing dashes, and they may arrive in separate reads.
  while (end_ - pos_ < 2 && !eof_) {
    auto more = fill();
    if (!more) return std::unexpected(more.error());
  }
  if (end_ - pos_ >= 2 && win_[pos_] == '-' && win_[pos_ + 1] == '-') {
    pos_ += 2;
    return false;
  }
  for (;;) {
    while (pos_ < end_ && (win_[pos_] == ' ' || win_[pos_] == '\t')) ++pos_;
    // Skipping blanks may have used up the window, so there must again be two bytes to recognise a
    // CRLF, unless the body has ended.
    if (end_ - pos_ < 2 && !eof_) {
      auto more = fill();
      if (!more) return std::unexpected(more.error());
      continue;
    }
    if (pos_ == end_) return fail("multipart: NextPart: EOF");
    if (win_[pos_] == '\n') {
      pos_ += 1;
      return true;
    }
    if (win_[pos_] == '\r' && pos_ + 1 < end_ && win_[pos_ + 1] == '\n') {
      pos_ += 2;
      return true;
    }
    return fail("multipart: malformed boundary line");
  }
}

base::Result<Headers> MultipartReader::readHeaders() {
  std::vector<std::pair<std::string, std::string>> fields;
  std::size_t used = 0;
  for (;;) {
    // Must come before the subtraction below: the two bytes counted for each line end can take
    // `used` past the limit, and the difference would wrap to a huge allowance.
    if (used > limits_.maxHeaderBytes) return fail("multipart: part headers too large");
    bool tooLong = false;
    auto line = readLine(limits_.maxHeaderBytes - used, tooLong);
    if (!line) return std::unexpected(line.error());
    if (!*line) return fail("multipart: NextPart: EOF");
    if (tooLong) return fail("multipart: part headers too large");
    std::string_view l = **line;
    used += l.size() + 2;
    if (l.empty()) break;
    // A line starting with a blank or tab continues the field before it and is joined with one
    // space, so "a" followed by "  b" becomes "a b". As a first line it has nothing to continue.
    if (l.front() == ' ' || l.front() == '\t') {
      if (fields.empty()) return fail("multipart: malformed MIME header line");
      std::string_view more = trimSpace(l);
      if (!more.empty()) {
        if (!fields.back().second.empty()) fields.back().second += ' ';
        fields.back().second += more;
      }
      continue;
    }
    std::size_t colon = l.find(':');
    if (colon == std::string_view::npos || !isToken(l.substr(0, colon)))
      return fail("multipart: malformed MIME header line");
    if (fields.size() >= limits_.maxHeaderFields) return fail("multipart: too many part header fields");
    fields.emplace_back(std::string(l.substr(0, colon)), std::string(trimSpace(l.substr(colon + 1))));
  }
  // Fields are gathered in a vector first because continuation lines change the last value, and
  // Headers gives no way to append to one.
  Headers headers;
  for (auto& [n, v] : fields) headers.add(std::move(n), std::move(v));
  state_ = State::Body;
  // Lets scanContent() check for a boundary directly after the headers, and locatePart() see that
  // no content has been taken.
  atPartStart_ = true;
  content_ = 0;
  return headers;
}

// No value means there are no more parts, and further calls give the same answer. Calling it
// during a part abandons that part's unread content.
base::Result<std::optional<Headers>> MultipartReader::nextPart() {
  switch (state_) {
    case State::Failed: return base::fail(error_);
    case State::Done: return std::optional<Headers>{};
    case State::Preamble: {
      auto first = skipPreamble();
      if (!first) return std::unexpected(first.error());
      if (!*first) {
        state_ = State::Done;
        return std::optional<Headers>{};
      }
      state_ = State::Headers;
      break;
    }
    // Reading to the end of the part leaves the state at AfterDelimiter with the window just
    // behind the boundary, which is what the next case expects.
    case State::Body: {
      for (;;) {
        auto bytes = readSome();
        if (!bytes) return std::unexpected(bytes.error());
        if (bytes->empty()) break;
      }
      [[fallthrough]];
    }
    case State::AfterDelimiter: {
      auto more = readBoundaryLineEnd();
      if (!more) return std::unexpected(more.error());
      if (!*more) {
        state_ = State::Done;
        return std::optional<Headers>{};
      }
      state_ = State::Headers;
      break;
    }
    case State::Headers: break;
  }
  auto headers = readHeaders();
  if (!headers) return std::unexpected(headers.error());
  return std::optional<Headers>(std::move(*headers));
}

// Hands out at most `max` bytes of the current part, without copying. The view points into the
// window and must be used before the next call that reads. Empty means the part has ended, no part
// is open, or `max` is 0.
base::Result<std::string_view> MultipartReader::readSome(std::size_t max) {
  if (state_ == State::Failed) return base::fail(error_);
  if (state_ != State::Body || max == 0) return std::string_view{};
  // The delimiter search runs again only once the measured content is used up, so small reads do
  // not repeat it.
  if (content_ == 0) {
    auto found = scanContent();
    if (!found) return std::unexpected(found.error());
    if (state_ != State::Body) return std::string_view{};
  }
  std::size_t n = std::min(max, content_);
  std::string_view bytes(win_.get() + pos_, n);
  pos_ += n;
  content_ -= n;
  return bytes;
}

base::Result<std::size_t> MultipartReader::read(std::span<char> out) {
  auto bytes = readSome(out.size());
  if (!bytes) return std::unexpected(bytes.error());
  std::copy_n(bytes->data(), bytes->size(), out.data());
  return bytes->size();
}

// Offset in the body of the next unread byte: with 300 bytes read and 100 still in the window it
// is 200.
std::uint64_t MultipartReader::bodyOffset() const { return bodyRead_ - (end_ - pos_); }

// Gives the part's place in the body's file and consumes the part in doing so, so readSome() then
// finds nothing more. Without such a file, or once content has been scanned, there is no value and
// nothing is consumed; the caller can still read the part as usual.
base::Result<std::optional<MultipartReader::Extent>> MultipartReader::locatePart() {
  if (state_ == State::Failed) return base::fail(error_);
  if (!bodyFile_ || state_ != State::Body || !atPartStart_) return std::optional<Extent>{};
  // The part's bytes follow one another in the body from here on; the reader reads the
  // body from the file offset it had at the start.
  Extent extent{bodyFile_->fd, bodyFile_->position + bodyOffset(), 0};
  for (;;) {
    auto bytes = readSome();
    if (!bytes) return std::unexpected(bytes.error());
    if (bytes->empty()) break;
    extent.length += bytes->size();
  }
  return std::optional<Extent>(extent);
}

// Called with no measured content left. On success it has either set content_ above zero, or moved
// past the delimiter and changed the state to AfterDelimiter; readSome() relies on one of the two.
base::Result<void> MultipartReader::scanContent() {
  // The character after the boundary text decides whether it really is one: with boundary X,
  // "--Xyz" is content.
  auto boundaryFollows = [](char c) { return c == '-' || c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  if (atPartStart_) {
    // Some writers put the boundary right after the header block of an empty part,
    // without the line break that belongs to the delimiter.
    while (end_ - pos_ < dashBoundary_.size() + 2 && !eof_) {
      // Two bytes beyond the boundary text are wanted, to tell closing dashes from a single dash.
      auto more = fill();
      if (!more) return std::unexpected(more.error());
    }
    atPartStart_ = false;
    std::string_view head(win_.get() + pos_, end_ - pos_);
    std::size_t n = dashBoundary_.size();
    bool ends =
        head.size() == n || (head[n] == '-' ? head.size() == n + 1 || head[n + 1] == '-' : boundaryFollows(head[n]));
    if (head.starts_with(dashBoundary_) && ends) {
      pos_ += dashBoundary_.size();
      state_ = State::AfterDelimiter;
      return {};
    }
  }
  for (;;) {
    std::size_t found = find(delimiter_, pos_);
    if (found != npos) {
      // A match further on just limits the content before it. What follows the match is examined
      // on a later call, when that content has been taken and the match lies at pos_.
      if (found == pos_) {
        std::size_t after = found + delimiter_.size();
        if (end_ - after < 2 && !eof_) {
          auto more = fill();
          if (!more) return std::unexpected(more.error());
          // Reading may have moved the window, so the delimiter is searched for again instead of
          // reusing the old offset.
          continue;
        }
        // A boundary at the very end of the body is treated as if a line feed followed.
        char c = after < end_ ? win_[after] : '\n';
        // "--" closes the body; a single dash followed by anything else is content.
        bool closing = c == '-' && (after + 1 >= end_ || win_[after + 1] == '-');
        if (c == '-' ? closing : boundaryFollows(c)) {
          pos_ = after;
          state_ = State::AfterDelimiter;
          return {};
        }
        // The boundary text continues into other characters: ordinary content.
        found = pos_ + 1;
      }
      // For a false match this is a single byte, enough to get the next search past it.
      content_ = found - pos_;
      return {};
    }
    // Without a delimiter in sight, all but a tail that could begin one is content.
    std::size_t keep = std::min(end_ - pos_, delimiter_.size() - 1);
    // With the 5-byte delimiter "\r\n--X" and 100 unread bytes, 96 are content and 4 wait for the
    // next read.
    std::size_t safe = end_ - keep;
    if (safe > pos_) {
      content_ = safe - pos_;
      return {};
    }
    // No more bytes can complete the held tail, so the body ended inside a part.
    if (eof_) return fail("multipart: unexpected EOF");
    auto more = fill();
    if (!more) return std::unexpected(more.error());
  }
}

}  // namespace zarvo::http
