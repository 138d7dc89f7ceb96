#include "http/multipart.hpp"

#include <algorithm>
#include <array>

namespace zarvo::http {

namespace {

constexpr std::size_t kChunk = 64 << 10;
constexpr std::size_t kMaxPreambleLine = 16 << 10;

bool isTokenChar(unsigned char c) {
  if (c <= 0x20 || c >= 0x7f) return false;
  switch (c) {
    case '(': case ')': case '<': case '>': case '@': case ',': case ';': case ':':
    case '\\': case '"': case '/': case '[': case ']': case '?': case '=': case '{': case '}':
      return false;
    default:
      return true;
  }
}

bool isToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return isTokenChar(static_cast<unsigned char>(c)); });
}

// Characters that a backslash may escape inside a quoted value. Any other backslash is
// kept as it is: browsers send file names such as "a\b.jpg" unescaped.
bool isSpecial(char c) {
  return std::string_view("()<>@,;:\\\"/[]?=").find(c) != std::string_view::npos;
}

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value of an RFC 2231 extended parameter: charset'language'percent-encoded.
std::optional<std::string> decodeExtended(std::string_view v) {
  std::size_t q1 = v.find('\'');
  if (q1 == std::string_view::npos) return std::nullopt;
  std::size_t q2 = v.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) return std::nullopt;
  std::string charset = lower(v.substr(0, q1));
  bool latin1 = charset == "iso-8859-1";
  if (charset != "utf-8" && charset != "us-ascii" && !latin1) return std::nullopt;
  std::string_view text = v.substr(q2 + 1);
  std::string bytes;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%') {
      if (i + 2 >= text.size()) return std::nullopt;
      int hi = hexValue(text[i + 1]), lo = hexValue(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      bytes += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      bytes += text[i];
    }
  }
  if (!latin1) return bytes;
  std::string out;
  for (unsigned char c : bytes) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(0xc0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3f));
    }
  }
  return out;
}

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
  out.value = lower(head);

  std::vector<std::pair<std::string, std::string>> extended;
  auto duplicate = [](const auto& list, std::string_view name) {
    return std::any_of(list.begin(), list.end(), [&](const auto& p) { return p.first == name; });
  };
  while (!rest.empty()) {
    rest.remove_prefix(1);  // the ';'
    rest = trimSpace(rest);
    if (rest.empty()) break;
    if (rest.front() == ';') continue;
    std::size_t eq = rest.find('=');
    if (eq == std::string_view::npos) return base::fail("mime: invalid media parameter");
    std::string name = lower(trimSpace(rest.substr(0, eq)));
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
      if (value.find_first_of(" \t\"") != std::string::npos) return base::fail("mime: invalid media parameter");
      rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    }
    if (!rest.empty() && rest.front() != ';') return base::fail("mime: invalid media parameter");

    if (name.size() > 1 && name.back() == '*') {
      name.pop_back();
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

const std::string* HeaderValue::param(std::string_view name) const {
  for (const auto& [n, v] : params)
    if (equalsIgnoreCase(n, name)) return &v;
  return nullptr;
}

base::Result<HeaderValue> parseMediaType(std::string_view text) { return parseParameterized(text, true); }

base::Result<HeaderValue> parseContentDisposition(std::string_view text) {
  return parseParameterized(text, false);
}

MultipartReader::MultipartReader(BodyReader& body, std::string_view boundary, MultipartLimits limits)
    : body_(body), limits_(limits), dashBoundary_("--" + std::string(boundary)) {}

std::unexpected<base::Error> MultipartReader::fail(std::string message) {
  state_ = State::Failed;
  error_ = message;
  return base::fail(std::move(message));
}

base::Result<bool> MultipartReader::fill() {
  if (eof_) return false;
  // Consumed bytes are dropped once they are half the buffer, so that a body trickling
  // in byte by byte costs no more than one arriving in large reads.
  if (pos_ > 0 && pos_ >= buf_.size() / 2) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  if (!chunk_) chunk_ = std::make_unique<char[]>(kChunk);
  auto n = body_.read(std::span<char>(chunk_.get(), kChunk));
  if (!n) return fail("multipart: " + n.error().message);
  if (*n == 0) {
    eof_ = true;
    return false;
  }
  buf_.append(chunk_.get(), std::min(*n, kChunk));
  return true;
}

base::Result<std::optional<std::string>> MultipartReader::readLine(std::size_t maxLength, bool& tooLong) {
  tooLong = false;
  bool discarding = false;
  std::size_t scanned = 0;  // offset from pos_ already searched for a line feed
  for (;;) {
    std::size_t nl = buf_.find('\n', pos_ + scanned);
    if (nl != std::string::npos) {
      std::string line = discarding ? std::string{} : buf_.substr(pos_, nl - pos_);
      pos_ = nl + 1;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (discarding || line.size() > maxLength) tooLong = true;
      return line;
    }
    if (buf_.size() - pos_ > maxLength + 1) {
      discarding = true;
      pos_ = buf_.size();
    }
    scanned = buf_.size() - pos_;
    auto more = fill();
    if (!more) return std::unexpected(more.error());
    if (!*more) {
      if (pos_ == buf_.size() && !discarding) return std::optional<std::string>{};
      std::string line = discarding ? std::string{} : buf_.substr(pos_);
      pos_ = buf_.size();
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (discarding || line.size() > maxLength) tooLong = true;
      return line;
    }
    if (discarding) scanned = 0;
  }
}

base::Result<bool> MultipartReader::skipPreamble() {
  for (;;) {
    bool tooLong = false;
    auto line = readLine(kMaxPreambleLine, tooLong);
    if (!line) return std::unexpected(line.error());
    if (!*line) return fail("multipart: NextPart: EOF");
    if (tooLong) continue;
    bool crlf = false;
    // readLine dropped one carriage return; look at what the buffer held.
    if (pos_ >= 2 && buf_[pos_ - 1] == '\n' && buf_[pos_ - 2] == '\r') crlf = true;
    std::string_view l = **line;
    while (!l.empty() && (l.back() == ' ' || l.back() == '\t')) l.remove_suffix(1);
    if (l == dashBoundary_) {
      delimiter_ = (crlf ? "\r\n" : "\n") + dashBoundary_;
      return true;
    }
    if (l.size() == dashBoundary_.size() + 2 && l.starts_with(dashBoundary_) && l.ends_with("--")) return false;
  }
}

base::Result<bool> MultipartReader::readBoundaryLineEnd() {
  while (buf_.size() - pos_ < 2 && !eof_) {
    auto more = fill();
    if (!more) return std::unexpected(more.error());
  }
  if (buf_.size() - pos_ >= 2 && buf_[pos_] == '-' && buf_[pos_ + 1] == '-') {
    pos_ += 2;
    return false;
  }
  for (;;) {
    while (pos_ < buf_.size() && (buf_[pos_] == ' ' || buf_[pos_] == '\t')) ++pos_;
    if (buf_.size() - pos_ < 2 && !eof_) {
      auto more = fill();
      if (!more) return std::unexpected(more.error());
      continue;
    }
    if (pos_ == buf_.size()) return fail("multipart: NextPart: EOF");
    if (buf_[pos_] == '\n') {
      pos_ += 1;
      return true;
    }
    if (buf_[pos_] == '\r' && pos_ + 1 < buf_.size() && buf_[pos_ + 1] == '\n') {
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
    if (used > limits_.maxHeaderBytes) return fail("multipart: part headers too large");
    bool tooLong = false;
    auto line = readLine(limits_.maxHeaderBytes - used, tooLong);
    if (!line) return std::unexpected(line.error());
    if (!*line) return fail("multipart: NextPart: EOF");
    if (tooLong) return fail("multipart: part headers too large");
    std::string_view l = **line;
    used += l.size() + 2;
    if (l.empty()) break;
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
  Headers headers;
  for (auto& [n, v] : fields) headers.add(std::move(n), std::move(v));
  state_ = State::Body;
  atPartStart_ = true;
  content_ = 0;
  return headers;
}

base::Result<std::optional<Headers>> MultipartReader::nextPart() {
  switch (state_) {
    case State::Failed:
      return base::fail(error_);
    case State::Done:
      return std::optional<Headers>{};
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
    case State::Body: {
      std::array<char, 8192> scratch;
      for (;;) {
        auto n = read(scratch);
        if (!n) return std::unexpected(n.error());
        if (*n == 0) break;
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
    case State::Headers:
      break;
  }
  auto headers = readHeaders();
  if (!headers) return std::unexpected(headers.error());
  return std::optional<Headers>(std::move(*headers));
}

base::Result<std::size_t> MultipartReader::read(std::span<char> out) {
  if (state_ == State::Failed) return base::fail(error_);
  if (state_ != State::Body || out.empty()) return 0;
  if (content_ == 0) {
    auto found = scanContent();
    if (!found) return std::unexpected(found.error());
    if (state_ != State::Body) return 0;
  }
  std::size_t n = std::min(out.size(), content_);
  std::copy_n(buf_.data() + pos_, n, out.data());
  pos_ += n;
  content_ -= n;
  return n;
}

base::Result<void> MultipartReader::scanContent() {
  auto boundaryFollows = [](char c) { return c == '-' || c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  if (atPartStart_) {
    // Some writers put the boundary right after the header block of an empty part,
    // without the line break that belongs to the delimiter.
    while (buf_.size() - pos_ < dashBoundary_.size() + 2 && !eof_) {
      auto more = fill();
      if (!more) return std::unexpected(more.error());
    }
    atPartStart_ = false;
    std::string_view head(buf_.data() + pos_, buf_.size() - pos_);
    std::size_t n = dashBoundary_.size();
    bool ends = head.size() == n ||
                (head[n] == '-' ? head.size() == n + 1 || head[n + 1] == '-' : boundaryFollows(head[n]));
    if (head.starts_with(dashBoundary_) && ends) {
      pos_ += dashBoundary_.size();
      state_ = State::AfterDelimiter;
      return {};
    }
  }
  for (;;) {
    std::size_t found = buf_.find(delimiter_, pos_);
    if (found != std::string::npos) {
      if (found == pos_) {
        std::size_t after = found + delimiter_.size();
        if (buf_.size() - after < 2 && !eof_) {
          auto more = fill();
          if (!more) return std::unexpected(more.error());
          continue;
        }
        char c = after < buf_.size() ? buf_[after] : '\n';
        // "--" closes the body; a single dash followed by anything else is content.
        bool closing = c == '-' && (after + 1 >= buf_.size() || buf_[after + 1] == '-');
        if (c == '-' ? closing : boundaryFollows(c)) {
          pos_ = after;
          state_ = State::AfterDelimiter;
          return {};
        }
        // The boundary text continues into other characters: ordinary content.
        found = pos_ + 1;
      }
      content_ = found - pos_;
      return {};
    }
    // Without a delimiter in sight, all but a tail that could begin one is content.
    std::size_t keep = std::min(buf_.size() - pos_, delimiter_.size() - 1);
    std::size_t safe = buf_.size() - keep;
    if (safe > pos_) {
      content_ = safe - pos_;
      return {};
    }
    if (eof_) return fail("multipart: unexpected EOF");
    auto more = fill();
    if (!more) return std::unexpected(more.error());
  }
}

}  // namespace zarvo::http
